// qcsim: the simulated fixture (the tester "RIRIDU970" and a sequence of units under
// test) on a frame pipe, driven by a scenario file and by commands on standard input.
// Also `qcsim fwimage` for test firmware images.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "records/version.h"
#include "sim/sim.h"

namespace {

volatile sig_atomic_t sim_stop_flag = 0;

void sim_on_signal(int) { sim_stop_flag = 1; }

const char *const USAGE =
    "usage: qcsim [--net LOCATOR] [--frame TYPE] [--scenario FILE] [--auto] [--log FILE]\n"
    "             [--download-dir DIR] [--exit-on-eof] [--check]\n"
    "       qcsim fwimage OUT [--bad KIND]\n"
    "       qcsim --help | --version\n"
    "\n"
    "Plays the tester \"RIRIDU970\" and the units of a scenario on a frame pipe.\n"
    "  --net LOCATOR     libvdeplug locator or interface (default hub:///tmp/qcnet, the hub\n"
    "                    that qcstation's default vde:///tmp/qcnet joins)\n"
    "  --frame TYPE      ETHERNET_II, ETHERNET_802.3, ETHERNET_802.2, ETHERNET_SNAP for sending\n"
    "                    (default $QCSTATION_FRAME or ETHERNET_II); all four are received\n"
    "  --scenario FILE   tester, devices and units (default: a built-in tester and 3 units)\n"
    "  --auto            attach the next unit when the station asks the tester for the\n"
    "                    current address after it has dealt with the attached unit\n"
    "  --log FILE        one line per request, reply and event (default standard error)\n"
    "  --download-dir DIR  save each completely downloaded image as DIR/unitN-K.bin\n"
    "  --exit-on-eof     quit when standard input ends (for test fixtures)\n"
    "  --check           parse the scenario, print what it sets up, and exit\n"
    "Times (settling, resets, delays) follow QCSTATION_CLOCK_RATE.\n"
    "Commands on standard input: next, unit N, detach, fault [DEVICE] SPEC, clear [DEVICE],\n"
    "set [DEVICE] KEY=VALUE, show, help, quit.\n"
    "fwimage kinds for --bad: short long zero-length first512 gap tail block korvex\n";

bool sim_read_file(const char *path, std::string *out) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// The folders that a sockets-only hub leaves: every entry, or false with a message for
// a folder that holds anything else.
bool sim_hub_sockets(const std::string &dir, std::vector<std::string> *entries, std::string *err) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
        *err = "cannot read " + dir;
        return false;
    }
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string p = dir + "/" + n;
        struct stat sb;
        if (lstat(p.c_str(), &sb) != 0 || !S_ISSOCK(sb.st_mode)) {
            closedir(d);
            *err = dir + " holds " + n + ", which is not a hub socket; not replacing it";
            return false;
        }
        entries->push_back(p);
    }
    closedir(d);
    return true;
}

// Whether a hub answers on the folder's control socket.
bool sim_hub_alive(const std::string &dir) {
    const std::string ctl = dir + "/ctl";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (ctl.size() >= sizeof sa.sun_path) return false;
    memcpy(sa.sun_path, ctl.c_str(), ctl.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int rc = connect(fd, (sockaddr *)&sa, sizeof sa);
    const int e = errno;
    close(fd);
    return rc == 0 || (e != ECONNREFUSED && e != ENOENT);
}

// A hub folder left behind by a simulator that died keeps the next one from creating
// its hub. It is removed only when it holds nothing but sockets and nobody answers on
// its control socket; a live hub or a folder with anything else in it is left alone.
bool sim_replace_stale_hub(const char *locator, std::string *err) {
    static constexpr char HUB[] = "hub://";
    if (strncmp(locator, HUB, sizeof HUB - 1) != 0) return true;
    std::string dir = locator + sizeof HUB - 1;
    const size_t br = dir.find('[');
    if (br != std::string::npos) dir.resize(br);
    struct stat sb;
    if (lstat(dir.c_str(), &sb) != 0) return true;
    if (!S_ISDIR(sb.st_mode)) {
        *err = dir + " exists and is not a hub folder";
        return false;
    }
    std::vector<std::string> entries;
    if (!sim_hub_sockets(dir, &entries, err)) return false;
    if (sim_hub_alive(dir)) {
        *err = "a hub is already running at " + dir;
        return false;
    }
    for (const auto &p : entries) unlink(p.c_str());
    if (rmdir(dir.c_str()) != 0) {
        *err = "cannot remove the stale hub folder " + dir;
        return false;
    }
    return true;
}

int sim_cmd_fwimage(int argc, char **argv) {
    const char *out = nullptr, *kind = nullptr;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--bad") == 0 && i + 1 < argc) {
            kind = argv[++i];
        } else if (argv[i][0] != '-' && !out) {
            out = argv[i];
        } else {
            fprintf(stderr, "%s", USAGE);
            return 2;
        }
    }
    if (!out) {
        fprintf(stderr, "%s", USAGE);
        return 2;
    }
    std::string err;
    if (!sim_fwimage(out, kind, &err)) {
        fprintf(stderr, "qcsim fwimage: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

// Reads what stdin has and runs every complete line.
void sim_pump_stdin(SimState *st, std::string *buf, bool *open) {
    char chunk[1024];
    ssize_t n = read(0, chunk, sizeof chunk);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        *open = false;
        if (!buf->empty()) sim_command(st, *buf, stdout);
        buf->clear();
        sim_log_write(st);
        if (st->exit_on_eof) st->quit = true;
        return;
    }
    if (n < 0) return;
    buf->append(chunk, (size_t)n);
    // A line never ends: drop it rather than grow without bound.
    if (buf->size() > 65536 && buf->find('\n') == std::string::npos) {
        buf->clear();
        fprintf(stdout, "error: command line too long, dropped\n");
        fflush(stdout);
    }
    size_t nl;
    while ((nl = buf->find('\n')) != std::string::npos) {
        std::string line = buf->substr(0, nl);
        buf->erase(0, nl + 1);
        sim_command(st, line, stdout);
        fflush(stdout);
        // Whoever gave the command finds its line and everything before it in the log.
        sim_log_write(st);
    }
}

// What the command line asks for beyond the fixture's own state.
struct SimOptions {
    const char *net = "hub:///tmp/qcnet";
    const char *scenario = nullptr;
    const char *logpath = nullptr;
    bool check = false;
};

// An option's effect: -1 to go on, otherwise the exit status to end with at once.
using SimOptionFn = int (*)(SimState *st, SimOptions *o, const char *value);
struct SimOption {
    const char *name;
    bool takes_value;
    SimOptionFn apply;
};
constexpr SimOptionFn SIM_HELP = [](SimState *, SimOptions *, const char *) {
    fputs(USAGE, stdout);
    return 0;
};
constexpr SimOption SIM_OPTIONS[] = {
    {"--help", false, SIM_HELP},
    {"-h", false, SIM_HELP},
    {"--version", false,
     [](SimState *, SimOptions *, const char *) {
         printf("qcsim %s\n", qc_version());
         return 0;
     }},
    {"--net", true, [](SimState *, SimOptions *o, const char *v) { return o->net = v, -1; }},
    {"--frame", true,
     [](SimState *st, SimOptions *, const char *v) {
         if (cfg_parse_frame(v, &st->frame)) return -1;
         fprintf(stderr, "qcsim: \"%s\" is not a frame type\n", v);
         return 2;
     }},
    {"--scenario", true, [](SimState *, SimOptions *o, const char *v) { return o->scenario = v, -1; }},
    {"--log", true, [](SimState *, SimOptions *o, const char *v) { return o->logpath = v, -1; }},
    {"--download-dir", true, [](SimState *st, SimOptions *, const char *v) { return st->download_dir = v, -1; }},
    {"--auto", false, [](SimState *st, SimOptions *, const char *) { return st->auto_mode = true, -1; }},
    {"--exit-on-eof", false, [](SimState *st, SimOptions *, const char *) { return st->exit_on_eof = true, -1; }},
    {"--check", false, [](SimState *, SimOptions *o, const char *) { return o->check = true, -1; }},
};

// -1 when every option was taken, otherwise the exit status.
int sim_parse_args(int argc, char **argv, SimState *st, SimOptions *o) {
    for (int i = 1; i < argc; i++) {
        const SimOption *opt = nullptr;
        for (const SimOption &c : SIM_OPTIONS)
            if (strcmp(argv[i], c.name) == 0 && (!c.takes_value || i + 1 < argc)) opt = &c;
        if (!opt) {
            fprintf(stderr, "qcsim: unknown or incomplete option \"%s\"\n%s", argv[i], USAGE);
            return 2;
        }
        const char *value = opt->takes_value ? argv[++i] : nullptr;
        const int rc = opt->apply(st, o, value);
        if (rc >= 0) return rc;
    }
    return -1;
}

int sim_load_scenario(SimState *st, const char *path) {
    if (!path) {
        sim_default_scenario(&st->sc);
        return -1;
    }
    std::string text, err;
    if (!sim_read_file(path, &text)) {
        fprintf(stderr, "qcsim: cannot read %s\n", path);
        return 2;
    }
    if (!sim_parse_scenario(text, path, &st->sc, &err)) {
        fprintf(stderr, "qcsim: %s\n", err.c_str());
        return 2;
    }
    return -1;
}

// The settings from the environment, the command line and the scenario; -1 to go on
// and run, otherwise the exit status.
int sim_setup(int argc, char **argv, SimState *st, SimOptions *o) {
    if (const char *v = getenv("QCSTATION_FRAME"); v && *v && !cfg_parse_frame(v, &st->frame)) {
        fprintf(stderr, "qcsim: QCSTATION_FRAME: \"%s\" is not a frame type\n", v);
        return 2;
    }
    if (const int rc = sim_parse_args(argc, argv, st, o); rc >= 0) return rc;
    if (const char *v = getenv("QCSTATION_CLOCK_RATE"); v && *v && !cfg_parse_rate(v, &st->rate)) {
        fprintf(stderr, "qcsim: QCSTATION_CLOCK_RATE: \"%s\" is not a positive number\n", v);
        return 2;
    }
    if (const int rc = sim_load_scenario(st, o->scenario); rc >= 0) return rc;
    if (o->check) {
        sim_describe_scenario(st->sc, stdout);
        return 0;
    }
    return -1;
}

// The log and the network; -1 when both are open, otherwise the exit status.
int sim_open(SimState *st, const SimOptions &o) {
    sim_seed(st, st->sc.seed);
    st->log = stderr;
    if (o.logpath && !(st->log = fopen(o.logpath, "a"))) {
        fprintf(stderr, "qcsim: cannot open the log %s\n", o.logpath);
        return 2;
    }
    // Whole lines are written out together (sim_log_write); the buffer is larger than
    // what may pile up, so the stream never writes out a line in two pieces.
    static char logbuf[1 << 20];
    setvbuf(st->log, logbuf, _IOFBF, sizeof logbuf);
    st->start_real = sim_real_now();
    std::string err;
    if (!sim_replace_stale_hub(o.net, &err)) {
        fprintf(stderr, "qcsim: %s\n", err.c_str());
        return 1;
    }
    char perr[256] = "";
    // On a real card the units and testers have addresses of their own, not the card's.
    if (!netpipe_open_promisc(o.net, &st->pipe, perr, sizeof perr)) {
        fprintf(stderr, "qcsim: cannot open %s: %s\n", o.net, perr);
        return 1;
    }
    return -1;
}

void sim_install_signals() {
    struct sigaction sa {};
    sa.sa_handler = sim_on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Started in the background of a terminal (`qcsim &`), reading the terminal must not
    // stop the simulator: the read fails instead, and commands are simply off.
    signal(SIGTTIN, SIG_IGN);
}

// How long poll may wait: until the next packet or restart is due, or the log, and
// capped, so a signal that lands just before poll is seen soon all the same.
int sim_poll_timeout(const SimState *st) {
    int timeout = 200;
    const double due = sim_next_due(st);
    if (due >= 0) {
        const double ms = (due - sim_now(st)) / st->rate;
        timeout = ms <= 0 ? 0 : ms < 200 ? (int)ms + 1 : 200;
    }
    const int log_due = sim_log_due_in_ms(st);
    return log_due >= 0 && log_due < timeout ? log_due : timeout;
}

void sim_loop(SimState *st) {
    std::string inbuf;
    bool stdin_open = true;
    uint8_t frame[2048];
    while (!st->quit && !sim_stop_flag) {
        pollfd fds[2];
        nfds_t nfds = 0;
        fds[nfds++] = {st->pipe.fd(&st->pipe), POLLIN, 0};
        if (stdin_open) fds[nfds++] = {0, POLLIN, 0};
        const int rc = poll(fds, nfds, sim_poll_timeout(st));
        if (rc < 0 && errno != EINTR) break;
        if (rc > 0 && (fds[0].revents & POLLIN)) {
            // One frame per wake-up: poll has just said it is there, so the pipe need not
            // check again, and the next poll finds the next one at no extra cost.
            const ssize_t n = netpipe_recv_ready(&st->pipe, frame, sizeof frame);
            if (n > 0) sim_frame_in(st, frame, (size_t)n);
        }
        if (rc > 0 && nfds > 1 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            sim_pump_stdin(st, &inbuf, &stdin_open);
        sim_run_due(st);
        sim_log_write_if_due(st);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "fwimage") == 0) return sim_cmd_fwimage(argc, argv);
    static SimState st;
    SimOptions o;
    if (const int rc = sim_setup(argc, argv, &st, &o); rc >= 0) return rc;
    if (const int rc = sim_open(&st, o); rc >= 0) return rc;
    sim_install_signals();
    sim_log(&st, "fixture", "EVENT ready net=%s frame=%s rate=%g testers=%zu devices=%zu units=%zu%s", o.net,
            cfg_frame_name(st.frame), st.rate, st.sc.testers.size(), st.sc.devices.size(), st.sc.units.size(),
            st.auto_mode ? " auto" : "");
    sim_attach(&st, st.sc.units.empty() ? -1 : 0);
    sim_loop(&st);
    sim_log(&st, "fixture", "EVENT stopped");
    netpipe_close(&st.pipe);
    if (st.log && st.log != stderr) fclose(st.log);
    if (st.log == stderr) fflush(stderr);
    return 0;
}
