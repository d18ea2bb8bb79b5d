// Placeholder until this module is written.
#include "devicetest/devicetest.h"

int16_t next_test(const BYTE *, int16_t, int16_t) { return 27; }
