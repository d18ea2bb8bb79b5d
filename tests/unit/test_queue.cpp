// The receive pool and packet queue: what ESRoutine queues, in which order, what it
// refuses, and that no packet claim makes it read or write past a buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ipxapic/ipxapic.h"
#include "netpipe/config.h"
#include "ipxdrv/ipxdrv.h"
#include "tests/support/fake_pipe.h"

namespace {

const uint8_t kStation[6] = {0x02, 0x51, 0x43, 0x00, 0x00, 0x01};
const uint8_t kDevice[6] = {0x00, 0x40, 0x01, 0x10, 0x20, 0x30};
const uint8_t kStationSock[2] = {0x98, 0x90}, kDeviceSock[2] = {0x90, 0x98};

Bytes message(uint8_t tag, size_t n = 20) {
    Bytes m(n);
    for (size_t i = 0; i < n; i++) m[i] = (uint8_t)(tag + i);
    return m;
}

int queue_length() {
    int n = 0;
    for (_InDataList *p = datalistHead; p; p = p->next) n++;
    return n;
}

struct Queue : ::testing::Test {
    FakePipe fake;
    NetPipe np{};

    void SetUp() override {
        memset(&g_cfg, 0, sizeof g_cfg);
        strcpy(g_cfg.net, "fake");
        memcpy(g_cfg.node, kStation, 6);
        fake_pipe_init(&fake, &np);
        drv_use_pipe(&np);
        ASSERT_EQ(IPXOpenSocket(NPC_SOCKET), 0);
        IPX_Listen(NPC_SOCKET, 1);
    }
    void TearDown() override {
        while (datalistHead) IPX_RemoveDataHead();
        drv_shutdown();
        fake_pipe_release(&fake);
        IPX_NodeAlloc = [](size_t n) -> void * { return calloc(1, n); };
    }
    void arrive(const Bytes &frame) {
        fake_pipe_push(&fake, frame);
        drv_pump();
    }
    void arrive_reply(const Bytes &msg) { arrive(fake_device_frame(FrameType::EthernetII, kStation, kDevice, msg)); }
};

TEST_F(Queue, PacketsAreQueuedAndRemovedInArrivalOrder) {
    for (uint8_t tag : {0x10, 0x20, 0x30})
        fake_pipe_push(&fake, fake_device_frame(FrameType::Snap, kStation, kDevice, message(tag)));
    drv_pump();  // all three arrive during one wait
    ASSERT_EQ(queue_length(), 3);
    for (uint8_t tag : {0x10, 0x20, 0x30}) {
        _InDataList *h = IPX_GetDataHead();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(0, memcmp(h->immedAddress, kDevice, 6));
        EXPECT_EQ(be16(&h->ipxdata.IpxHeader.Length), 50);
        EXPECT_EQ(0, memcmp(IPX_NodeMessage(h), message(tag).data(), 20));
        EXPECT_EQ(IPX_NodeMessage(h)[20], 0) << "bytes past Length are zero";
        IPX_RemoveDataHead();
    }
    EXPECT_EQ(datalistHead, nullptr);
    EXPECT_EQ(datalistTail, nullptr);
}

TEST_F(Queue, OtherSourceSocketIsDroppedAndTheEntryStaysPosted) {
    const uint8_t other[2] = {0x98, 0x90};  // the right number in the wrong byte order
    Bytes ipx = fake_ipx_packet(50, kStation, kStationSock, kDevice, other, message(1));
    arrive(fake_frame(FrameType::EthernetII, kStation, kDevice, ipx));
    EXPECT_EQ(datalistHead, nullptr);
    EXPECT_EQ(drv_stats.delivered, 1u);
    arrive_reply(message(2));
    ASSERT_EQ(queue_length(), 1);
    EXPECT_EQ(IPX_NodeMessage(datalistHead)[0], 2);
}

TEST_F(Queue, RemovalOfEmptyAndOfTheOnlyNode) {
    IPX_RemoveDataHead();
    EXPECT_EQ(datalistHead, nullptr);
    EXPECT_EQ(datalistTail, nullptr);

    arrive_reply(message(1));
    ASSERT_NE(datalistHead, nullptr);
    EXPECT_EQ(datalistHead, datalistTail);
    IPX_RemoveDataHead();
    EXPECT_EQ(datalistHead, nullptr);
    EXPECT_EQ(datalistTail, nullptr);

    arrive_reply(message(2));  // the next packet becomes the new head
    ASSERT_NE(datalistHead, nullptr);
    EXPECT_EQ(datalistHead, datalistTail);
    EXPECT_EQ(IPX_NodeMessage(datalistHead)[0], 2);
}

TEST_F(Queue, ShortLengthGivesAnAllZeroMessage) {
    for (uint16_t len : {0, 12, 29, 30}) {
        SCOPED_TRACE(len);
        Bytes ipx = fake_ipx_packet(len, kStation, kStationSock, kDevice, kDeviceSock, message(0x55, 40));
        arrive(fake_frame(FrameType::Ieee8023, kStation, kDevice, ipx));
        ASSERT_NE(datalistHead, nullptr);
        const BYTE *m = IPX_NodeMessage(datalistHead);
        for (int i = 0; i < IPX_DATA_LEN; i++) ASSERT_EQ(m[i], 0) << "message byte " << i;
        EXPECT_FALSE(IPX_NodeHasCodes(datalistHead, 0x5556, 0x5758));
        IPX_RemoveDataHead();
    }
}

TEST_F(Queue, OversizedLengthIsCutAtTheBuffer) {
    // 1400 bytes arrive and say so: the node keeps the first 1118 and no more.
    Bytes ipx = fake_ipx_packet(1400, kStation, kStationSock, kDevice, kDeviceSock, message(3, 1370));
    arrive(fake_frame(FrameType::EthernetII, kStation, kDevice, ipx));
    ASSERT_NE(datalistHead, nullptr);
    EXPECT_EQ(0, memcmp(&datalistHead->ipxdata, ipx.data(), IPX_PACKET_LEN));

    // The same bytes claiming 0xFFFF were cut on their way: dropped, not queued.
    ipx = fake_ipx_packet(0xFFFF, kStation, kStationSock, kDevice, kDeviceSock, message(3, 1370));
    arrive(fake_frame(FrameType::EthernetII, kStation, kDevice, ipx));
    EXPECT_EQ(queue_length(), 1);
    EXPECT_EQ(drv_stats.cut_short, 1u);

    // A block whose buffer is smaller than the claim: nothing past the buffer is read.
    ECB ecb{};
    auto *small = static_cast<uint8_t *>(malloc(64));
    memcpy(small, ipx.data(), 64);
    ecb.FragmentCount = 1;
    ecb.FragmentDescriptor[0].address = small;
    ecb.FragmentDescriptor[0].size = 64;
    ESRoutine(&ecb);
    ASSERT_EQ(queue_length(), 2);
    EXPECT_EQ(0, memcmp(&datalistTail->ipxdata, small, 64));
    EXPECT_EQ(datalistTail->ipxdata.data[34], 0);
    free(small);
}

TEST_F(Queue, NoGrowthAfterCancel) {
    arrive_reply(message(1));
    IPX_CancelListen(1);
    arrive_reply(message(2));
    arrive_reply(message(3));
    EXPECT_EQ(queue_length(), 1);
    EXPECT_EQ(drv_stats.no_listen, 2u);
    IPX_Listen(NPC_SOCKET, 1);
    arrive_reply(message(4));
    ASSERT_EQ(queue_length(), 2);
    EXPECT_EQ(IPX_NodeMessage(datalistTail)[0], 4);
}

TEST_F(Queue, FailedAllocationDropsThePacketAndListeningGoesOn) {
    static int calls;
    calls = 0;
    IPX_NodeAlloc = [](size_t n) -> void * { return ++calls == 2 ? nullptr : calloc(1, n); };
    for (uint8_t tag : {1, 2, 3}) arrive_reply(message(tag));
    ASSERT_EQ(queue_length(), 2);
    EXPECT_EQ(IPX_NodeMessage(datalistHead)[0], 1);
    EXPECT_EQ(IPX_NodeMessage(datalistTail)[0], 3);
}

}  // namespace

// A broadcast storm cannot grow the queue without bound: beyond IPX_QUEUE_MAX packets
// are dropped and counted, the oldest kept in their order, and once the station has read
// the queue, packets are taken again.
TEST_F(Queue, StormIsBoundedAndTheOldestAreKept) {
    const uint32_t extra = 44;
    for (uint32_t i = 0; i < IPX_QUEUE_MAX + extra; ++i) {
        Bytes m = message((uint8_t)i);
        m[1] = (uint8_t)(i >> 8);
        arrive_reply(m);
    }
    EXPECT_EQ(queue_length(), (int)IPX_QUEUE_MAX);
    EXPECT_EQ(ipx_queue_stats.dropped, extra);
    int k = 0;
    for (_InDataList *p = datalistHead; p; p = p->next, ++k) {
        ASSERT_EQ(IPX_NodeMessage(p)[0] | IPX_NodeMessage(p)[1] << 8, k) << "kept in arrival order";
    }
    while (datalistHead) IPX_RemoveDataHead();
    arrive_reply(message(7));
    EXPECT_EQ(queue_length(), 1);
}
