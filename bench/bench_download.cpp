// Benchmark of the firmware transfer: the in-process station sends the whole image to a
// unit of qcsim over a VDE hub. With --loss it measures instead how many transfers
// complete when frames are lost in both directions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_util.h"
#include "bench/cpu_time.h"
#include "firmware/transfer.h"
#include "ipxapic/ipxapic.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "station/station.h"

namespace {

const BYTE kUnit[6] = {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};

// qcsim as built beside this benchmark, or another build of it (--sim PATH) to compare.
const char *sim_bin = QCSIM_BIN;

struct Sim {
    std::string dir, log;
    pid_t pid = -1;
    int ctl = -1;
};

// Starts qcsim with one unit on a hub in `dir`, at the given clock rate and loss.
bool sim_up(Sim *s, const std::string &dir, double rate, double loss, unsigned seed) {
    s->dir = dir;
    s->log = dir + "/sim.log";
    char scenario[256];
    std::snprintf(scenario, sizeof scenario,
                  "seed = %u\n[tester]\nports = P\n[unit]\nmac = 02A0B1C2D3E4\nreboot = 0\nloss = %g\n", seed, loss);
    FILE *f = std::fopen((dir + "/scenario.ini").c_str(), "w");
    if (!f) return false;
    std::fputs(scenario, f);
    std::fclose(f);
    char rate_text[32];
    std::snprintf(rate_text, sizeof rate_text, "%g", rate);
    int in[2];
    if (pipe(in) != 0) return false;
    s->pid = fork();
    if (s->pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        int out = open("/dev/null", O_WRONLY);
        if (out >= 0) dup2(out, 1);
        setenv("QCSTATION_CLOCK_RATE", rate_text, 1);
        std::string hub = "hub://" + dir + "/hub", sc = dir + "/scenario.ini";
        execl(sim_bin, sim_bin, "--net", hub.c_str(), "--scenario", sc.c_str(), "--log", s->log.c_str(),
              "--exit-on-eof", (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    s->ctl = in[1];
    setenv("QCSTATION_NET", ("vde://" + dir + "/hub").c_str(), 1);
    setenv("QCSTATION_CLOCK_RATE", rate_text, 1);
    for (double end = bench_now_s() + 20; bench_now_s() < end; usleep(10000))
        if (bench_read_file(s->log).find("EVENT ready") != std::string::npos) return true;
    return false;
}

void sim_down(Sim *s) {
    if (s->ctl >= 0) close(s->ctl);
    if (s->pid > 0) {
        kill(s->pid, SIGTERM);
        int st;
        waitpid(s->pid, &st, 0);
    }
    s->ctl = -1;
    s->pid = -1;
}

void request_send(const BYTE *node, const void *) { IPX_DownloadRequest(NPC_SOCKET, node, seqno, connID); }

pid_t peer_pid = -1;                    // qcsim or the bare answerer
long long station_cpu_ns, peer_cpu_ns;  // run during the last transfer's blocks

// One transfer split like DoDownloadFirmware, so the 512 block round trips can be timed
// apart from the connection's fixed pauses. Returns the transfer's result.
int16_t timed_transfer(double *blocks_s, double *whole_s) {
    double t0 = bench_now_s();
    seqno = 0;
    int16_t r = ConnectServer(kUnit);
    if (r != 0) return r;
    r = proto_command(kUnit, SUB_DLREQUEST, request_send, nullptr);
    if (r == 0) {
        IPX_RemoveDataHead();
        long long c0 = bench_cpu_ns(getpid()), p0 = bench_cpu_ns(peer_pid);
        double t1 = bench_now_s();
        r = DownloadDataToServer(kUnit);
        *blocks_s = bench_now_s() - t1;
        station_cpu_ns = bench_cpu_ns(getpid()) - c0;
        peer_cpu_ns = bench_cpu_ns(peer_pid) - p0;
    }
    proto_flush();
    DisconnectServer(kUnit);
    *whole_s = bench_now_s() - t0;
    return r;
}

bool station_up(const std::string &dir, double rate) {
    plat_init_headless(rate);
    if (IPXOpenSocket(NPC_SOCKET) != 0) return false;
    IPXGetInternetworkAddress(interNetwork);
    std::string image = dir + "/fw.bin";
    if (!bench_run({sim_bin, "fwimage", image})) return false;
    return fw_open_image(image.c_str());
}

// The bare answerer of bench_baseline in place of qcsim, on a hub at `dir`/hub.
bool bare_up(Sim *s, const std::string &dir, const std::string &self) {
    std::string exe = self.substr(0, self.rfind('/') + 1) + "bench_baseline", hub = dir + "/hub";
    s->dir = dir;
    s->pid = fork();
    if (s->pid == 0) {
        execl(exe.c_str(), exe.c_str(), "--answer", hub.c_str(), (char *)nullptr);
        _exit(127);
    }
    setenv("QCSTATION_NET", ("vde://" + hub).c_str(), 1);
    setenv("QCSTATION_CLOCK_RATE", "1", 1);
    for (double end = bench_now_s() + 20; bench_now_s() < end; usleep(10000))
        if (access((hub + "/ctl").c_str(), F_OK) == 0 || access(hub.c_str(), F_OK) == 0) {
            usleep(100000);
            return true;
        }
    return false;
}

int timing(const std::string &dir, int runs, const std::string &bare_self) {
    Sim sim;
    bool up = bare_self.empty() ? sim_up(&sim, dir, 1, 0, 1) : bare_up(&sim, dir, bare_self);
    if (!up || !station_up(dir, 1)) {
        std::fprintf(stderr, "bench_download: cannot start qcsim or the station\n");
        sim_down(&sim);
        return 1;
    }
    peer_pid = sim.pid;
    std::vector<double> blocks, whole, own_cpu, peer_cpu;
    for (int i = 0; i < runs + 1; ++i) {
        double b = 0, w = 0;
        int16_t r = timed_transfer(&b, &w);
        if (r != 0) {
            std::fprintf(stderr, "bench_download: transfer %d failed with %d\n", i, r);
            sim_down(&sim);
            return 1;
        }
        if (i > 0) {  // the first run warms caches and the hub
            blocks.push_back(b);
            whole.push_back(w);
            own_cpu.push_back(station_cpu_ns / 512e3);
            peer_cpu.push_back(peer_cpu_ns / 512e3);
        }
    }
    sim_down(&sim);
    std::sort(blocks.begin(), blocks.end());
    std::sort(whole.begin(), whole.end());
    std::sort(own_cpu.begin(), own_cpu.end());
    std::sort(peer_cpu.begin(), peer_cpu.end());
    std::printf(
        "station: 512 blocks to %s, median of %d: %.2f ms (%.1f us per block); "
        "whole transfer with connection %.2f ms\n",
        bare_self.empty() ? "qcsim" : "the bare answerer", runs, blocks[blocks.size() / 2] * 1e3,
        blocks[blocks.size() / 2] * 1e6 / 512, whole[whole.size() / 2] * 1e3);
    std::printf("RESULT %s=%.3f\n", bare_self.empty() ? "station_ms" : "station_bare_ms",
                blocks[blocks.size() / 2] * 1e3);
    std::printf("CPU station_us=%.2f %s_us=%.2f\n", own_cpu[own_cpu.size() / 2],
                bare_self.empty() ? "qcsim" : "answerer", peer_cpu[peer_cpu.size() / 2]);
    return 0;
}

// Share of complete transfers at each loss rate. Each rate runs in a child process of
// its own, with its own qcsim and hub and a fresh station.
int loss_level(const std::string &dir, int runs, double rate, double loss) {
    Sim sim;
    if (!sim_up(&sim, dir, rate, loss, 7u + (unsigned)(loss * 1000)) || !station_up(dir, rate)) {
        std::fprintf(stderr, "bench_download: cannot start qcsim or the station\n");
        sim_down(&sim);
        return 1;
    }
    int ok = 0, last = 0;
    for (int i = 0; i < runs; ++i) {
        double b = 0, w = 0;
        blockno = 0;
        if (timed_transfer(&b, &w) == 0) ++ok;
        else if (blockno == 511) ++last;  // the unit had the whole image
    }
    sim_down(&sim);
    std::printf("%8.0f %% | %8d of %-4d | %5.1f %% | %d\n", loss * 100, ok, runs, 100.0 * ok / runs, last);
    std::fflush(stdout);
    return 0;
}

int loss_table(const std::string &dir, int runs, double rate) {
    // "failed at 511": the last acknowledgement was lost and the unit, which had the
    // whole image, was already restarting when the block came again.
    std::printf("frame loss | complete transfers | share   | of the failures, at block 511\n");
    std::fflush(stdout);
    for (double loss : {0.01, 0.02, 0.05}) {
        std::string sub = dir + "/loss" + std::to_string((int)(loss * 100));
        mkdir(sub.c_str(), 0700);
        pid_t pid = fork();
        if (pid == 0) _exit(loss_level(sub, runs, rate, loss));
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    bool loss = false, bare = false;
    int runs = -1;
    double rate = 100;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--loss")) loss = true;
        else if (!std::strcmp(argv[i], "--bare")) bare = true;
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--rate") && i + 1 < argc) rate = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--sim") && i + 1 < argc) sim_bin = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: bench_download [--sim QCSIM] [--bare] [--runs N] | --loss [--runs N] [--rate R]\n");
            return 2;
        }
    }
    char tmpl[] = "/tmp/qcbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    int rc =
        loss ? loss_table(dir, runs > 0 ? runs : 100, rate) : timing(dir, runs > 0 ? runs : 7, bare ? argv[0] : "");
    fw_close_image();
    IPXCloseSocket(NPC_SOCKET);
    bench_run({"/bin/rm", "-rf", dir});
    return rc;
}
