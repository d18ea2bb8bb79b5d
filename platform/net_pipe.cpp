// Placeholder until this module is written.
#include "platform/netpipe.h"
#include "platform/ethframe.h"

bool netpipe_open(const char *, NetPipe *, char *, size_t) { return false; } void netpipe_close(NetPipe *) {}
size_t eth_build(FrameType, const uint8_t *, const uint8_t *, const uint8_t *, size_t, uint8_t *, size_t) { return 0; }
bool eth_parse(const uint8_t *, size_t, EthView *) { return false; }
