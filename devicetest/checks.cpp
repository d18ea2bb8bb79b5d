// Placeholder until this module is written.
#include "devicetest/devicetest.h"

char UsedModelName[35];
int16_t SelectModelName() { return -1; }
int16_t CheckMac(const BYTE *, char *) { return -1; }
int16_t CheckServerName(const BYTE *, int16_t, int16_t) { return -1; }
