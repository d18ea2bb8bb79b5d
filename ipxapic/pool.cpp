// The receive pool of ten listen blocks, the event service routine that queues each
// received packet in a node of its own, and the first-in, first-out queue of nodes.
#include <cstdlib>
#include <cstring>

#include "ipxapic/ipxapic.h"

_InDataList *datalistHead = nullptr;
_InDataList *datalistTail = nullptr;
IpxQueueStats ipx_queue_stats;

static void *ipx_malloc_node(size_t size) { return malloc(size); }
void *(*IPX_NodeAlloc)(size_t size) = ipx_malloc_node;

static bool ipx_entry_valid(int16_t target) { return target >= 1 && target <= 10; }

void IPX_Listen(WORD socket, int16_t target) {
    if (!ipx_entry_valid(target)) return;
    ECB &e = listenECB[target - 1];
    e.SocketNumber = socket;
    e.FragmentCount = 1;
    e.FragmentDescriptor[0].address = &ipxData[target - 1];
    e.FragmentDescriptor[0].size = IPX_PACKET_LEN;
    e.ESRAddress = ESRoutine;
    memset(e.ImmediateAddress, 0xFF, sizeof e.ImmediateAddress);
    IPXListenForPacket(&e);
}

void IPX_CancelListen(int16_t target) {
    if (!ipx_entry_valid(target)) return;
    IPXCancelEvent(&listenECB[target - 1]);
}

_InDataList *IPX_GetDataHead() { return datalistHead; }

// The driver calls this in the program's own flow (from its pump), so the queue needs
// no exclusion against IPX_RemoveDataHead.
void IPX_RemoveDataHead() {
    _InDataList *n = datalistHead;
    if (!n) return;
    if (n == datalistTail) {
        datalistHead = nullptr;
        datalistTail = nullptr;
    } else {
        datalistHead = n->next;
    }
    free(n);
    if (ipx_queue_stats.length > 0) ipx_queue_stats.length--;
}

// Queues the packet in the block's buffer when it comes from the device socket, then
// posts the block again. The copy follows the packet's Length but never goes past the
// buffer it reads nor the node it writes: a longer claim is cut, not trusted.
void ESRoutine(ECB *ecb) {
    const ECBFragment &f = ecb->FragmentDescriptor[0];
    const BYTE *pkt = static_cast<const BYTE *>(f.address);
    if (pkt && f.size >= IPX_HEADER_LEN) {
        const IPXHeader *h = reinterpret_cast<const IPXHeader *>(pkt);
        bool from_device = memcmp(h->Source.Socket, NPC_DEVICE_SOCKET, sizeof h->Source.Socket) == 0;
        if (from_device && ipx_queue_stats.length >= IPX_QUEUE_MAX) {
            ipx_queue_stats.dropped++;
        } else if (from_device) {
            auto *n = static_cast<_InDataList *>(IPX_NodeAlloc(sizeof(_InDataList)));
            if (n) {
                memset(n, 0, sizeof *n);
                memcpy(n->immedAddress, ecb->ImmediateAddress, sizeof n->immedAddress);
                size_t len = be16(&h->Length);  // network order, as NWWordSwap reads it
                if (len > (size_t)f.size) len = (size_t)f.size;
                if (len > sizeof n->ipxdata) len = sizeof n->ipxdata;
                memcpy(&n->ipxdata, pkt, len);
                if (!datalistHead) {
                    datalistHead = n;
                    datalistTail = n;
                } else {
                    datalistTail->next = n;
                    datalistTail = n;
                }
                ipx_queue_stats.length++;
            }
        }
    }
    IPXListenForPacket(ecb);
}

void ipx_reset() {
    while (datalistHead != nullptr) IPX_RemoveDataHead();
    IPX_NodeAlloc = ipx_malloc_node;
    memset(network, 0, sizeof network);
    memset(node, 0, sizeof node);
    memset(&sendECB, 0, sizeof sendECB);
    memset(&sendData, 0, sizeof sendData);
    memset(listenECB, 0, sizeof listenECB);
    memset(ipxData, 0, sizeof ipxData);
    m_discoverseqno = 0;
    ipx_queue_stats = IpxQueueStats{};
}
