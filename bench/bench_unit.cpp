// Benchmark of whole units: the real qcstation in a real terminal (tmux, 80x25) against
// qcsim, and what the station costs beyond the waits it is told to make. qcsim's log gives
// the time each request arrived; a model of the pass (the waits the arguments and the
// scenario call for, each ending at its tick or second boundary, exchanges costing
// nothing, the record store's commits timed apart) gives when it would have arrived; with
// --exchange-us, the same model with every exchange at the bare transport's round trip
// gives the floor. The network rows (the two media's switch and pings) are also modelled
// on their own from the request before them, so that a clock rate of 1 gives what an
// operator waits there beyond the waits, in ms. With --waits: the processor time the
// station takes in the tester-retry loop, a key wait and a countdown, at clock rate 1.
//   bench_unit [--units N] [--rate R] [--cpu N] [--exchange-us US] [--delays F,S,U,W]
//   bench_unit --waits [--seconds S] [--cpu N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <ctime>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_util.h"
#include "bench/cpu_time.h"

namespace {

// The run: phase 1, no download; FDelay, SWDelay, ChangeUTPDelay and factory_wait as in
// the README's example unless --delays gives others. A 10/100 tester with a parallel, a
// serial and a USB port; units with firmware below 1.34, so each one ends with a factory
// reset.
int fdelay = 5, swdelay = 3, utp_delay = 5, factory_wait = 10;
std::string bu_args() {
    char a[96];
    std::snprintf(a, sizeof a, "0 %d %d %d %d 0 00 000000 000000 1", fdelay, swdelay, utp_delay, factory_wait);
    return a;
}
const char kPorts[] = "PSU";

const char *qcsim_bin = QCSIM_BIN;
std::string station_bin;
int pin_cpu = -1;

void bu_sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void bu_pin_self() {
    if (pin_cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(pin_cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Runs argv; its standard output.
std::string bu_run(const std::vector<std::string> &args) {
    std::string out;
    bench_run(args, &out);
    return out;
}

struct BuRig {
    std::string dir, log, sock;
    pid_t sim = -1;
    int sim_in = -1;
    pid_t station = -1;
};

std::vector<std::string> bu_tmux(const BuRig &r, std::vector<std::string> args) {
    std::vector<std::string> all = {"tmux", "-u", "-S", r.sock};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::string bu_pane(const BuRig &r) { return bu_run(bu_tmux(r, {"capture-pane", "-p", "-t", "qc"})); }

bool bu_wait_pane(const BuRig &r, const char *text, bool present, double timeout_s) {
    for (double end = bench_now_s() + timeout_s; bench_now_s() < end; bu_sleep_ms(10))
        if ((bu_pane(r).find(text) != std::string::npos) == present) return true;
    return false;
}

// Waits until the pass's banner and the key line under it are up (or, !up, gone).
bool bu_wait_banner(const BuRig &r, bool up, double timeout_s) {
    for (double end = bench_now_s() + timeout_s; bench_now_s() < end; bu_sleep_ms(10)) {
        std::string p = bu_pane(r);
        bool shown = p.find("SPACE:Continue") != std::string::npos &&
                     (p.find("OOO") != std::string::npos || p.find("FFFFF") != std::string::npos);
        if (shown == up) return true;
    }
    return false;
}

void bu_keys(const BuRig &r, const char *key) { bu_run(bu_tmux(r, {"send-keys", "-t", "qc", key})); }

void bu_sim_command(const BuRig &r, const char *cmd) {
    std::string line = std::string(cmd) + "\n";
    if (write(r.sim_in, line.data(), line.size()) < 0) {}
}

// qcsim on a hub of its own with the given scenario; the station in tmux joins it.
bool bu_up(BuRig *r, const std::string &scenario, double rate, const char *args, bool trace_syncs) {
    char tmpl[] = "/tmp/qcunit-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    r->dir = tmpl;
    r->log = r->dir + "/sim.log";
    r->sock = r->dir + "/tmux.sock";
    std::string sc = r->dir + "/scenario.ini", hub = r->dir + "/hub";
    FILE *f = std::fopen(sc.c_str(), "w");
    if (!f) return false;
    std::fputs(scenario.c_str(), f);
    std::fclose(f);
    char rate_text[32];
    std::snprintf(rate_text, sizeof rate_text, "%g", rate);
    int in[2];
    if (pipe(in) != 0) return false;
    r->sim = fork();
    if (r->sim == 0) {
        bu_pin_self();
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 1);
        setenv("QCSTATION_CLOCK_RATE", rate_text, 1);
        execl(qcsim_bin, qcsim_bin, "--net", ("hub://" + hub).c_str(), "--scenario", sc.c_str(), "--log",
              r->log.c_str(), "--auto", "--exit-on-eof", (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    r->sim_in = in[1];
    for (double end = bench_now_s() + 20; bench_read_file(r->log).find("EVENT ready") == std::string::npos;
         bu_sleep_ms(10))
        if (bench_now_s() > end) return false;
    std::string pin = pin_cpu >= 0 ? "taskset -c " + std::to_string(pin_cpu) + " " : "";
    // The record store in the rig's folder; its synced writes traced (alone, so that nothing
    // else the station does is slowed) to be timed apart from the station.
    std::string cmd =
        "exec env TERM=tmux-256color LC_ALL=C.UTF-8 QCSTATION_NET=vde://" + hub + " QCSTATION_CLOCK_RATE=" + rate_text +
        " QCSTATION_RECORDS=" + r->dir + "/qcstation.db " + pin +
        (trace_syncs ? "strace -f --seccomp-bpf -e trace=fsync,fdatasync -ttt -T -o " + r->dir + "/syncs " : "") +
        station_bin + " " + args;
    bu_run(bu_tmux(*r, {"-f", "/dev/null", "new-session", "-d", "-s", "qc", "-x", "80", "-y", "25", cmd}));
    bu_run(bu_tmux(*r, {"set-option", "-g", "window-size", "manual"}));
    r->station = std::atoi(bu_run(bu_tmux(*r, {"display-message", "-p", "-t", "qc", "#{pane_pid}"})).c_str());
    return r->station > 0;
}

void bu_down(BuRig *r) {
    bu_run(bu_tmux(*r, {"kill-server"}));
    if (r->sim_in >= 0) close(r->sim_in);
    if (r->sim > 0) {
        int st;
        waitpid(r->sim, &st, 0);
    }
    if (!getenv("BENCH_UNIT_KEEP")) bu_run({"rm", "-rf", r->dir});
    *r = BuRig{};
}

// ---- the model of a pass ---------------------------------------------------------------

// A commit of the record store takes no time in the model: its synced writes are timed
// apart (bu_commits_ms), and a request after one tells nothing of where a boundary lies.
// RowsBegin and RowsEnd bound the network rows.
enum class BuStep : uint8_t { Request, Ticks, Seconds, Commit, RowsBegin, RowsEnd };
struct BuItem {
    BuStep kind;
    int n;             // ticks or seconds of a wait
    const char *name;  // the request's name in qcsim's log
    bool optional;     // a request that may or may not be sent (see in_connection)
};

struct BuModel {
    std::vector<BuItem> items;
    void req(const char *name, bool optional = false) { items.push_back({BuStep::Request, 0, name, optional}); }
    void ticks(int n) { items.push_back({BuStep::Ticks, n, nullptr, false}); }
    void seconds(int n) {  // a countdown: one-second waits, none when n <= 0
        if (n > 0) items.push_back({BuStep::Seconds, n, nullptr, false});
    }
    void commit() { items.push_back({BuStep::Commit, 0, nullptr, false}); }
    void mark(BuStep kind) { items.push_back({kind, 0, nullptr, false}); }
    // A connection of its own: the two-tick pause before the open, the commands, the
    // close. A command whose reply stays queued (`kept`) ends the close's first wait at
    // once, so a second close follows unless the first one's reply came in time.
    void in_connection(std::initializer_list<const char *> commands, bool kept = false) {
        ticks(2);
        req("connect");
        for (const char *c : commands) req(c);
        req("close");
        if (kept) req("close", true);
    }
};

// One pass of the production loop for this run, from the tester's address query to the
// close of the factory reset (only the countdown, the reset's end in the store and the
// banner follow it).
BuModel bu_pass_model() {
    BuModel m;
    m.req("ping");  // the tester's report of the attached unit's address
    m.commit();     // the pass begins in the store,
    m.commit();     // and the MAC write is journaled before its first frame
    m.in_connection({"setmac"}, true);
    m.seconds(fdelay + swdelay + 12);
    m.commit();     // the write's end
    m.req("ping");  // identification
    for (const char *p = kPorts; *p; ++p) {
        if (*p == 'U') {
            for (int i = 0; i < 16; ++i) m.in_connection({"printstatus"});
        } else {
            m.in_connection({"ptstart", "ptblock"});
            m.ticks(18);
            m.in_connection({"printrcv"});
        }
    }
    m.mark(BuStep::RowsBegin);
    for (int medium = 0; medium < 2; ++medium) {
        m.in_connection({"lanmedia"}, true);
        m.ticks(3);
        m.seconds(utp_delay);
        for (int i = 0; i < 128; ++i) m.req("ping");
    }
    m.mark(BuStep::RowsEnd);
    m.commit();  // the factory reset journaled
    m.in_connection({"factory"}, true);
    return m;
}

struct BuRx {
    double ms;  // simulated milliseconds of qcsim's log
    std::string device, name;
};

std::vector<BuRx> bu_requests(const std::string &log) {
    std::vector<BuRx> v;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t nl = log.find('\n', pos);
        std::string line = log.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? log.size() : nl + 1;
        double s;
        char dev[64], dir[16], codes[32], name[64];
        if (std::sscanf(line.c_str(), "[%lf] %63s %15s %31s %63s", &s, dev, dir, codes, name) == 5 &&
            std::strcmp(dir, "RX") == 0)
            v.push_back({s * 1000, dev, name});
    }
    return v;
}

constexpr double kTickMs = 65536.0 / 1193180.0 * 1000.0;

// Where the station's boundaries of one period lie on qcsim's time line: the earliest of the
// arrivals that follow a wait ending on such a boundary, all taken modulo the period.
double bu_grid(const std::vector<double> &after_boundary, double period) {
    double ref = after_boundary[0], best = 0;
    for (double t : after_boundary) {
        double d = std::fmod(t - ref, period);
        if (d < 0) d += period;
        if (d > period / 2) d -= period;
        best = std::min(best, d);
    }
    return ref + best;
}

// Where the station's tick and second boundaries lie on qcsim's time line.
struct BuGrids {
    double tick0, sec0;
};

// One pass as the log matched the model: its requests rx[first] to rx[end - 1].
struct BuPass {
    size_t first, end;
    BuGrids grids;
};

double exchange_ms;  // the bare asker's round trip on the unit's clock (--exchange-us)

// The network rows of a pass: the arrival of the request before them (where their model
// starts), and the model's and the log's arrival of their last ping.
struct BuRows {
    double from, model_end, actual_end;
};

// When the last request of the pass arrives by the model: each exchange taking `cost` ms,
// the record store's commits the ms in `commits` (in their order; missing ones none), and
// every wait ending on its boundary. With trace, each request's lateness goes to stderr.
// With rows, the model starts again at the network rows from the log's arrival of the
// request before them, and *rows gets their span.
double bu_model(const BuModel &m, const std::vector<BuRx> &rx, const BuPass &p, double cost,
                const std::vector<double> &commits, bool trace, BuRows *rows = nullptr) {
    double t = rx[p.first].ms, last = t;
    size_t j = p.first, c = 0;
    for (const BuItem &it : m.items) {
        if (it.kind == BuStep::RowsBegin) {
            if (rows) {
                rows->from = rx[j - 1].ms;
                t = rows->from + cost;
            }
        } else if (it.kind == BuStep::RowsEnd) {
            if (rows) *rows = BuRows{rows->from, last, rx[j - 1].ms};
        } else if (it.kind == BuStep::Request) {
            if (it.optional && (j >= p.end || rx[j].name != it.name)) continue;
            if (trace)
                std::fprintf(stderr, "%4zu %-12s actual %10.1f model %10.1f late %7.1f\n", j - p.first, it.name,
                             rx[j].ms, t, rx[j].ms - t);
            ++j;
            last = t;
            t += cost;
        } else if (it.kind == BuStep::Commit) {
            if (c < commits.size()) t += commits[c++];
        } else if (it.kind == BuStep::Ticks) {
            // BiosTickSleep(n) ends when more than n ticks have passed since it began.
            double k = std::floor((t - p.grids.tick0) / kTickMs + 1e-6);  // a model time on a boundary is past it
            t = p.grids.tick0 + (k + it.n + 1) * kTickMs;
        } else {
            double s = std::floor((t - p.grids.sec0) / 1000.0 + 1e-6);
            t = p.grids.sec0 + (s + it.n) * 1000.0;
        }
    }
    return last;
}

// Matches one pass against the model from rx[*at]; false when the log does not follow it.
bool bu_match(const std::vector<BuRx> &rx, size_t *at, const BuModel &m, BuPass *out) {
    size_t first = *at, i = first;
    std::vector<double> tick_obs, sec_obs;
    BuStep last_wait = BuStep::Request;
    for (const BuItem &it : m.items) {
        if (it.kind == BuStep::RowsBegin || it.kind == BuStep::RowsEnd) continue;
        if (it.kind != BuStep::Request) {
            last_wait = it.kind;
            continue;
        }
        if (it.optional && (i >= rx.size() || rx[i].name != it.name)) continue;
        if (i >= rx.size() || rx[i].name != it.name) {
            std::fprintf(stderr, "bench_unit: request %zu of the pass is %s, the model expects %s\n", i - first,
                         i < rx.size() ? rx[i].name.c_str() : "missing", it.name);
            return false;
        }
        if (last_wait == BuStep::Ticks) tick_obs.push_back(rx[i].ms);
        if (last_wait == BuStep::Seconds) sec_obs.push_back(rx[i].ms);
        last_wait = BuStep::Request;
        ++i;
    }
    *out = BuPass{first, i, BuGrids{bu_grid(tick_obs, kTickMs), bu_grid(sec_obs, 1000.0)}};
    *at = i;
    return true;
}

std::string bu_scenario(int units, const char *tester_extra) {
    std::string s = "[tester]\nfast = 1\nports = P S U\n";
    s += tester_extra;
    for (int u = 0; u < units; ++u) {
        char mac[24];
        std::snprintf(mac, sizeof mac, "00FF123456%02X", (0x10 + u) & 0xFF);
        s += std::string("[unit]\nmac = ") + mac + "\nfw = 1.33\n";
    }
    return s;
}

double bu_wall_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// One synced write of the record store, as strace -ttt -T saw it: when it began (wall
// clock) and how long it took, in seconds.
struct BuSync {
    double at, took;
};

std::vector<BuSync> bu_syncs(const std::string &trace) {
    std::vector<BuSync> v;
    size_t pos = 0;
    while (pos < trace.size()) {
        size_t nl = trace.find('\n', pos);
        std::string line = trace.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? trace.size() : nl + 1;
        size_t dot = line.find('.'), lt = line.rfind('<');
        if (dot == std::string::npos || lt == std::string::npos || line.find("sync(") == std::string::npos) continue;
        size_t start = line.rfind(' ', dot);
        v.push_back(
            {std::atof(line.c_str() + (start == std::string::npos ? 0 : start + 1)), std::atof(line.c_str() + lt + 1)});
    }
    return v;
}

// The synced writes of a pass's commits before its last request, in seconds each, in
// order (the pass, the MAC write's begin and end, the factory reset's begin): the first
// four after the pass's key at wall time `from`, before its last request `span` seconds
// later and the key's way to the station (the reset's end comes a countdown after). The
// first write after the key of any pass but the first is the end of the pass before.
std::vector<double> bu_commits(const std::vector<BuSync> &syncs, double from, double span, bool after_a_pass) {
    std::vector<double> took;
    bool skip = after_a_pass;
    for (const BuSync &w : syncs) {
        if (w.at < from || w.at > from + span + 0.02 || took.size() == 4) continue;
        if (skip) {
            skip = false;
            continue;
        }
        took.push_back(w.took);
    }
    return took;
}

int bu_units(int units, double rate) {
    BuRig r;
    if (!bu_up(&r, bu_scenario(units, ""), rate, bu_args().c_str(), true) ||
        !bu_wait_pane(r, "SPACE:Continue", true, 30)) {
        std::fprintf(stderr, "bench_unit: the station did not come up\n%s", bu_pane(r).c_str());
        bu_down(&r);
        return 1;
    }
    bu_keys(r, "Space");  // the start screen
    if (!bu_wait_pane(r, "Waiting for Testing", true, 30)) {
        std::fprintf(stderr, "bench_unit: no waiting screen\n%s", bu_pane(r).c_str());
        bu_down(&r);
        return 1;
    }
    std::vector<double> pressed;
    for (int u = 0; u < units; ++u) {
        pressed.push_back(bu_wall_now());
        bu_keys(r, "Space");
        if (!bu_wait_banner(r, false, 10) || !bu_wait_banner(r, true, 120)) {
            std::fprintf(stderr, "bench_unit: unit %d did not finish\n%s", u + 1, bu_pane(r).c_str());
            bu_down(&r);
            return 1;
        }
    }
    bu_keys(r, "Escape");
    bu_sleep_ms(200);
    bu_sim_command(r, "sync");
    bu_sleep_ms(100);
    std::vector<BuRx> rx = bu_requests(bench_read_file(r.log));
    std::vector<BuSync> syncs = bu_syncs(bench_read_file(r.dir + "/syncs"));
    bu_down(&r);

    BuModel m = bu_pass_model();
    size_t at = 0;
    while (at < rx.size() && !(rx[at].device == "tester" && rx[at].name == "ping")) ++at;
    for (int u = 0; u < units; ++u) {
        BuPass p;
        if (!bu_match(rx, &at, m, &p)) return 1;
        double t0 = rx[p.first].ms, actual = rx[p.end - 1].ms - t0;
        // The store's commits on the unit's clock, timed apart and not counted against the
        // station: the model takes them where they fall, boundaries and all.
        std::vector<double> commits;
        for (double s : bu_commits(syncs, pressed[u], actual / rate / 1000, u > 0)) commits.push_back(s * 1000 * rate);
        const bool trace = getenv("BENCH_UNIT_TRACE") != nullptr;
        double waits = bu_model(m, rx, p, 0, {}, false) - t0;
        double with_records = bu_model(m, rx, p, 0, commits, trace) - t0;
        double floor = bu_model(m, rx, p, exchange_ms, commits, false) - t0;
        double excess = actual - with_records;
        // The network rows alone, from the log's arrival of the request before them.
        BuRows rows{}, rows_floor{};
        bu_model(m, rx, p, 0, commits, false, &rows);
        bu_model(m, rx, p, exchange_ms, commits, false, &rows_floor);
        std::printf(
            "UNIT waits_ms=%.1f actual_ms=%.1f records_ms=%.1f excess_ms=%.1f excess_pct=%.3f floor_ms=%.1f "
            "floor_pct=%.3f requests=%d commits=%zu rows_waits_ms=%.2f rows_excess_ms=%.2f rows_floor_ms=%.2f\n",
            waits, actual, with_records - waits, excess, 100.0 * excess / waits, floor,
            100.0 * (floor - with_records) / waits, (int)(p.end - p.first), commits.size(), rows.model_end - rows.from,
            rows.actual_end - rows.model_end, rows_floor.model_end - rows.model_end);
    }
    return 0;
}

// ---- processor time while waiting ----------------------------------------------------

double bu_cpu_share(pid_t pid, double seconds) {
    long long c0 = bench_cpu_ns(pid);
    double t0 = bench_now_s();
    bu_sleep_ms((int)(seconds * 1000));
    long long c1 = bench_cpu_ns(pid);
    return 100.0 * (double)(c1 - c0) / ((bench_now_s() - t0) * 1e9);
}

int bu_waits(double seconds) {
    BuRig r;
    // A silent tester: the start-up search retries; its first reply ends that.
    if (!bu_up(&r, bu_scenario(1, "fault = silent\n"), 1, bu_args().c_str(), false) ||
        !bu_wait_pane(r, "Can't find RIRIDU970", true, 30)) {
        std::fprintf(stderr, "bench_unit: no retry screen\n%s", bu_pane(r).c_str());
        bu_down(&r);
        return 1;
    }
    double retry = bu_cpu_share(r.station, seconds);
    bu_sim_command(r, "clear tester");
    if (!bu_wait_pane(r, "SPACE:Continue", true, 30)) {
        std::fprintf(stderr, "bench_unit: no start screen\n%s", bu_pane(r).c_str());
        bu_down(&r);
        return 1;
    }
    bu_sleep_ms(200);
    double key = bu_cpu_share(r.station, seconds);
    // The pause after the MAC write counts down FDelay + SWDelay + 12 seconds.
    bu_keys(r, "Space");
    bool up = bu_wait_pane(r, "Waiting for Testing", true, 30);
    if (up) bu_keys(r, "Space");
    if (!up || !bu_wait_pane(r, "MAC Address", true, 30)) {
        std::fprintf(stderr, "bench_unit: no countdown\n%s", bu_pane(r).c_str());
        bu_down(&r);
        return 1;
    }
    bu_sleep_ms(1500);
    double countdown = bu_cpu_share(r.station, std::min(seconds, fdelay + swdelay + 12 - 3.0));
    bu_down(&r);
    std::printf("WAITS retry_pct=%.4f key_pct=%.4f countdown_pct=%.4f\n", retry, key, countdown);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    bool waits = false;
    int units = 3;
    double rate = 100, seconds = 6;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--waits")) waits = true;
        else if (!std::strcmp(argv[i], "--units") && i + 1 < argc) units = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--rate") && i + 1 < argc) rate = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--cpu") && i + 1 < argc) pin_cpu = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--exchange-us") && i + 1 < argc) exchange_ms = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--sim") && i + 1 < argc) qcsim_bin = argv[++i];
        else if (!std::strcmp(argv[i], "--delays") && i + 1 < argc &&
                 std::sscanf(argv[++i], "%d,%d,%d,%d", &fdelay, &swdelay, &utp_delay, &factory_wait) == 4) {
        } else {
            std::fprintf(stderr,
                         "usage: bench_unit [--units N] [--rate R] [--cpu N] [--exchange-us US] [--delays F,S,U,W] | "
                         "--waits [--seconds S] [--cpu N]\n");
            return 2;
        }
    }
    std::string self = argv[0];
    station_bin = self.substr(0, self.rfind('/') + 1) + "qcstation";
    if (units < 1) units = 1;
    exchange_ms *= rate / 1000.0;
    return waits ? bu_waits(seconds) : bu_units(units, rate);
}
