// The request-reply exchange over the station's socket: the shapes every command shares,
// the walk of the receive queue, the reachability ping, the tester's report of the
// attached unit's address, and the opening and closing of a connection.
#include <cstddef>
#include <cstring>

#include "console/console.h"
#include "protocol/protocol.h"
#include "settings/settings.h"

int16_t seqno;
WORD connID;
int16_t blockno, blocklen, blockflag;

namespace {

constexpr int16_t kListenEntry = 1;
constexpr int16_t kAttempts = 4;
constexpr uint32_t kQueryTicks = 18;
constexpr uint32_t kDiscoveryTicks = 27;
constexpr uint32_t kConnectPauseTicks = 2;
constexpr uint32_t kReplySeconds = 2;

// Where the tester reports the MAC address of the unit attached to it.
constexpr size_t kLocationOffset =
    offsetof(DeviceInfoReply, Info) + offsetof(ServerInfo, DeviceInfo) + offsetof(DeviceInformation, Location);
static_assert(kLocationOffset == 87);
static_assert(kLocationOffset + 6 <= IPX_DATA_LEN);

WORD proto_connection_id(const _InDataList *n) {
    WORD c;
    std::memcpy(&c, IPX_NodeMessage(n) + offsetof(NpcHeader, ConnectionID), sizeof c);
    return c;
}

bool proto_status_ok(const _InDataList *n, const void *) { return IPX_NodeStatus(n) == 0; }

// Listen, one request, a tick wait, cancel.
void proto_query(const BYTE *net, const BYTE *immednode, void (*send)(const BYTE *immednode), uint32_t ticks,
                 int16_t check_data) {
    IPX_Listen(NPC_SOCKET, kListenEntry);
    SetNetworkNode(net, immednode);
    send(immednode);
    BiosTickSleep(ticks, check_data, 0);
    IPX_CancelListen(kListenEntry);
}

// The number is noted as sent, before the wait: a reply that comes during the wait
// answers this ping.
void proto_send_ping(const BYTE *immednode) {
    IPX_PingDevice(NPC_SOCKET, immednode);
    proto_fresh_asked(immednode);
}
void proto_send_discover(const BYTE *) { IPX_DiscoverDevices(NPC_SOCKET); }

int16_t proto_take_location(const _InDataList *n, void *ctx) {
    std::memcpy(static_cast<BYTE *>(ctx), IPX_NodeMessage(n) + kLocationOffset, 6);
    return 1;
}

}  // namespace

// ---- the receive queue -----------------------------------------------------------------

uint16_t proto_message_len(const _InDataList *n) {
    int len = (int)be16(&n->ipxdata.IpxHeader.Length) - IPX_HEADER_LEN;
    if (len < 0) return 0;
    return (uint16_t)(len > IPX_DATA_LEN ? IPX_DATA_LEN : len);
}

bool proto_matches(const _InDataList *n, const ProtoFilter &f) {
    if (f.function != 0 && !IPX_NodeHasCodes(n, f.function, f.subfunction)) return false;
    if (f.from != nullptr && !IPX_NodeFrom(n, f.from)) return false;
    // Every reply carries the whole management header: codes and Status that did not
    // arrive must not read as a match and as success.
    uint16_t need = f.min_len > NPC_HEADER_LEN ? f.min_len : (uint16_t)NPC_HEADER_LEN;
    if (proto_message_len(n) < need) return false;
    return f.also == nullptr || f.also(n, f.ctx);
}

_InDataList *proto_find(const ProtoFilter &f) {
    while (_InDataList *n = IPX_GetDataHead()) {
        if (proto_matches(n, f)) return n;
        IPX_RemoveDataHead();
    }
    return nullptr;
}

int16_t proto_each(const ProtoFilter &f, ProtoVisitFn visit, void *ctx) {
    int16_t sum = 0;
    while (_InDataList *n = IPX_GetDataHead()) {
        if (proto_matches(n, f)) sum = (int16_t)(sum + visit(n, ctx));
        IPX_RemoveDataHead();
    }
    return sum;
}

void proto_flush() {
    while (IPX_GetDataHead() != nullptr) IPX_RemoveDataHead();
}

// ---- the exchange shapes ---------------------------------------------------------------

void proto_begin(const BYTE *immednode) {
    IPX_Listen(NPC_SOCKET, kListenEntry);
    SetNetworkNode(interNetwork, immednode);
}

void proto_ping_wait(const BYTE *net, const BYTE *immednode) {
    proto_query(net, immednode, proto_send_ping, kQueryTicks, 1);
}

void proto_discover_wait() { proto_query(BROADCAST_NETWORK, BROADCAST_NODE, proto_send_discover, kDiscoveryTicks, 0); }

// A wait that ended because something arrived is not repeated, even when that packet
// turns out not to be the reply: the caller's walk then fails the exchange. With
// `until`, a packet that is not the one looked for is dropped and costs one send.
void proto_wait_resend(uint32_t seconds, int16_t sends, const ProtoFilter *until) {
    for (int16_t sent = 1;; ++sent) {
        SecondSleep(seconds, 1, 0);
        bool ended = until != nullptr ? proto_find(*until) != nullptr : IPX_GetDataHead() != nullptr;
        if (ended || sent >= sends) break;
        IPXSendPacket(&sendECB);  // the send record still holds the identical request
    }
    IPX_CancelListen(kListenEntry);
}

int16_t proto_command(const BYTE *immednode, WORD subfunction, ProtoSendFn send, const void *ctx) {
    proto_begin(immednode);
    send(immednode, ctx);
    proto_wait_resend(kReplySeconds, kAttempts);
    seqno = (int16_t)(seqno + 1);
    // Only the node asked can answer: a reply from another node on the segment once
    // passed a unit whose own replies all said it was faulty.
    _InDataList *reply = proto_find(ProtoFilter{FUNC_CMD, subfunction, immednode, 0, nullptr, nullptr});
    if (reply == nullptr) return -2;
    if (IPX_NodeStatus(reply) != 0) {
        IPX_RemoveDataHead();
        return -3;
    }
    return 0;
}

int16_t proto_in_connection(const BYTE *immednode, ProtoBodyFn body, const void *ctx, bool *opened) {
    seqno = 0;
    int16_t r = ConnectServer(immednode);
    if (opened != nullptr) *opened = r == 0;
    if (r != 0) return r;
    r = body(immednode, ctx);
    DisconnectServer(immednode);
    return r;
}

void proto_reset() {
    seqno = 0;
    connID = 0;
    blockno = blocklen = blockflag = 0;
    proto_fresh_reset();
}

// ---- queries ---------------------------------------------------------------------------

// 1 when the unit answered the ping, else 0.
int16_t Ping_device(const BYTE *immednode) {
    proto_ping_wait(interNetwork, immednode);
    const ProtoFilter reply{FUNC_NOCONN, SUB_PING, immednode, 0, proto_fresh_reply, nullptr};
    int16_t found = proto_find(reply) != nullptr ? 1 : 0;
    proto_flush();
    return found;
}

// The number of ping replies from the tester; the last one's reported address is left
// in `macid`. Only ping replies count: any other packet from the tester (a late reply to
// a connection or a command) carries no address where the report stands, and taking
// its bytes would have the station test and write a wrong address.
int16_t get_current_macid(BYTE *macid) {
    proto_ping_wait(Test_netaddr.Network, Test_netaddr.Node);
    const ProtoFilter report{FUNC_NOCONN, SUB_PING, Test_netaddr.Node, DEVINFO_THROUGH_LOCATION6, nullptr, nullptr};
    return proto_each(report, proto_take_location, macid);
}

// ---- connections -----------------------------------------------------------------------

// 0 with connID set, -1 when no attempt was accepted. A refusal (non-zero Status) or a
// reply from another node is discarded and the next attempt follows.
int16_t ConnectServer(const BYTE *immednode) {
    const ProtoFilter accepted{FUNC_NOCONN, SUB_CONNECT, immednode, 0, proto_status_ok, nullptr};
    bool done = false;
    for (int16_t attempt = 0; attempt < kAttempts && !done; ++attempt) {
        BiosTickSleep(kConnectPauseTicks, 0, 0);
        connID = 0;
        proto_begin(immednode);
        IPX_CreateConnection(NPC_SOCKET, immednode, seqno);
        proto_wait_resend(kReplySeconds, 1);
        if (_InDataList *reply = proto_find(accepted)) {
            connID = proto_connection_id(reply);
            done = true;
        }
    }
    seqno = (int16_t)(seqno + 1);
    proto_flush();
    return connID != 0 ? 0 : -1;
}

// 0 when the close was confirmed; -1 without an open connection (nothing is sent) or
// when no attempt was confirmed. connID is 0 and the queue empty afterwards.
int16_t DisconnectServer(const BYTE *immednode) {
    if (connID == 0) return -1;
    const ProtoFilter reply_of_close{FUNC_CLOSE, SUB_CLOSE, immednode, 0, nullptr, nullptr};
    bool confirmed = false;
    for (int16_t attempt = 0; attempt < kAttempts && !confirmed; ++attempt) {
        proto_begin(immednode);
        IPX_CloseConnection(NPC_SOCKET, immednode, seqno, connID);
        proto_wait_resend(kReplySeconds, 1);
        // A refusal stays at the head, so the next attempt's wait ends at once.
        _InDataList *reply = proto_find(reply_of_close);
        confirmed = reply != nullptr && IPX_NodeStatus(reply) == 0;
    }
    seqno = (int16_t)(seqno + 1);
    proto_flush();
    connID = 0;
    return confirmed ? 0 : -1;
}
