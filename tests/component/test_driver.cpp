// The IPX driver stand-in: what a send puts on the wire, which frames a listen takes,
// the listen/cancel delivery rule against another process on a VDE hub, and the
// driver's answers when no frame pipe can be had.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ipxapic/ipxapic.h"
#include "netpipe/config.h"
#include "netpipe/ethframe.h"
#include "ipxdrv/ipxdrv.h"
#include "netpipe/netpipe.h"
#include "tests/support/fake_pipe.h"
#include "tests/support/testenv.h"

namespace {

// Runs the station's IPX calls first over a fake pipe held in memory, then over a VDE hub owned by
// a forked child. Frames pushed into the fake reach the driver when it pumps, listens or cancels;
// those a posted IPX_Listen takes end up on the list at datalistHead, while frames the station
// sends are kept in fake.sent. Configuration, counters, list and listen blocks are global, so a
// test has to empty the list and shut the driver down before another opens the socket.
const uint8_t kStation[6] = {0x02, 0x51, 0x43, 0x00, 0x00, 0x01};
const uint8_t kDevice[6] = {0x00, 0x40, 0x01, 0x10, 0x20, 0x30};
const uint8_t kOther[6] = {0x00, 0x40, 0x01, 0x99, 0x99, 0x99};
const uint8_t kNetwork[4] = {0x11, 0x22, 0x33, 0x44};
// Bytes in wire order. The device's socket is the station's with its two bytes swapped, so a
// mix-up of source and destination, or of byte order, shows in a comparison.
const uint8_t kStationSock[2] = {0x98, 0x90}, kDeviceSock[2] = {0x90, 0x98};

int g_esr_calls;
// Unlike a routine that listens again, this one leaves the block unposted, so one
// IPXListenForPacket takes one frame at most.
void counting_esr(ECB *) { g_esr_calls++; }

// Fills the send record for a request of `payload` bytes to the device socket.
void prepare_send(ECB *ecb, IPXPacket *pkt, const uint8_t *to, size_t payload) {
    // The source address stays zero from here on; the send tests rely on the driver to fill it in.
    memset(pkt, 0, sizeof *pkt);
    memset(ecb, 0, sizeof *ecb);
    pkt->IpxHeader.CheckSum = 0xFFFF;
    // The length counts the 30-byte IPX header, so a payload of 2 gives 32. The fragment size
    // below has to agree with it.
    put_be16(&pkt->IpxHeader.Length, (WORD)(30 + payload));
    pkt->IpxHeader.PacketType = 4;
    memcpy(pkt->IpxHeader.Destination.Node, to, 6);
    memcpy(pkt->IpxHeader.Destination.Socket, kDeviceSock, 2);
    for (size_t i = 0; i < payload; i++) pkt->data[i] = (BYTE)(0xA0 + i);
    ecb->SocketNumber = NPC_SOCKET;
    ecb->FragmentCount = 1;
    ecb->FragmentDescriptor[0].address = pkt;
    ecb->FragmentDescriptor[0].size = (int16_t)(30 + payload);
    memcpy(ecb->ImmediateAddress, to, 6);
}

struct Driver : ::testing::Test {
    FakePipe fake;
    NetPipe np{};

    void SetUp() override {
        // Zeroing the whole configuration also resets the frame type, which one of the tests
        // changes.
        memset(&g_cfg, 0, sizeof g_cfg);
        strcpy(g_cfg.net, "fake");
        memcpy(g_cfg.node, kStation, 6);
        memcpy(g_cfg.network, kNetwork, 4);
        g_esr_calls = 0;
    }
    void TearDown() override {
        while (datalistHead) IPX_RemoveDataHead();
        // The driver holds a pointer to np, so it lets go of the pipe before the fake behind it is
        // released.
        drv_shutdown();
        fake_pipe_release(&fake);
    }
    void use_fake(const uint8_t *mac = nullptr) {
        // Without a mac the pipe has no address of its own and the station goes by g_cfg.node;
        // with one, the interface's address wins.
        fake_pipe_init(&fake, &np, mac);
        drv_use_pipe(&np);
        ASSERT_EQ(IPXOpenSocket(NPC_SOCKET), 0);
    }
};

TEST_F(Driver, SendSignsThePacketAndFramesItInTheConfiguredType) {
    for (FrameType t : {FrameType::EthernetII, FrameType::Ieee8023, FrameType::Ieee8022, FrameType::Snap}) {
        SCOPED_TRACE(cfg_frame_name(t));
        g_cfg.frame = t;
        use_fake();
        ECB ecb;
        IPXPacket pkt;
        prepare_send(&ecb, &pkt, kDevice, 2);
        // Set to busy beforehand, so that the zero checked after the call must come from the
        // driver.
        ecb.InUse = 0xFF;
        EXPECT_EQ(IPXSendPacket(&ecb), 0);
        EXPECT_EQ(ecb.InUse, 0) << "the send is over on return";
        ASSERT_EQ(fake.sent.size(), 1u);
        const Bytes &f = fake.sent[0];
        EXPECT_EQ(f.size(), 60u) << "padded to the minimum";
        EthView v;
        ASSERT_TRUE(eth_parse(f.data(), f.size(), &v));
        EXPECT_EQ(v.type, t);
        EXPECT_EQ(0, memcmp(v.dst, kDevice, 6));
        EXPECT_EQ(0, memcmp(v.src, kStation, 6));
        // The padding is not counted: a header of 30 and a payload of 2 make 32, although an
        // Ethernet II frame of 14 + 32 = 46 bytes was filled up to 60.
        ASSERT_EQ(v.ipx_len, 32u);
        IPXHeader h;
        memcpy(&h, v.ipx, sizeof h);
        EXPECT_EQ(0, memcmp(h.Source.Network, kNetwork, 4));
        EXPECT_EQ(0, memcmp(h.Source.Node, kStation, 6));
        EXPECT_EQ(0, memcmp(h.Source.Socket, kStationSock, 2)) << "host word 0x9098 travels as 98 90";
        EXPECT_EQ(0, memcmp(h.Destination.Socket, kDeviceSock, 2));
        // Twelve bytes cover the whole source address: network 4, node 6, socket 2.
        EXPECT_EQ(0, memcmp(&pkt.IpxHeader.Source, &h.Source, 12)) << "the caller's buffer is signed too";
        EXPECT_EQ(v.ipx[30], 0xA0);
        EXPECT_EQ(v.ipx[31], 0xA1);
        drv_shutdown();
        fake_pipe_release(&fake);
        // A fresh fake empties the list of sent frames, so the count of one holds for the next
        // frame type as well.
        fake = FakePipe{};
    }
}

TEST_F(Driver, StationAddressIsTheInterfaceMacOrTheConfiguredNode) {
    BYTE addr[10];
    use_fake();
    IPXGetInternetworkAddress(addr);
    EXPECT_EQ(0, memcmp(addr, kNetwork, 4));
    EXPECT_EQ(0, memcmp(addr + 4, kStation, 6));
    drv_shutdown();
    fake_pipe_release(&fake);
    fake = FakePipe{};

    const uint8_t mac[6] = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
    use_fake(mac);
    IPXGetInternetworkAddress(addr);
    EXPECT_EQ(0, memcmp(addr + 4, mac, 6));
    ECB ecb;
    IPXPacket pkt;
    prepare_send(&ecb, &pkt, kDevice, 0);
    IPXSendPacket(&ecb);
    ASSERT_EQ(fake.sent.size(), 1u);
    // The source address of an Ethernet frame starts at byte 6, right after the destination.
    EXPECT_EQ(0, memcmp(fake.sent[0].data() + 6, mac, 6));
    EXPECT_EQ(0, memcmp(pkt.IpxHeader.Source.Node, mac, 6));
}

TEST_F(Driver, FailedSendsReportTheirFailureAndReleaseTheBlock) {
    use_fake();
    ECB ecb;
    IPXPacket pkt;
    prepare_send(&ecb, &pkt, kDevice, 4);
    fake.send_fail_countdown = 1;  // the second send fails
    EXPECT_EQ(IPXSendPacket(&ecb), 0);
    EXPECT_NE(IPXSendPacket(&ecb), 0);
    EXPECT_EQ(ecb.InUse, 0);
    EXPECT_EQ(IPXSendPacket(&ecb), 0);

    ecb.FragmentDescriptor[0].size = 29;  // no IPX header
    EXPECT_NE(IPXSendPacket(&ecb), 0);
    ecb.FragmentDescriptor[0].size = 32;
    ecb.SocketNumber = 0x4000;  // never opened
    EXPECT_NE(IPXSendPacket(&ecb), 0);
    EXPECT_EQ(ecb.InUse, 0);
    // Three of the five sends got as far as the pipe, the failed one included; the short fragment
    // and the unopened socket were turned down before it. The driver's own counter leaves the
    // failed one out, hence 2.
    EXPECT_EQ(fake.sent.size(), 3u);
    EXPECT_EQ(drv_stats.sent, 2u);
}

TEST_F(Driver, ListenTakesOnlyFramesForTheStationAndAnOpenSocket) {
    use_fake();
    IPX_Listen(NPC_SOCKET, 1);
    const Bytes msg(20, 0x42);
    struct Case {
        const char *what;
        Bytes frame;
        bool queued;
    };
    const uint8_t closed_sock[2] = {0x40, 0x00};
    // One byte short of the 30-byte header, and all ones, so that it still begins like a raw 802.3
    // IPX packet with its FFFF checksum.
    Bytes short_8023 = fake_frame(FrameType::Ieee8023, kStation, kDevice, Bytes(29, 0xFF));
    const Case cases[] = {
        {"to the station", fake_device_frame(FrameType::Ieee8022, kStation, kDevice, msg), true},
        {"broadcast",
         fake_frame(FrameType::EthernetII, BROADCAST_NODE, kDevice,
                    fake_ipx_packet(50, BROADCAST_NODE, kStationSock, kDevice, kDeviceSock, msg)),
         true},
        {"to another node", fake_device_frame(FrameType::EthernetII, kOther, kDevice, msg), false},
        {"to a closed socket",
         fake_frame(FrameType::EthernetII, kStation, kDevice,
                    fake_ipx_packet(50, kStation, closed_sock, kDevice, kDeviceSock, msg)),
         false},
        {"too short for a header", short_8023, false},
        {"not IPX", Bytes(60, 0x08), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_pipe_push(&fake, c.frame);
        drv_pump();
        EXPECT_EQ(datalistHead != nullptr, c.queued);
        if (datalistHead) {
            EXPECT_EQ(0, memcmp(datalistHead->immedAddress, kDevice, 6));
        }
        while (datalistHead) IPX_RemoveDataHead();
        // Holds after both outcomes: a refused frame leaves the listen as it was, and a delivered
        // one is followed by a new listen on the same block.
        EXPECT_EQ(listenECB[0].InUse, 0xFE) << "still posted";
    }
    EXPECT_EQ(drv_stats.delivered, 2u);
}

TEST_F(Driver, DeliveryFillsTheFirstFragmentAndZeroesTheRest) {
    use_fake();
    ECB ecb{};
    auto *buf = static_cast<uint8_t *>(malloc(100));  // smaller than what arrives
    memset(buf, 0xEE, 100);
    ecb.SocketNumber = NPC_SOCKET;
    ecb.FragmentCount = 1;
    ecb.FragmentDescriptor[0] = {buf, 100};
    ecb.ESRAddress = counting_esr;

    IPXListenForPacket(&ecb);
    // 30 + 500 bytes arrive for a fragment of 100, so the packet is cut and byte 99, the last one,
    // still holds message data.
    fake_pipe_push(&fake, fake_device_frame(FrameType::Snap, kStation, kDevice, Bytes(500, 0x11)));
    drv_pump();
    EXPECT_EQ(g_esr_calls, 1);
    EXPECT_EQ(0, memcmp(ecb.ImmediateAddress, kDevice, 6));
    EXPECT_EQ(buf[99], 0x11);

    // Needed because counting_esr does not post the block again.
    IPXListenForPacket(&ecb);
    fake_pipe_push(&fake, fake_device_frame(FrameType::Snap, kStation, kOther, Bytes(4, 0x22)));
    drv_pump();
    EXPECT_EQ(g_esr_calls, 2);
    EXPECT_EQ(0, memcmp(ecb.ImmediateAddress, kOther, 6));
    // The header fills bytes 0 to 29 and the message 30 to 33. Bytes 34 to 99 held 0x11 from the
    // first frame and must now be zero.
    EXPECT_EQ(buf[33], 0x22);
    for (int i = 34; i < 100; i++) ASSERT_EQ(buf[i], 0) << "stale byte " << i;

    // The block is not posted again: the next frame is lost, the routine not called.
    fake_pipe_push(&fake, fake_device_frame(FrameType::Snap, kStation, kDevice, Bytes(4, 0x33)));
    drv_pump();
    EXPECT_EQ(g_esr_calls, 2);
    free(buf);
}

TEST_F(Driver, CancelDeliversWhatIsPendingThenTakesTheBlockBack) {
    use_fake();
    IPX_Listen(NPC_SOCKET, 1);
    fake_pipe_push(&fake, fake_device_frame(FrameType::EthernetII, kStation, kDevice, Bytes(20, 1)));
    IPX_CancelListen(1);  // no pump in between: the cancel itself delivers
    ASSERT_NE(datalistHead, nullptr);
    EXPECT_EQ(listenECB[0].InUse, 0);
    fake_pipe_push(&fake, fake_device_frame(FrameType::EthernetII, kStation, kDevice, Bytes(20, 2)));
    drv_pump();
    // Head and tail being the same node means one entry: the second frame found no listen and was
    // only counted.
    EXPECT_EQ(datalistHead, datalistTail);
    EXPECT_EQ(drv_stats.no_listen, 1u);
}

// After a poll only the frame it saw is read; the one behind it stays in the pipe for
// the next poll or pump, neither lost nor taken out of order.
TEST_F(Driver, AfterAPollOneFrameIsTakenAndTheNextWaitsInThePipe) {
    use_fake();
    IPX_Listen(NPC_SOCKET, 1);
    fake_pipe_push(&fake, fake_device_frame(FrameType::EthernetII, kStation, kDevice, Bytes(20, 1)));
    fake_pipe_push(&fake, fake_device_frame(FrameType::EthernetII, kStation, kDevice, Bytes(20, 2)));
    drv_pump_ready();
    ASSERT_NE(datalistHead, nullptr);
    EXPECT_EQ(datalistHead, datalistTail);
    // The first call left the second frame unread, which a plain drv_pump would not show.
    EXPECT_EQ(fake.inbox.size(), 1u);
    drv_pump_ready();
    ASSERT_NE(datalistHead, datalistTail);
    EXPECT_EQ(IPX_NodeMessage(datalistHead)[0], 1);
    EXPECT_EQ(IPX_NodeMessage(datalistTail)[0], 2);
    EXPECT_EQ(drv_stats.delivered, 2u);
}

// A listen does not read a pipe that was found empty a moment ago, but it does once a
// send may have brought an answer or that moment has passed: what came while no listen
// was posted is lost then, as always.
TEST_F(Driver, ListenReadsThePipeAgainAfterASendOrAMoment) {
    use_fake();
    ECB ecb;
    IPXPacket pkt;
    prepare_send(&ecb, &pkt, kDevice, 4);
    for (bool send : {true, false}) {
        SCOPED_TRACE(send ? "after a send" : "after 2 ms");
        // Cleared in each pass, so that the count of one below belongs to this pass alone.
        drv_stats = DrvStats{};
        // Starts the short time in which a listen trusts that the pipe is empty. The send or the
        // pause that follows must end it.
        drv_pump();  // found empty
        if (send) EXPECT_EQ(IPXSendPacket(&ecb), 0);
        else usleep(2000);
        fake_pipe_push(&fake, fake_device_frame(FrameType::EthernetII, kStation, kDevice, Bytes(20, 1)));
        // The frame came before this listen, so the listen has to read and drop it before the
        // block is posted; otherwise the next pump would deliver it as if it were new.
        IPX_Listen(NPC_SOCKET, 1);
        EXPECT_EQ(drv_stats.no_listen, 1u);
        drv_pump();
        EXPECT_EQ(datalistHead, nullptr);
        // The next pass starts with a pump and needs no listen posted then.
        IPX_CancelListen(1);
    }
}

TEST_F(Driver, SocketOpensOnceAndClosingTakesItsListensBack) {
    use_fake();
    EXPECT_NE(IPXOpenSocket(NPC_SOCKET), 0) << "already open";
    IPX_Listen(NPC_SOCKET, 1);
    IPXCloseSocket(NPC_SOCKET);
    EXPECT_EQ(listenECB[0].InUse, 0);
    fake_pipe_push(&fake, fake_device_frame(FrameType::EthernetII, kStation, kDevice, Bytes(20, 1)));
    drv_pump();
    EXPECT_EQ(datalistHead, nullptr);
    // Counted apart from no_listen: the frame is dropped for its closed socket, before the
    // question of a posted block arises.
    EXPECT_EQ(drv_stats.socket_closed, 1u);
    EXPECT_EQ(IPXOpenSocket(NPC_SOCKET), 0);
}

TEST(DriverNoPipe, NothingThereMeansNoDriverAndNoSocket) {
    std::string dir = test_tmpdir("nopipe");
    const std::string nets[] = {"vde://" + dir + "/nohub", "qcnosuchif0"};
    for (const std::string &net : nets) {
        SCOPED_TRACE(net);
        setenv("QCSTATION_NET", net.c_str(), 1);
        char err[256];
        // The configuration itself loads without error for both names; the failure comes only when
        // chk_ipx_exist tries to open the pipe.
        ASSERT_TRUE(cfg_load(&g_cfg, err, sizeof err)) << err;
        EXPECT_EQ(chk_ipx_exist(), 0);
        EXPECT_NE(drv_last_error()[0], '\0');
        EXPECT_NE(IPXOpenSocket(NPC_SOCKET), 0);
        EXPECT_EQ(drv_fd(), -1);
        drv_pump();  // harmless without a pipe
    }
    unsetenv("QCSTATION_NET");
    test_rmtree(dir);
}

// ---- against another process on a VDE hub ----------------------------------------------

// The child owns the hub (as qcsim does) and sends `n` device replies on each command
// byte n from the parent, acknowledging once they are on their way; 0 ends it.
[[noreturn]] void hub_child(const std::string &hub, int cmd_fd, int ack_fd) {
    NetPipe p;
    char err[256];
    // The child leaves through _exit, so it does not run the exit handlers or flush the output
    // buffers it inherited from the test process. The different codes tell the parent which step
    // failed.
    if (!netpipe_open(("hub://" + hub).c_str(), &p, err, sizeof err)) _exit(2);
    char r = 'R';
    if (write(ack_fd, &r, 1) != 1) _exit(3);
    uint8_t tag = 0;
    for (;;) {
        pollfd pf[2] = {{p.fd(&p), POLLIN, 0}, {cmd_fd, POLLIN, 0}};
        if (poll(pf, 2, 20000) <= 0) _exit(4);  // the parent is gone or hung
        uint8_t buf[2048];
        // Empties the hub's side on each wakeup; frames left unread would make poll return at once
        // every time.
        while (p.recv(&p, buf, sizeof buf) >= 0) {}
        if (pf[1].revents) {
            uint8_t n;
            // A closed command pipe reads as 0 bytes and ends the loop just like the command 0.
            if (read(cmd_fd, &n, 1) != 1 || n == 0) break;
            for (int i = 0; i < n; i++) {
                // The tag runs on across commands: sends of 2, 3 and 2 carry 1 to 2, 3 to 5 and 6
                // to 7, so the parent can tell which batch a frame came from.
                Bytes f = fake_device_frame(FrameType::EthernetII, CFG_DEFAULT_NODE, kDevice, Bytes(20, ++tag));
                if (p.send(&p, f.data(), f.size()) < 0) _exit(5);
            }
            if (write(ack_fd, &r, 1) != 1) _exit(3);
        }
    }
    netpipe_close(&p);
    _exit(0);
}

bool wait_byte(int fd) {
    pollfd pf{fd, POLLIN, 0};
    char c;
    // False on a timeout of 10 s and also when the other end is closed, since read then returns 0.
    return poll(&pf, 1, 10000) == 1 && read(fd, &c, 1) == 1;
}

TEST(DriverVde, FramesAreLostWhileNoListenIsPostedAndQueuedWhileOneIs) {
    std::string dir = test_tmpdir("drvhub");
    int cmd[2], ack[2];
    ASSERT_EQ(pipe(cmd), 0);
    ASSERT_EQ(pipe(ack), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(cmd[1]);
        close(ack[0]);
        hub_child(dir + "/hub", cmd[0], ack[1]);
    }
    close(cmd[0]);
    // With the parent's copy of the write end closed, a child that dies gives end of file on
    // ack[0] at once rather than a full wait.
    close(ack[1]);
    auto child_sends = [&](uint8_t n) { return write(cmd[1], &n, 1) == 1 && wait_byte(ack[0]); };

    bool hub_up = wait_byte(ack[0]);
    EXPECT_TRUE(hub_up);
    if (hub_up) {
        setenv("QCSTATION_NET", ("vde://" + dir + "/hub").c_str(), 1);
        // The child addresses its frames to CFG_DEFAULT_NODE, so no other node may be configured
        // here.
        unsetenv("QCSTATION_NODE");
        char err[256];
        ASSERT_TRUE(cfg_load(&g_cfg, err, sizeof err)) << err;
        EXPECT_EQ(chk_ipx_exist(), 1) << drv_last_error();
        EXPECT_EQ(IPXOpenSocket(NPC_SOCKET), 0);
        EXPECT_GE(drv_fd(), 0);

        EXPECT_TRUE(child_sends(2));  // nothing posted: lost
        IPX_Listen(NPC_SOCKET, 1);
        EXPECT_TRUE(child_sends(3));  // posted: queued
        // No pump has run since the three frames were sent; the cancel has to deliver them before
        // it takes the block back.
        IPX_CancelListen(1);
        EXPECT_TRUE(child_sends(2));  // cancelled: lost
        drv_pump();

        int n = 0;
        // Starts at 3 because tags 1 and 2 went out before the listen; the loop ends when the list
        // is empty.
        for (uint8_t want = 3; datalistHead; want++, n++) {
            EXPECT_EQ(IPX_NodeMessage(datalistHead)[0], want);
            EXPECT_EQ(0, memcmp(datalistHead->immedAddress, kDevice, 6));
            IPX_RemoveDataHead();
        }
        EXPECT_EQ(n, 3);
        // Two frames before the listen and two after the cancel.
        EXPECT_EQ(drv_stats.no_listen, 4u);
        EXPECT_EQ(drv_stats.delivered, 3u);
    }
    // Sent even when the hub did not come up, so that waitpid below does not wait on a child still
    // in its loop.
    uint8_t quit = 0;
    EXPECT_EQ(write(cmd[1], &quit, 1), 1);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    drv_shutdown();
    close(cmd[1]);
    close(ack[0]);
    unsetenv("QCSTATION_NET");
    test_rmtree(dir);
}

}  // namespace
