// The request-reply exchange: the shapes every network action of the station takes (a
// query and its wait, the resend loop, the walk of the receive queue, a command inside
// a connection of its own), the reachability ping, the tester's report of the attached
// unit's address, connections, and the configuration commands that change a unit.
#pragma once
#include <cstdint>

#include "ipxapic/ipxapic.h"

extern int16_t seqno;
extern WORD connID;
// Block globals shared by the print data send and the firmware transfer.
extern int16_t blockno, blocklen, blockflag;

[[nodiscard]] int16_t Ping_device(const BYTE *immednode);
[[nodiscard]] int16_t get_current_macid(BYTE *macid);
[[nodiscard]] int16_t ConnectServer(const BYTE *immednode);
int16_t DisconnectServer(const BYTE *immednode);

int16_t Modify_macid(const BYTE *immednode, const BYTE *newmacid, int16_t flag);
int16_t Modify_LAN(const BYTE *immednode, int16_t lantype);
int16_t FactoryReset(const BYTE *immednode);
// The seconds of the pause after a MAC write or a download: FDelay + SWDelay + addend,
// added without wrapping and held to what a countdown can take.
[[nodiscard]] int16_t proto_pause_seconds(int16_t addend);

// ---- reading the receive queue --------------------------------------------------------

// Which queued packets a reader takes: the codes (function 0: any codes), the node they
// come from (nullptr: any), the message bytes that must have arrived for the fields the
// reader looks at (never fewer than the management header), and an optional further
// test. A packet too short for its reader is not its reply.
struct ProtoFilter {
    WORD function;
    WORD subfunction;
    const BYTE *from;
    uint16_t min_len;
    bool (*also)(const _InDataList *n, const void *ctx);
    const void *ctx;
};
[[nodiscard]] bool proto_matches(const _InDataList *n, const ProtoFilter &f);
// The management message bytes of a queued packet, as its IPX Length says.
[[nodiscard]] uint16_t proto_message_len(const _InDataList *n);
// Removes queued packets up to the first one that passes the filter; that one stays at
// the head and is returned, nullptr when none does.
_InDataList *proto_find(const ProtoFilter &f);
// Hands every queued packet that passes the filter to `visit`, oldest first, and empties
// the queue. Returns the sum of what `visit` returned.
using ProtoVisitFn = int16_t (*)(const _InDataList *n, void *ctx);
int16_t proto_each(const ProtoFilter &f, ProtoVisitFn visit, void *ctx);
void proto_flush();  // removes every queued packet

// ---- the exchange shapes ---------------------------------------------------------------

// Posts listen entry 1 and addresses the next request to immednode on the station's own
// network.
void proto_begin(const BYTE *immednode);
// A ping without a connection: listen, the ping to `immednode` on `net`, a wait of 18
// ticks that ends at the first queued packet, cancel. The replies are left queued.
void proto_ping_wait(const BYTE *net, const BYTE *immednode);
// The discovery broadcast: listen, the request, the whole 27-tick wait (every device on
// the segment has its chance to answer), cancel. The replies are left queued.
void proto_discover_wait();
// After the first send of a request: waits `seconds` with data check and sends the same
// request again, up to `sends` sends in all; then cancels listen entry 1. Without
// `until` any queued packet ends the loop; with it, packets that do not pass are dropped
// after each wait and only one that passes ends the loop (it stays at the head).
void proto_wait_resend(uint32_t seconds, int16_t sends, const ProtoFilter *until = nullptr);
// A command within the open connection: begin, send with `send`, wait and resend,
// seqno + 1, find the FUNC_CMD/subfunction reply from `immednode` (every reply inside a
// connection comes from the node asked). 0 with the reply left at the head; -2 no reply;
// -3 non-zero Status (reply removed).
using ProtoSendFn = void (*)(const BYTE *immednode, const void *ctx);
int16_t proto_command(const BYTE *immednode, WORD subfunction, ProtoSendFn send, const void *ctx);
// Open a connection of its own (seqno from 0), run `body`, close. Returns the body's
// result, or ConnectServer's when the connection could not be opened; *opened tells the
// two apart.
using ProtoBodyFn = int16_t (*)(const BYTE *immednode, const void *ctx);
int16_t proto_in_connection(const BYTE *immednode, ProtoBodyFn body, const void *ctx, bool *opened = nullptr);

// ---- fresh ping replies ----------------------------------------------------------------

// A late copy of a unit's earlier ping reply must not count for a later ping. Once the
// unit has echoed the SequenceNumber of the pass's pings exactly (same bytes, same order)
// for three distinct numbers in a row, a ping reply of the unit that carries the number
// of an earlier ping of the pass is stale. A unit that does not echo is judged as
// before; one that stops echoing takes the rule out of force for the rest of the pass.
void proto_fresh_begin(const BYTE *unit);       // the pass of this unit begins
void proto_fresh_asked(const BYTE *immednode);  // a ping just went to immednode
// A ProtoFilter test: false for a stale ping reply of the unit, true for every other
// packet. Each ping reply of the unit it sees counts towards its run of echoes or ends it.
[[nodiscard]] bool proto_fresh_reply(const _InDataList *n, const void *ctx);
[[nodiscard]] bool proto_fresh_in_force();   // the rule came into force in this pass
[[nodiscard]] uint16_t proto_fresh_stale();  // stale replies not counted in this pass
void proto_fresh_reset();

// Back to the state at program start: counters, connection, block globals, the pass's
// record of echoed numbers.
void proto_reset();
