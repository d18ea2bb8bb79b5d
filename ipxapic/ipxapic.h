// The IPX transport as the station uses it: the driver calls with their send and listen
// records, the receive pool and queue, request framing and every request encoder. The
// records themselves are in the wire leaf.
#pragma once

#include "wire/wire.h"

// ---- driver interface ---------------------------------------------------------------

extern BYTE network[4];  // destination of the next request
extern BYTE node[6];
extern const BYTE BROADCAST_NETWORK[4];
extern const BYTE BROADCAST_NODE[6];
extern ECB sendECB;
extern IPXPacket sendData;
extern ECB listenECB[10];
extern IPXPacket ipxData[10];

WORD NWWordSwap(WORD swapdata);
void SetNetworkNode(const BYTE *network_, const BYTE *node_);
[[nodiscard]] int16_t chk_ipx_exist();  // 1 when the configured frame pipe can be opened
// Why the frame pipe last failed to open ("" when it did not), for the operator.
const char *IPX_DriverError();

[[nodiscard]] int16_t IPXOpenSocket(WORD socket);  // 0 opened; non-zero failure (already open, no pipe)
int16_t IPXCloseSocket(WORD socket);
int16_t IPXSendPacket(ECB *sendECB);
int16_t IPXListenForPacket(ECB *rcvECB);
int16_t IPXCancelEvent(ECB *ecb);
int16_t IPXGetInternetworkAddress(BYTE *interNetwork);  // 4 bytes network, 6 bytes node

// ---- receive pool and queue ---------------------------------------------------------

#pragma pack(push, 1)
struct _InDataList {
    BYTE immedAddress[6];
    _InDataList *next;
    IPXPacket ipxdata;
};
#pragma pack(pop)
static_assert(sizeof(_InDataList) == 6 + sizeof(void *) + IPX_PACKET_LEN);

extern _InDataList *datalistHead;
extern _InDataList *datalistTail;

// The queue holds at most this many packets; beyond that a packet is dropped and
// counted, and the oldest are kept: the replies the station waits for come right after
// its request (the tester's answer to the search within milliseconds of the broadcast),
// so during a storm it is the late packets that are not wanted. 256 nodes are ~300 KB.
constexpr uint32_t IPX_QUEUE_MAX = 256;
struct IpxQueueStats {
    uint32_t length;   // packets queued now
    uint32_t dropped;  // packets not queued because the queue was full
};
extern IpxQueueStats ipx_queue_stats;

void IPX_Listen(WORD socket, int16_t target);  // target 1..10
void IPX_CancelListen(int16_t target);
_InDataList *IPX_GetDataHead();
void IPX_RemoveDataHead();
void ESRoutine(ECB *ecb);
// Node allocation of ESRoutine (malloc; ESRoutine clears the node itself); tests replace
// it to make allocation fail.
extern void *(*IPX_NodeAlloc)(size_t size);

// Back to the state at program start: the queue freed, the allocator restored, the
// send and listen records, the destination and the discovery counter cleared.
void ipx_reset();

// Start of the management message in a queued packet.
inline BYTE *IPX_NodeMessage(_InDataList *n) { return n->ipxdata.data; }
inline const BYTE *IPX_NodeMessage(const _InDataList *n) { return n->ipxdata.data; }

// ---- request framing ----------------------------------------------------------------

extern int16_t m_discoverseqno;
void IPX_PrepareECB(WORD socket, const BYTE *immednode, int16_t requestlength);

// Copies the management message of a queued packet into a reply record (the node is
// zero-filled past what arrived, so a short reply reads as zeros).
template <typename T>
[[nodiscard]] inline T IPX_ReadMessage(const _InDataList *n) {
    static_assert(sizeof(T) <= IPX_DATA_LEN);
    T rec;
    __builtin_memcpy(&rec, IPX_NodeMessage(n), sizeof(T));
    return rec;
}
// True when the header of a queued packet carries the given host-order codes.
[[nodiscard]] bool IPX_NodeHasCodes(const _InDataList *n, WORD function, WORD subfunction);
[[nodiscard]] bool IPX_NodeFrom(const _InDataList *n, const BYTE *immednode);
[[nodiscard]] WORD IPX_NodeStatus(const _InDataList *n);

// ---- request encoders ---------------------------------------------------------------

void IPX_DiscoverDevices(WORD socket);
void IPX_PingDevice(WORD socket, const BYTE *immednode);
void IPX_CreateConnection(WORD socket, const BYTE *immednode, int16_t seqno);
void IPX_CloseConnection(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID);
void IPX_GetConfiguration(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t blockno);
void IPX_PrintTestRequest(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t portno);
void IPX_PrintTest(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t portno, int16_t blockno,
                   int16_t blocklen, int16_t flag, const BYTE *printdata);
void IPX_SetTargetMacid(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t flag,
                        const BYTE *newnode);
void IPX_PrintRCVData(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t portno);
void IPX_GetPrintStatus(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t portno);
void IPX_SelectLanMedia(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t lantype);
void IPX_FactoryReset(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID);
void IPX_DownloadRequest(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID);
void IPX_Download(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t blockno, int16_t blocklen,
                  int16_t flag, const BYTE *downloaddata);
