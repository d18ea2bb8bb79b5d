// Placeholder until this module is written.
#include "protocol/protocol.h"

int16_t seqno; WORD connID; int16_t blockno, blocklen, blockflag;
int16_t Ping_device(const BYTE *) { return 0; }
int16_t get_current_macid(BYTE *) { return 0; }
int16_t ConnectServer(const BYTE *) { return -1; }
int16_t DisconnectServer(const BYTE *) { return -1; }
void proto_begin(const BYTE *) {}
void proto_wait_resend(uint32_t, int16_t) {}
_InDataList *proto_scan(WORD, WORD) { return nullptr; }
void proto_flush() {}
int16_t proto_command(const BYTE *, WORD, ProtoSendFn, const void *) { return -2; }
