// Placeholder until this module is written.
#include "devicetest/devicetest.h"

int16_t device_test(const BYTE *, int16_t) { return 1; }
