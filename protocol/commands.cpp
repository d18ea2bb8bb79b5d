// Placeholder until this module is written.
#include "protocol/protocol.h"

int16_t Modify_macid(const BYTE *, const BYTE *, int16_t) { return -1; }
int16_t Modify_LAN(const BYTE *, int16_t) { return -1; }
int16_t FactoryReset(const BYTE *) { return -1; }
