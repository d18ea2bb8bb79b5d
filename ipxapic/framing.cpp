// Request framing: readies the single send record for one management message, and
// keeps the sequence counter shared by the discover and ping requests.
#include <cstring>

#include "ipxapic/ipxapic.h"

// Never reset during a run: the tester and the units see discover and ping requests
// as one numbered stream.
int16_t m_discoverseqno = 0;

// Clears the whole send buffer (so every field an encoder leaves alone travels as zero
// bytes), addresses the IPX header to the destination set by SetNetworkNode and hands
// the frame to `immednode`. A length outside the buffer is held to it.
void IPX_PrepareECB(WORD socket, const BYTE *immednode, int16_t requestlength) {
    if (requestlength < 0) requestlength = 0;
    if (requestlength > IPX_DATA_LEN) requestlength = IPX_DATA_LEN;
    const int16_t packetlength = (int16_t)(IPX_HEADER_LEN + requestlength);

    std::memset(&sendData, 0, sizeof sendData);
    IPXHeader &h = sendData.IpxHeader;
    h.CheckSum = 0xFFFF;
    put_be16(&h.Length, (WORD)packetlength);
    h.TransportControl = 0;
    h.PacketType = 4;
    std::memcpy(h.Destination.Network, network, sizeof h.Destination.Network);
    std::memcpy(h.Destination.Node, node, sizeof h.Destination.Node);
    std::memcpy(h.Destination.Socket, NPC_DEVICE_SOCKET, sizeof h.Destination.Socket);

    sendECB.SocketNumber = socket;
    sendECB.FragmentCount = 1;
    sendECB.FragmentDescriptor[0].address = &sendData;
    sendECB.FragmentDescriptor[0].size = packetlength;
    sendECB.ESRAddress = nullptr;
    std::memcpy(sendECB.ImmediateAddress, immednode, sizeof sendECB.ImmediateAddress);
}
