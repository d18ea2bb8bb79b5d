// The request-reply exchange: reachability ping, the tester's report of the attached
// unit's address, connections, and the configuration commands that change a unit.
#pragma once
#include <cstdint>
#include "ipxapic/ipxapic.h"

extern int16_t seqno;
extern WORD connID;
// Block globals shared by the print data send and the firmware transfer.
extern int16_t blockno, blocklen, blockflag;

int16_t Ping_device(const BYTE *immednode);
int16_t get_current_macid(BYTE *macid);
int16_t ConnectServer(const BYTE *immednode);
int16_t DisconnectServer(const BYTE *immednode);

int16_t Modify_macid(const BYTE *immednode, const BYTE *newmacid, int16_t flag);
int16_t Modify_LAN(const BYTE *immednode, int16_t lantype);
int16_t FactoryReset(const BYTE *immednode);

// ---- pieces of the exchange procedure shared by every command ------------------------
// Posts listen entry 1 and addresses the next request to immednode on the station's own
// network.
void proto_begin(const BYTE *immednode);
// After the first send of a request: waits `seconds` with data check, and sends the
// same request again while the queue stays empty, up to `sends` sends in all; then
// cancels listen entry 1.
void proto_wait_resend(uint32_t seconds, int16_t sends);
// Removes queued packets until one carries the codes; that one stays at the head and is
// returned, nullptr when none does.
_InDataList *proto_scan(WORD function, WORD subfunction);
void proto_flush();  // removes every queued packet
// A command within the open connection: begin, send with `send`, wait and resend,
// seqno + 1, scan for FUNC_CMD/subfunction. 0 with the reply left at the head; -2 no
// reply; -3 non-zero Status (reply removed).
using ProtoSendFn = void (*)(const BYTE *immednode, const void *ctx);
int16_t proto_command(const BYTE *immednode, WORD subfunction, ProtoSendFn send, const void *ctx);
