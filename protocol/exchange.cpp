// The request-reply exchange over the station's socket: the pieces every command shares,
// the reachability ping, the tester's report of the attached unit's address, and the
// opening and closing of a connection.
#include <cstddef>
#include <cstring>

#include "console/console.h"
#include "protocol/protocol.h"
#include "station/settings.h"

int16_t seqno;
WORD connID;
int16_t blockno, blocklen, blockflag;

namespace {

constexpr int16_t kListenEntry = 1;
constexpr int16_t kAttempts = 4;
constexpr uint32_t kQueryTicks = 18;
constexpr uint32_t kConnectPauseTicks = 2;
constexpr uint32_t kReplySeconds = 2;

// Where the tester reports the MAC address of the unit attached to it.
constexpr size_t kLocationOffset = offsetof(DeviceInfoReply, Info) + offsetof(ServerInfo, DeviceInfo) +
                                   offsetof(DeviceInformation, Location);
static_assert(kLocationOffset == 87);
static_assert(kLocationOffset + 6 <= IPX_DATA_LEN);

WORD proto_connection_id(const _InDataList *n) {
    WORD c;
    std::memcpy(&c, IPX_NodeMessage(n) + offsetof(NpcHeader, ConnectionID), sizeof c);
    return c;
}

// Removes queued packets until one has the codes and comes from `immednode`; that one
// stays at the head and is returned.
_InDataList *proto_scan_from(WORD function, WORD subfunction, const BYTE *immednode) {
    while (datalistHead != nullptr) {
        if (IPX_NodeHasCodes(datalistHead, function, subfunction) && IPX_NodeFrom(datalistHead, immednode))
            return datalistHead;
        IPX_RemoveDataHead();
    }
    return nullptr;
}

// A query: one ping, one short wait that ends at the first queued packet, no resend.
void proto_query_ping(const BYTE *net, const BYTE *immednode) {
    IPX_Listen(NPC_SOCKET, kListenEntry);
    SetNetworkNode(net, immednode);
    IPX_PingDevice(NPC_SOCKET, immednode);
    BiosTickSleep(kQueryTicks, 1, 0);
    IPX_CancelListen(kListenEntry);
}

}  // namespace

// ---- shared pieces ---------------------------------------------------------------------

void proto_begin(const BYTE *immednode) {
    IPX_Listen(NPC_SOCKET, kListenEntry);
    SetNetworkNode(interNetwork, immednode);
}

// A wait that ended because something arrived is not repeated, even when that packet
// turns out not to be the reply: the caller's scan then fails the exchange.
void proto_wait_resend(uint32_t seconds, int16_t sends) {
    for (int16_t sent = 1;; ++sent) {
        SecondSleep(seconds, 1, 0);
        if (datalistHead != nullptr || sent >= sends) break;
        IPXSendPacket(&sendECB);  // the send record still holds the identical request
    }
    IPX_CancelListen(kListenEntry);
}

_InDataList *proto_scan(WORD function, WORD subfunction) {
    while (datalistHead != nullptr) {
        if (IPX_NodeHasCodes(datalistHead, function, subfunction)) return datalistHead;
        IPX_RemoveDataHead();
    }
    return nullptr;
}

void proto_flush() {
    while (datalistHead != nullptr) IPX_RemoveDataHead();
}

int16_t proto_command(const BYTE *immednode, WORD subfunction, ProtoSendFn send, const void *ctx) {
    proto_begin(immednode);
    send(immednode, ctx);
    proto_wait_resend(kReplySeconds, kAttempts);
    seqno = (int16_t)(seqno + 1);
    _InDataList *reply = proto_scan(FUNC_CMD, subfunction);
    if (reply == nullptr) return -2;
    if (IPX_NodeStatus(reply) != 0) {
        IPX_RemoveDataHead();
        return -3;
    }
    return 0;
}

// ---- queries ---------------------------------------------------------------------------

// 1 when the unit answered the ping, else 0.
int16_t Ping_device(const BYTE *immednode) {
    proto_query_ping(interNetwork, immednode);
    int16_t found = proto_scan_from(FUNC_NOCONN, SUB_PING, immednode) != nullptr ? 1 : 0;
    proto_flush();
    return found;
}

// The number of ping replies from the tester; the last one's reported address is left
// in `macid`. Only ping replies count: any other packet from the tester (a late reply to
// a connection or a command) carries no address where the report stands, and taking
// its bytes would have the station test and write a wrong address.
int16_t get_current_macid(BYTE *macid) {
    proto_query_ping(Test_netaddr.Network, Test_netaddr.Node);
    int16_t count = 0;
    while (datalistHead != nullptr) {
        if (IPX_NodeFrom(datalistHead, Test_netaddr.Node) && IPX_NodeHasCodes(datalistHead, FUNC_NOCONN, SUB_PING)) {
            std::memcpy(macid, IPX_NodeMessage(datalistHead) + kLocationOffset, 6);
            ++count;
        }
        IPX_RemoveDataHead();
    }
    return count;
}

// ---- connections -----------------------------------------------------------------------

// 0 with connID set, -1 when no attempt was accepted. A refusal (non-zero Status) or a
// reply from another node is discarded and the next attempt follows.
int16_t ConnectServer(const BYTE *immednode) {
    bool accepted = false;
    for (int16_t attempt = 0; attempt < kAttempts && !accepted; ++attempt) {
        BiosTickSleep(kConnectPauseTicks, 0, 0);
        connID = 0;
        proto_begin(immednode);
        IPX_CreateConnection(NPC_SOCKET, immednode, seqno);
        SecondSleep(kReplySeconds, 1, 0);
        IPX_CancelListen(kListenEntry);
        while (datalistHead != nullptr) {
            if (IPX_NodeHasCodes(datalistHead, FUNC_NOCONN, SUB_CONNECT) && IPX_NodeFrom(datalistHead, immednode) &&
                IPX_NodeStatus(datalistHead) == 0) {
                connID = proto_connection_id(datalistHead);
                accepted = true;
                break;
            }
            IPX_RemoveDataHead();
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
    bool confirmed = false;
    for (int16_t attempt = 0; attempt < kAttempts && !confirmed; ++attempt) {
        proto_begin(immednode);
        IPX_CloseConnection(NPC_SOCKET, immednode, seqno, connID);
        SecondSleep(kReplySeconds, 1, 0);
        IPX_CancelListen(kListenEntry);
        // A refusal stays at the head, so the next attempt's wait ends at once.
        _InDataList *reply = proto_scan_from(FUNC_CLOSE, SUB_CLOSE, immednode);
        confirmed = reply != nullptr && IPX_NodeStatus(reply) == 0;
    }
    seqno = (int16_t)(seqno + 1);
    proto_flush();
    connID = 0;
    return confirmed ? 0 : -1;
}
