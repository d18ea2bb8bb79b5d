// Framing of a request into the send record: the IPX header, the send ECB, and the
// sequence counter shared by discover and ping.
#include <gtest/gtest.h>

#include <cstring>

#include "ipxapic/ipxapic.h"

namespace {

const BYTE kNet[4] = {0x00, 0x00, 0x12, 0x34};
const BYTE kNode[6] = {0x00, 0x40, 0x01, 0x02, 0x03, 0x04};
const BYTE kHop[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

const BYTE *raw(const void *p) { return static_cast<const BYTE *>(p); }

}  // namespace

TEST(Framing, PrepareECBAddressesAndClearsTheSendRecord) {
    // Leftovers of an earlier request and driver-owned ECB fields.
    std::memset(&sendData, 0xAA, sizeof sendData);
    std::memset(&sendECB, 0x5C, sizeof sendECB);
    SetNetworkNode(kNet, kNode);

    IPX_PrepareECB(NPC_SOCKET, kHop, 22);

    const IPXHeader &h = sendData.IpxHeader;
    const BYTE *hb = raw(&h);
    EXPECT_EQ(hb[0], 0xFF);
    EXPECT_EQ(hb[1], 0xFF);
    EXPECT_EQ(hb[2], 0x00);  // Length 52, most significant byte first
    EXPECT_EQ(hb[3], 52);
    EXPECT_EQ(h.TransportControl, 0);
    EXPECT_EQ(h.PacketType, 4);
    EXPECT_EQ(std::memcmp(h.Destination.Network, kNet, 4), 0);
    EXPECT_EQ(std::memcmp(h.Destination.Node, kNode, 6), 0);
    EXPECT_EQ(h.Destination.Socket[0], 0x90);
    EXPECT_EQ(h.Destination.Socket[1], 0x98);
    const BYTE zero[IPX_DATA_LEN] = {};
    EXPECT_EQ(std::memcmp(&h.Source, zero, sizeof h.Source), 0) << "the driver fills the source";
    EXPECT_EQ(std::memcmp(sendData.data, zero, sizeof sendData.data), 0) << "whole payload cleared";

    // Packed driver record: copy fields out before comparing.
    const WORD socket = sendECB.SocketNumber;
    const WORD fragments = sendECB.FragmentCount;
    void *const fragAddress = sendECB.FragmentDescriptor[0].address;
    const int16_t fragSize = sendECB.FragmentDescriptor[0].size;
    const ESRFunc esr = sendECB.ESRAddress;
    EXPECT_EQ(socket, NPC_SOCKET);  // host word, unswapped
    EXPECT_EQ(raw(&sendECB.SocketNumber)[0], 0x98);
    EXPECT_EQ(raw(&sendECB.SocketNumber)[1], 0x90);
    EXPECT_EQ(fragments, 1);
    EXPECT_EQ(fragAddress, static_cast<void *>(&sendData));
    EXPECT_EQ(fragSize, 52);
    EXPECT_EQ(esr, nullptr);
    EXPECT_EQ(std::memcmp(sendECB.ImmediateAddress, kHop, 6), 0);
    // Fields the framing does not own stay as they were.
    EXPECT_EQ(sendECB.InUse, 0x5C);
    EXPECT_EQ(sendECB.CompletionCode, 0x5C);
    EXPECT_EQ(sendECB.IPXWorkspace[0], 0x5C);
    EXPECT_EQ(sendECB.DriverWorkspace[11], 0x5C);
    EXPECT_EQ(raw(&sendECB.FragmentDescriptor[1])[0], 0x5C);
    std::memset(&sendECB, 0, sizeof sendECB);  // no stray Link for later sends
}

TEST(Framing, BroadcastDestination) {
    SetNetworkNode(BROADCAST_NETWORK, BROADCAST_NODE);
    IPX_PrepareECB(NPC_SOCKET, BROADCAST_NODE, 20);
    const BYTE ff[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const BYTE zero4[4] = {};
    EXPECT_EQ(std::memcmp(sendData.IpxHeader.Destination.Network, zero4, 4), 0);
    EXPECT_EQ(std::memcmp(sendData.IpxHeader.Destination.Node, ff, 6), 0);
    EXPECT_EQ(std::memcmp(sendECB.ImmediateAddress, ff, 6), 0);
}

TEST(Framing, LengthOutsideTheBufferIsHeldToIt) {
    SetNetworkNode(kNet, kNode);
    IPX_PrepareECB(NPC_SOCKET, kHop, 2000);
    EXPECT_EQ(be16(&sendData.IpxHeader.Length), IPX_PACKET_LEN);
    const int16_t fragSize = sendECB.FragmentDescriptor[0].size;
    EXPECT_EQ(fragSize, IPX_PACKET_LEN);
    IPX_PrepareECB(NPC_SOCKET, kHop, -5);
    EXPECT_EQ(be16(&sendData.IpxHeader.Length), IPX_HEADER_LEN);
}

TEST(Framing, DiscoverAndPingShareOneCounter) {
    m_discoverseqno = 0;  // as at program start
    SetNetworkNode(BROADCAST_NETWORK, BROADCAST_NODE);
    IPX_DiscoverDevices(NPC_SOCKET);
    EXPECT_EQ(sendData.data[6], 0x00);
    EXPECT_EQ(sendData.data[7], 0x00);
    SetNetworkNode(kNet, kNode);
    IPX_PingDevice(NPC_SOCKET, kNode);
    EXPECT_EQ(sendData.data[6], 0x00);
    EXPECT_EQ(sendData.data[7], 0x01);
    IPX_DiscoverDevices(NPC_SOCKET);
    EXPECT_EQ(sendData.data[7], 0x02);
    EXPECT_EQ(m_discoverseqno, 3);

    // Connection requests number themselves from seqno and leave the counter alone.
    IPX_CreateConnection(NPC_SOCKET, kNode, 0x0105);
    EXPECT_EQ(sendData.data[6], 0x01);
    EXPECT_EQ(sendData.data[7], 0x05);
    EXPECT_EQ(m_discoverseqno, 3);

    m_discoverseqno = 0x7FFF;  // wraps at 16 bits
    IPX_PingDevice(NPC_SOCKET, kNode);
    EXPECT_EQ(sendData.data[6], 0x7F);
    EXPECT_EQ(sendData.data[7], 0xFF);
    IPX_PingDevice(NPC_SOCKET, kNode);
    EXPECT_EQ(sendData.data[6], 0x80);
    EXPECT_EQ(sendData.data[7], 0x00);
}
