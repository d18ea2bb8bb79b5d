// Baseline for the transfer benchmark: two bare processes on a VDE hub exchange 512
// requests and acknowledgements of the sizes the firmware transfer uses (a 1052-byte
// block request, a 22-byte acknowledgement, both in IPX over Ethernet II), nothing else.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/cpu_time.h"
#include "ipxapic/ipxapic.h"
#include "netpipe/ethframe.h"
#include "netpipe/netpipe.h"

namespace {

constexpr int kBlocks = 512;
const uint8_t kAsker[6] = {0x02, 0x51, 0x43, 0x00, 0x00, 0x01};
const uint8_t kAnswerer[6] = {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool open_pipe(const std::string &locator, NetPipe *p) {
    char err[256];
    for (int i = 0; i < 500; ++i) {
        if (netpipe_open(locator.c_str(), p, err, sizeof err)) return true;
        usleep(10000);
    }
    std::fprintf(stderr, "bench_baseline: %s: %s\n", locator.c_str(), err);
    return false;
}

// Waits for the next IPX frame; false after a second without one.
bool next_frame(NetPipe *p, uint8_t *buf, size_t cap, EthView *v) {
    for (;;) {
        ssize_t n;
        while ((n = p->recv(p, buf, cap)) >= 0)
            if (n >= 14 && eth_parse(buf, (size_t)n, v)) return true;
        pollfd pfd{p->fd(p), POLLIN, 0};
        if (poll(&pfd, 1, 1000) <= 0) return false;
    }
}

void ipx_header(uint8_t *ipx, size_t len, const uint8_t *dst) {
    std::memset(ipx, 0, 30);
    ipx[0] = ipx[1] = 0xFF;
    put_be16(ipx + 2, (WORD)len);
    ipx[5] = 4;
    std::memcpy(ipx + 10, dst, 6);
    ipx[16] = 0x90;
    ipx[17] = 0x98;
    ipx[28] = 0x90;
    ipx[29] = 0x98;
}

// Answers every block request with its acknowledgement until nothing comes for a second.
int answer(const std::string &hub) {
    NetPipe p;
    if (!open_pipe("hub://" + hub, &p)) return 1;
    uint8_t rx[ETH_MAX_FRAME + 64], ipx[30 + sizeof(DownloadReply)], frame[ETH_MAX_FRAME];
    EthView v;
    bool started = false;
    for (int idle = 0; idle < 30;) {
        if (!next_frame(&p, rx, sizeof rx, &v)) {
            if (started) break;
            ++idle;
            continue;
        }
        if (v.ipx_len < 30 + sizeof(NpcHeader)) continue;
        started = true;
        ipx_header(ipx, sizeof ipx, v.src);
        std::memcpy(ipx + 6, v.ipx + 18, 12);  // back to the asker's network, node and socket
        std::memset(ipx + 30, 0, sizeof(DownloadReply));
        std::memcpy(ipx + 30, v.ipx + 30, sizeof(NpcHeader));
        // Enough of a unit for the station's own transfer too: connections are
        // accepted, every command succeeds, blocks are acknowledged by number.
        uint8_t *h = ipx + 30;
        if (be16(h + offsetof(NpcHeader, Function)) == FUNC_NOCONN &&
            be16(h + offsetof(NpcHeader, SubFunction)) == SUB_CONNECT)
            put_le16(h + offsetof(NpcHeader, ConnectionID), 0x0101);
        if (v.ipx_len >= 30 + sizeof(DownloadBlockRequest))
            std::memcpy(h + offsetof(DownloadReply, DLoadBlockNum),
                        v.ipx + 30 + offsetof(DownloadBlockRequest, DLoadBlockNum), 2);
        size_t n = eth_build(FrameType::EthernetII, v.src, kAnswerer, ipx, sizeof ipx, frame, sizeof frame);
        p.send(&p, frame, n);
    }
    netpipe_close(&p);
    return 0;
}

// Sends the 512 requests one after the other, each after the previous acknowledgement.
// Returns the seconds taken, < 0 on failure.
double ask(const std::string &hub, pid_t answerer, double *cpu_us) {
    NetPipe p;
    if (!open_pipe("vde://" + hub, &p)) return -1;
    uint8_t ipx[30 + sizeof(DownloadBlockRequest)], frame[ETH_MAX_FRAME], rx[ETH_MAX_FRAME + 64];
    static uint8_t image[kBlocks * 1024];
    for (size_t i = 0; i < sizeof image; ++i) image[i] = (uint8_t)(i * 131);
    EthView v;
    double t0 = 0;
    long long c0 = 0, a0 = 0;
    for (int b = -1; b < kBlocks; ++b) {  // block -1: a first exchange that waits for the answerer
        if (b == 0) {
            c0 = bench_cpu_ns(getpid());
            a0 = bench_cpu_ns(answerer);
            t0 = now_s();
        }
        int n = b < 0 ? 0 : b;
        ipx_header(ipx, sizeof ipx, kAnswerer);
        std::memset(ipx + 30, 0, sizeof(DownloadBlockRequest));
        put_le16(ipx + 30 + offsetof(DownloadBlockRequest, DLoadBlockNum), (WORD)n);
        put_le16(ipx + 30 + offsetof(DownloadBlockRequest, DLoadBlockLen), 1024);
        std::memcpy(ipx + 30 + offsetof(DownloadBlockRequest, DLoadBlockData), image + n * 1024, 1024);
        size_t len = eth_build(FrameType::EthernetII, kAnswerer, kAsker, ipx, sizeof ipx, frame, sizeof frame);
        for (;;) {
            p.send(&p, frame, len);
            bool got = false;
            while (next_frame(&p, rx, sizeof rx, &v)) {
                if (v.ipx_len >= 30 + sizeof(DownloadReply) &&
                    le16(v.ipx + 30 + offsetof(DownloadReply, DLoadBlockNum)) == (WORD)n) {
                    got = true;
                    break;
                }
            }
            if (got) break;
            if (b >= 0) {
                netpipe_close(&p);
                return -1;
            }
        }
    }
    double t = now_s() - t0;
    cpu_us[0] = (double)(bench_cpu_ns(getpid()) - c0) / (kBlocks * 1e3);
    cpu_us[1] = (double)(bench_cpu_ns(answerer) - a0) / (kBlocks * 1e3);
    netpipe_close(&p);
    return t;
}

}  // namespace

int main(int argc, char **argv) {
    // --answer DIR: only the answering side, on a hub it creates at DIR (the transfer
    // benchmark puts the station against it to tell the station's cost from qcsim's).
    if (argc > 2 && !std::strcmp(argv[1], "--answer")) return answer(argv[2]);
    int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    if (runs < 1) runs = 1;
    std::vector<double> times, asker_cpu, answerer_cpu;
    for (int r = 0; r < runs + 1; ++r) {
        char tmpl[] = "/tmp/qcbase-XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        std::string hub = std::string(tmpl) + "/hub";
        pid_t pid = fork();
        if (pid == 0) _exit(answer(hub));
        double cpu[2] = {0, 0};
        double t = ask(hub, pid, cpu);
        int st;
        waitpid(pid, &st, 0);
        std::string rm = std::string("rm -rf ") + tmpl;
        if (std::system(rm.c_str()) != 0) {}
        if (t < 0) {
            std::fprintf(stderr, "bench_baseline: the exchange failed\n");
            return 1;
        }
        if (r > 0) {  // the first run warms up
            times.push_back(t);
            asker_cpu.push_back(cpu[0]);
            answerer_cpu.push_back(cpu[1]);
        }
    }
    std::sort(times.begin(), times.end());
    std::sort(asker_cpu.begin(), asker_cpu.end());
    std::sort(answerer_cpu.begin(), answerer_cpu.end());
    double med = times[times.size() / 2];
    std::printf("baseline: 512 round trips between two bare processes, median of %d: %.2f ms (%.1f us each)\n", runs,
                med * 1e3, med * 1e6 / kBlocks);
    std::printf("RESULT baseline_ms=%.3f\n", med * 1e3);
    std::printf("CPU asker_us=%.2f answerer_us=%.2f\n", asker_cpu[asker_cpu.size() / 2],
                answerer_cpu[answerer_cpu.size() / 2]);
    return 0;
}
