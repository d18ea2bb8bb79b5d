// Benchmark of a network row's ping: Ping_device through the station code, the status
// screen's counts updated after each one as the device test does, beside a bare asker that
// sends the same frames; both against the bare answerer of bench_baseline on a hub of its own.
//   bench_ping [--bare] [--pings N] [--answerer-cpu N] [--out FILE]
// Run in a terminal (scripts/bench.sh runs it in tmux), the station side draws there. The
// answerer runs where the asker does unless --answerer-cpu puts it on a core of its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_util.h"
#include "bench/cpu_time.h"
#include "console/console.h"
#include "ipxapic/ipxapic.h"
#include "netpipe/ethframe.h"
#include "netpipe/netpipe.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "settings/settings.h"

namespace {

const BYTE kUnit[6] = {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};     // the bare answerer's node
const BYTE kStation[6] = {0x02, 0x51, 0x43, 0x00, 0x00, 0x01};  // QCSTATION_NODE's default

struct BpResult {
    double seconds;
    long long own_cpu_ns, peer_cpu_ns;
    int answered;
};

// strace -o marks: the system calls between these two are the pings' own.
void bp_mark(const char *what) {
    std::string path = std::string("/bench-ping-") + what;
    if (access(path.c_str(), F_OK) == 0) std::fprintf(stderr, "bench_ping: %s exists\n", path.c_str());
}

// Times `pings` calls of ping() (true: answered), with the CPU time of both sides.
template <typename PingFn>
void bp_time(int pings, pid_t peer, BpResult *out, PingFn ping) {
    long long c0 = bench_cpu_ns(getpid()), p0 = bench_cpu_ns(peer);
    bp_mark("begin");
    double t0 = bench_now_s();
    int answered = 0;
    for (int i = 0; i < pings; ++i) answered += ping() ? 1 : 0;
    out->seconds = bench_now_s() - t0;
    bp_mark("end");
    out->own_cpu_ns = bench_cpu_ns(getpid()) - c0;
    out->peer_cpu_ns = bench_cpu_ns(peer) - p0;
    out->answered = answered;
}

// The station: the table of the status screen, then the pings with their counts on the
// first network row, as devtest_net_row shows them.
bool bp_station(int pings, pid_t peer, BpResult *out) {
    plat_init();
    if (IPXOpenSocket(NPC_SOCKET) != 0) return false;
    IPXGetInternetworkAddress(interNetwork);
    TEST_Ethernet = 1;
    show_test_stat();
    constexpr int16_t kRow = 8;
    Set_state(kRow, 68, STATE_TESTING);
    // Until the answerer is up, a ping goes unanswered; the first answered one warms up.
    for (int i = 0; i < 3000 && Ping_device(kUnit) == 0; ++i) {}
    uint32_t snd = 0, rcv = 0, err = 0;
    bp_time(pings, peer, out, [&] {
        ++snd;
        bool ok = Ping_device(kUnit) != 0;
        if (ok) ++rcv;
        else ++err;
        show_number(kRow, snd, rcv, err);
        return ok;
    });
    Set_state(kRow, 68, err == 0 ? STATE_OK : STATE_FAILURE);
    vid_flush();
    IPXCloseSocket(NPC_SOCKET);
    return true;
}

// The station's ping request as it leaves the driver, built by hand: IPX header to the
// unit's device socket from the station's socket, the management header with the codes.
size_t bp_ping_frame(uint16_t seq, uint8_t *frame, size_t cap) {
    uint8_t ipx[IPX_HEADER_LEN + NPC_HEADER_LEN] = {};
    ipx[0] = ipx[1] = 0xFF;
    put_be16(ipx + 2, (WORD)sizeof ipx);
    ipx[5] = 4;
    std::memcpy(ipx + 10, kUnit, 6);
    std::memcpy(ipx + 16, NPC_DEVICE_SOCKET, 2);
    std::memcpy(ipx + 22, kStation, 6);
    put_le16(ipx + 28, NPC_SOCKET);
    uint8_t *h = ipx + IPX_HEADER_LEN;
    put_le16(h + offsetof(NpcHeader, CheckSum), 0xFFFF);
    put_be16(h + offsetof(NpcHeader, SequenceNumber), seq);
    put_be16(h + offsetof(NpcHeader, Function), FUNC_NOCONN);
    put_be16(h + offsetof(NpcHeader, SubFunction), SUB_PING);
    return eth_build(FrameType::EthernetII, kUnit, kStation, ipx, sizeof ipx, frame, cap);
}

// One ping and its reply, in the fewest system calls: send, poll, read. False after a
// second without a ping reply.
bool bp_bare_ping(NetPipe *p, uint16_t seq) {
    uint8_t frame[ETH_MAX_FRAME], rx[2048];
    size_t len = bp_ping_frame(seq, frame, sizeof frame);
    if (p->send(p, frame, len) < 0) return false;
    for (;;) {
        pollfd pfd{p->fd(p), POLLIN, 0};
        if (poll(&pfd, 1, 1000) <= 0) return false;
        ssize_t n = netpipe_recv_ready(p, rx, sizeof rx);
        EthView v;
        if (n >= 14 && eth_parse(rx, (size_t)n, &v) && v.ipx_len >= IPX_HEADER_LEN + NPC_HEADER_LEN &&
            be16(v.ipx + IPX_HEADER_LEN + offsetof(NpcHeader, Function)) == FUNC_NOCONN &&
            be16(v.ipx + IPX_HEADER_LEN + offsetof(NpcHeader, SubFunction)) == SUB_PING)
            return true;
    }
}

bool bp_bare(const std::string &hub, int pings, pid_t peer, BpResult *out) {
    NetPipe p;
    char err[256];
    bool open = false;
    for (int i = 0; i < 500 && !(open = netpipe_open(("vde://" + hub).c_str(), &p, err, sizeof err)); ++i)
        usleep(10000);
    if (!open) {
        std::fprintf(stderr, "bench_ping: %s: %s\n", hub.c_str(), err);
        return false;
    }
    uint16_t seq = 0;
    for (int i = 0; i < 3000 && !bp_bare_ping(&p, seq++); ++i) {}
    bp_time(pings, peer, out, [&] { return bp_bare_ping(&p, seq++); });
    netpipe_close(&p);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bool bare = false;
    int pings = 1000, answerer_cpu = -1;
    const char *out_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--bare")) bare = true;
        else if (!std::strcmp(argv[i], "--pings") && i + 1 < argc) pings = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) out_path = argv[++i];
        else if (!std::strcmp(argv[i], "--answerer-cpu") && i + 1 < argc) answerer_cpu = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench_ping [--bare] [--pings N] [--answerer-cpu N] [--out FILE]\n");
            return 2;
        }
    }
    if (pings < 1) pings = 1;
    char tmpl[] = "/tmp/qcping-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl, hub = dir + "/hub";
    std::string self = argv[0], answerer = self.substr(0, self.rfind('/') + 1) + "bench_baseline";
    pid_t peer = fork();
    if (peer == 0) {
        if (answerer_cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(answerer_cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        execl(answerer.c_str(), answerer.c_str(), "--answer", hub.c_str(), (char *)nullptr);
        _exit(127);
    }
    setenv("QCSTATION_NET", ("vde://" + hub).c_str(), 1);
    unsetenv("QCSTATION_NODE");
    unsetenv("QCSTATION_FRAME");
    unsetenv("QCSTATION_NETWORK");
    setenv("QCSTATION_CLOCK_RATE", "1", 1);
    for (double end = bench_now_s() + 20; access(hub.c_str(), F_OK) != 0 && bench_now_s() < end;) usleep(10000);
    usleep(100000);

    BpResult r{};
    bool ok = bare ? bp_bare(hub, pings, peer, &r) : bp_station(pings, peer, &r);
    kill(peer, SIGTERM);
    int st;
    waitpid(peer, &st, 0);
    bench_run({"rm", "-rf", dir});
    if (!ok || r.answered != pings) {
        std::fprintf(stderr, "bench_ping: %d of %d pings answered\n", r.answered, pings);
        if (!bare) plat_exit(1);
        return 1;
    }
    FILE *f = out_path ? std::fopen(out_path, "w") : stdout;
    if (!f) return 1;
    std::fprintf(f, "RESULT %s_us=%.3f\nCPU own_us=%.3f answerer_us=%.3f\n", bare ? "bare" : "station",
                 r.seconds * 1e6 / pings, (double)r.own_cpu_ns / (pings * 1e3), (double)r.peer_cpu_ns / (pings * 1e3));
    if (f != stdout) std::fclose(f);
    if (!bare) plat_exit(0);
    return 0;
}
