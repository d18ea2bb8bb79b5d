// The raw packet socket pipe on a real (virtual) wire: a veth pair between two network
// namespaces made for the test. The station's packets must decode as IPX in tshark on
// the far side, and frames of all four types sent from there must reach the queue.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "ipxapic/ipxapic.h"
#include "netpipe/config.h"
#include "ipxdrv/ipxdrv.h"
#include "netpipe/netpipe.h"
#include "tests/support/fake_pipe.h"
#include "tests/support/testenv.h"

namespace {

// Returns the raw status of system(), which is 0 when the command ran and exited with 0; callers
// compare with 0 and learn nothing more.
int sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

// Collects the command's standard output. A command that cannot start gives an empty string and
// the exit status is dropped, so the caller has to judge the text itself.
std::string sh_out(const std::string &cmd) {
    std::string out;
    FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// Six pairs of digits and five colons are 17 characters, so 18 bytes hold the text and its
// terminator.
std::string mac_text(const uint8_t m[6]) {
    char s[18];
    snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return s;
}

// Namespaces of test processes that died before their clean-up (a crash) go first.
void remove_stale_namespaces() {
    DIR *d = opendir("/run/netns");
    if (!d) return;
    while (dirent *e = readdir(d)) {
        int pid;
        char side;
        // Both fields must convert: "qcwA1234" gives side A and pid 1234. Signal 0 only asks
        // whether the process exists, so the namespaces of a test still running are kept.
        if (sscanf(e->d_name, "qcw%c%d", &side, &pid) == 2 && kill(pid, 0) != 0)
            sh(std::string("ip netns del ") + e->d_name);
    }
    closedir(d);
}

// Runs fn with the calling thread in the named network namespace; back in ours after.
template <typename Fn>
bool in_netns(const std::string &ns, Fn fn) {
    // The handle on our own namespace is taken before the switch, as it is the way back. A socket
    // that fn opens stays in the namespace it was opened in, so it can be used after the return.
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (ok) {
        fn();
        // A failed return also gives false, since the thread would then go on in the wrong
        // namespace.
        ok = setns(self, CLONE_NEWNET) == 0;
    }
    if (self >= 0) close(self);
    if (target >= 0) close(target);
    return ok;
}

struct WireCase {
    FrameType type;
    const char *protocols;  // tshark's frame.protocols up to the IPX layer
    const char *dsap;       // llc.dsap, empty without LLC
};
void PrintTo(const WireCase &w, std::ostream *os) { *os << cfg_frame_name(w.type); }
const WireCase kWire[] = {
    {FrameType::EthernetII, "eth:ethertype:ipx", ""},
    {FrameType::Ieee8023, "eth:ipx", ""},
    {FrameType::Ieee8022, "eth:llc:ipx", "0xe0"},
    {FrameType::Snap, "eth:llc:ipx", "0xaa"},
};

// The station runs in this process with its interface in nsA, while the far end is a raw socket in
// nsB. Each test runs once per entry of kWire, which sets the station's own frame type.
struct Wire : ::testing::TestWithParam<WireCase> {
    std::string nsA, nsB, vA, vB, dir;
    NetPipe far{};  // the other side's raw socket, in nsB
    pid_t capture = -1;

    void SetUp() override {
        // A skip or a failed assertion here leaves out the test body, but TearDown still runs and
        // must cope with a half-built fixture.
        if (geteuid() != 0) GTEST_SKIP() << "the wire test needs root (network namespaces, raw sockets)";
        ASSERT_EQ(sh("command -v tshark && command -v ip"), 0) << "tshark and ip are needed (scripts/install-deps.sh)";
        remove_stale_namespaces();
        // The pid keeps the names of parallel runs apart, and with the short prefixes they stay
        // below the 15 characters Linux allows an interface name.
        const std::string id = std::to_string(getpid());
        nsA = "qcwA" + id;
        nsB = "qcwB" + id;
        vA = "qwa" + id;
        vB = "qwb" + id;
        dir = test_tmpdir("wire");
        ASSERT_EQ(sh("ip netns add " + nsA), 0);
        ASSERT_EQ(sh("ip netns add " + nsB), 0);
        ASSERT_EQ(sh("ip link add " + vA + " type veth peer name " + vB), 0);
        ASSERT_EQ(sh("ip link set " + vA + " netns " + nsA), 0);
        ASSERT_EQ(sh("ip link set " + vB + " netns " + nsB), 0);
        ASSERT_EQ(sh("ip -n " + nsA + " link set " + vA + " up"), 0);
        ASSERT_EQ(sh("ip -n " + nsB + " link set " + vB + " up"), 0);

        memset(&g_cfg, 0, sizeof g_cfg);
        snprintf(g_cfg.net, sizeof g_cfg.net, "%s", vA.c_str());
        g_cfg.frame = GetParam().type;
        const uint8_t net[4] = {0x00, 0x00, 0x0A, 0x01};
        memcpy(g_cfg.network, net, 4);
        int16_t present = 0, opened = -1;
        // vA exists only inside nsA, so the driver has to start there. The results are carried out
        // by reference and asserted once the thread is back.
        ASSERT_TRUE(in_netns(nsA, [&] {
            present = chk_ipx_exist();
            opened = IPXOpenSocket(NPC_SOCKET);
        }));
        ASSERT_EQ(present, 1) << drv_last_error();
        ASSERT_EQ(opened, 0);
        bool far_open = false;
        char err[256] = "";
        ASSERT_TRUE(in_netns(nsB, [&] { far_open = netpipe_open(vB.c_str(), &far, err, sizeof err); }));
        ASSERT_TRUE(far_open) << err;
    }

    void TearDown() override {
        // The guard matters: kill with pid -1 would signal every process it may reach.
        if (capture > 0) {
            kill(capture, SIGKILL);
            waitpid(capture, nullptr, 0);
        }
        while (datalistHead) IPX_RemoveDataHead();
        drv_shutdown();
        netpipe_close(&far);
        if (!nsA.empty()) {
            sh("ip netns del " + nsA);
            sh("ip netns del " + nsB);
            sh("ip link del " + vA);  // only there when the move into nsA failed
        }
        test_rmtree(dir);
    }
};

TEST_P(Wire, StationPacketDecodesAsIpxOnTheFarSide) {
    const std::string cap = dir + "/cap.pcapng";
    capture = fork();
    ASSERT_GE(capture, 0);
    if (capture == 0) {
        int nul = open("/dev/null", O_RDWR);
        dup2(nul, 0);
        dup2(nul, 1);
        dup2(nul, 2);
        // The capture ends by itself after one IPX frame or after 20 seconds.
        execlp("ip", "ip", "netns", "exec", nsB.c_str(), "tshark", "-Q", "-i", vB.c_str(), "-f", "ipx", "-c", "1", "-a",
               "duration:20", "-w", cap.c_str(), (char *)nullptr);
        // Reached only if exec fails; _exit keeps the child from running on as a second copy of
        // the test.
        _exit(127);
    }
    // tshark takes a moment to start: the request goes out again until it has one.
    SetNetworkNode(BROADCAST_NETWORK, BROADCAST_NODE);
    // Longer than tshark's own 20 seconds, so a capture without a frame can still end by itself.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    int status = -1;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < give_up) {
        IPX_PrepareECB(NPC_SOCKET, BROADCAST_NODE, 20);
        for (int i = 0; i < 20; i++) sendData.data[i] = (BYTE)(0x30 + i);
        EXPECT_EQ(IPXSendPacket(&sendECB), 0);
        usleep(100 * 1000);
        // WNOHANG gives 0 while tshark runs and its pid once it has ended, which also reaps it.
        // The pid is then forgotten so that TearDown does not signal it.
        done = waitpid(capture, &status, WNOHANG) == capture;
    }
    ASSERT_TRUE(done) << "tshark caught no IPX frame";
    capture = -1;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tshark status " << status;

    BYTE me[10];
    IPXGetInternetworkAddress(me);
    const std::string fields = sh_out("tshark -Q -r " + cap +
                                      " -T fields -E separator=, -e frame.protocols -e llc.dsap -e llc.type"
                                      " -e eth.src -e ipx.len -e ipx.packet_type -e ipx.src.socket"
                                      " -e ipx.dst.socket -e ipx.src.node -e ipx.src.net -e ipx.dst.node");
    const WireCase &w = GetParam();
    std::string protocols = fields.substr(0, fields.find(','));
    // The added colon makes the match end at a whole layer name.
    EXPECT_EQ(protocols.rfind(std::string(w.protocols) + ":", 0), 0u) << fields;
    const std::string rest = fields.substr(fields.find(',') + 1);
    // The node address starts at me + 4, after four bytes of network number, and is expected both
    // as Ethernet source and as IPX source node. Length 50 is the 30-byte IPX header plus 20 data
    // bytes. Fields a frame type lacks stay empty: 802.2 starts "0xe0,,".
    const std::string want = std::string(w.dsap) + "," + (w.type == FrameType::Snap ? "0x8137" : "") + "," +
                             mac_text(me + 4) + ",50,0x04,0x9890,0x9098," + mac_text(me + 4) +
                             ",0x00000a01,ff:ff:ff:ff:ff:ff\n";
    EXPECT_EQ(rest, want);
}

TEST_P(Wire, FramesOfEveryTypeFromTheFarSideReachTheQueue) {
    BYTE me[10];
    IPXGetInternetworkAddress(me);
    IPX_Listen(NPC_SOCKET, 1);
    for (const WireCase &w : kWire) {
        // The fill byte is 0x41 plus the type's value, so each packet in the queue shows which
        // frame it came in.
        Bytes f = fake_device_frame(w.type, me + 4, far.mac, Bytes(20, (uint8_t)(0x41 + (int)w.type)));
        ASSERT_GT(far.send(&far, f.data(), f.size()), 0);
    }
    int queued = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queued < 4 && std::chrono::steady_clock::now() < give_up) {
        pollfd pf{drv_fd(), POLLIN, 0};
        poll(&pf, 1, 100);
        drv_pump();
        // The whole list is counted afresh each round, as one pump may add several packets or
        // none.
        queued = 0;
        for (_InDataList *n = datalistHead; n; n = n->next) queued++;
    }
    IPX_CancelListen(1);
    ASSERT_EQ(queued, 4);
    // Packets are expected in the order they were sent, so the head is compared with each case in
    // turn and then removed.
    for (const WireCase &w : kWire) {
        SCOPED_TRACE(cfg_frame_name(w.type));
        ASSERT_NE(datalistHead, nullptr);
        EXPECT_EQ(0, memcmp(datalistHead->immedAddress, far.mac, 6));
        EXPECT_EQ(be16(&datalistHead->ipxdata.IpxHeader.Length), 50);
        EXPECT_EQ(IPX_NodeMessage(datalistHead)[0], 0x41 + (int)w.type);
        EXPECT_EQ(IPX_NodeMessage(datalistHead)[19], 0x41 + (int)w.type);
        EXPECT_EQ(IPX_NodeMessage(datalistHead)[20], 0) << "padding is no packet";
        IPX_RemoveDataHead();
    }
}

// GoogleTest allows only letters and digits in these names, so dots and underscores become x.
INSTANTIATE_TEST_SUITE_P(FrameTypes, Wire, ::testing::ValuesIn(kWire), [](const auto &info) {
    std::string n = cfg_frame_name(info.param.type);
    for (char &c : n)
        if (c == '.' || c == '_') c = 'x';
    return n;
});

}  // namespace
