// Start, the event loop and every way out: plat_init picks the back end, plat_pump and
// plat_idle feed network and keyboard without spinning, and the signal handlers make sure
// the terminal is restored however the program ends.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "netpipe/config.h"
#include "fileio/file.h"
#include "ipxdrv/ipxdrv.h"
#include "platform/plat_internal.h"

namespace plat {
Backend g_backend = Backend::None;
bool g_no_terminal;
}  // namespace plat

using namespace plat;

namespace {
struct EvState {
    void (*exit_handler)();
    void (*end_hook)(int status);   // puts the store back, once, before the terminal
    void (*exit_trap)(int status);  // fuzz targets: called instead of std::exit
    bool exiting;
    bool end_hook_ran;
    int end_signal;  // the signal the program ends for, 0 for an end of its own
    bool in_pump;
};
EvState ev;
// What the signal handlers share with the flow: process-wide, kept across a reset.
volatile sig_atomic_t ev_signal;  // the ending signal waiting to be handled, 0 for none
volatile sig_atomic_t ev_winch;   // the terminal changed its size
int ev_wake_pipe[2] = {-1, -1};   // written by the signal handler to end a poll at once
char ev_exit_note[512];           // the cause plat_exit writes on standard error

constexpr int EV_END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int EV_CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction ev_old_crash[sizeof EV_CRASH_SIGNALS / sizeof EV_CRASH_SIGNALS[0]];

void ev_on_end_signal(int sig) {
    int saved = errno;
    if (ev_signal != 0) {
        // A second request while the first is not yet handled: the flow is stuck, so end
        // now, as far as that can be done safely from here.
        term_emergency_reset();
        signal(sig, SIG_DFL);
        raise(sig);
    }
    ev_signal = sig;
    if (ev_wake_pipe[1] >= 0) {
        ssize_t w = write(ev_wake_pipe[1], "x", 1);
        (void)w;
    }
    errno = saved;
}

void ev_on_winch(int) {
    int saved = errno;
    ev_winch = 1;
    if (ev_wake_pipe[1] >= 0) {
        ssize_t w = write(ev_wake_pipe[1], "w", 1);
        (void)w;
    }
    errno = saved;
}

void ev_on_crash_signal(int sig) {
    term_emergency_reset();
    // Hand the signal back to whoever had it before (the default action, or a
    // sanitizer's report) and deliver it again.
    for (size_t i = 0; i < sizeof EV_CRASH_SIGNALS / sizeof EV_CRASH_SIGNALS[0]; ++i)
        if (EV_CRASH_SIGNALS[i] == sig) sigaction(sig, &ev_old_crash[i], nullptr);
    raise(sig);
}

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer's report ends the process without a signal: give the terminal back first.
void ev_on_sanitizer_death() { term_emergency_reset(); }
#endif

void ev_install_signals() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(ev_on_sanitizer_death);
#endif
    if (ev_wake_pipe[0] < 0 && pipe(ev_wake_pipe) == 0) {
        for (int fd : ev_wake_pipe) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = ev_on_end_signal;
    for (int sig : EV_END_SIGNALS) sigaction(sig, &sa, nullptr);
    // In place of curses' own: a resize wakes the wait and is redrawn from the flow.
    sa.sa_handler = ev_on_winch;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
    sa.sa_handler = ev_on_crash_signal;
    sa.sa_flags = SA_NODEFER;
    for (size_t i = 0; i < sizeof EV_CRASH_SIGNALS / sizeof EV_CRASH_SIGNALS[0]; ++i)
        sigaction(EV_CRASH_SIGNALS[i], &sa, &ev_old_crash[i]);
    // A file that may grow no further is a write error for the record store to report,
    // not a reason to die with the terminal in raw mode.
    signal(SIGXFSZ, SIG_IGN);
}

void ev_atexit() { term_stop(); }

void ev_drain_wake_pipe() {
    char buf[64];
    if (ev_wake_pipe[0] >= 0)
        while (read(ev_wake_pipe[0], buf, sizeof buf) > 0) {}
}

// Ends the program for a pending SIGINT, SIGTERM or SIGHUP, in the program's own flow. A
// terminal that went away (hung up, or its input ended) without a signal is a SIGHUP.
void ev_handle_signal() {
    if (ev_signal == 0 && term_gone()) ev_signal = SIGHUP;
    int sig = ev_signal;
    if (sig == 0 || ev.exiting) return;
    ev.end_signal = sig;
    ev.exiting = true;
    if (ev.exit_handler) ev.exit_handler();  // exit_program never returns
    plat_exit(0);
}

// Ended by a signal, the process dies of it, with its default action, so the parent sees
// what ended it (a shell reports 128 + N); a fuzz target's trap gets that status instead.
[[noreturn]] void ev_exit(int status) {
    if (ev.exit_trap) ev.exit_trap(status);
    if (ev.end_signal != 0) {
        std::fflush(nullptr);
        signal(ev.end_signal, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, ev.end_signal);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(ev.end_signal);
        std::_Exit(status);
    }
    std::exit(status);
}

void ev_load_config() {
    char err[512];
    if (!cfg_load(&g_cfg, err, sizeof err)) {
        std::fprintf(stderr, "%s\n", err);
        ev_exit(1);
    }
}
}  // namespace

void plat_init() {
    ev_load_config();
    clk_setup(g_cfg.clock_rate);
    vs_reset();
    g_backend = Backend::Headless;
    g_no_terminal = true;
    if (isatty(STDOUT_FILENO) && isatty(STDIN_FILENO)) {
        char err[256];
        if (!term_start(err, sizeof err)) {
            std::fprintf(stderr, "%s\n", err);
            std::exit(1);
        }
        g_backend = Backend::Terminal;
        g_no_terminal = false;
        std::atexit(ev_atexit);
    }
    ev_install_signals();
}

void plat_init_headless(double clock_rate) {
    ev_load_config();
    g_cfg.clock_rate = clock_rate;
    clk_setup(clock_rate);
    vs_reset();
    g_backend = Backend::Headless;
}

void plat_set_exit_handler(void (*handler)()) { ev.exit_handler = handler; }

void plat_set_end_hook(void (*hook)(int status)) { ev.end_hook = hook; }

void plat_set_exit_trap(void (*trap)(int status)) { ev.exit_trap = trap; }

void plat_reset() {
    term_stop();
    drv_shutdown();
    pf_reset();
    clk_reset();
    kbd_reset();
    hl_state_reset();
    vs_reset();
    vid_flush_reset();
    g_cfg = PlatConfig{};
    ev = EvState{};
    ev_signal = 0;
    ev_exit_note[0] = '\0';
    g_backend = Backend::None;
    g_no_terminal = false;
}

void plat_exit_note(const char *line) { std::snprintf(ev_exit_note, sizeof ev_exit_note, "%s", line ? line : ""); }

void plat_exit(int status, const char *message) {
    ev.exiting = true;
    if (ev.end_signal != 0) status = 128 + ev.end_signal;
    if (message) vid_tty_puts(message);
    vid_flush();
    if (ev.end_hook && !ev.end_hook_ran) {
        ev.end_hook_ran = true;  // a hook that fails ends through here again
        ev.end_hook(status);
    }
    term_stop();
    drv_shutdown();
    if (message) std::fputs(message, stderr);
    if (ev_exit_note[0]) std::fprintf(stderr, "qcstation: %s\n", ev_exit_note);
    ev_exit(status);
}

namespace {

// What a poll has just seen readable; a pump without a poll reads everything.
struct EvReady {
    bool net, term;
};
constexpr EvReady EV_UNKNOWN{false, false};

void ev_pump(const EvReady *seen) {
    if (ev.in_pump) return;
    ev.in_pump = true;
    ev_handle_signal();
    if (ev_winch) {
        ev_winch = 0;
        term_resized();
    }
    // After a poll, what it found empty is not read again: nothing came there before it.
    if (seen == nullptr) drv_pump();
    else if (seen->net) drv_pump_ready();
    if (g_backend == Backend::Terminal && (seen == nullptr || seen->term)) term_read_input(seen != nullptr);
    hl_call_idle_hook();
    ev.in_pump = false;
}

}  // namespace

void plat_pump() { ev_pump(nullptr); }

// A reply comes some microseconds after its request. While one may come, the first poll
// of a wait looks at the frame pipe alone, for up to this long: every other descriptor
// polled costs the exchange as much again. A key or a signal that comes meanwhile is
// seen when that poll has passed, its key still timed well within a burst's gap.
constexpr int64_t EV_REPLY_POLL_NS = 2000000;

void plat_idle(PlatWake until) {
    ev_handle_signal();
    pollfd fds[3];
    int n = 0, net_at = -1, term_at = -1, wake_at = -1;
    int net = drv_fd();
    if (net >= 0) {
        net_at = n;
        fds[n++] = pollfd{net, POLLIN, 0};
    }
    int term = term_input_fd();
    if (term >= 0) {
        term_at = n;
        fds[n++] = pollfd{term, POLLIN, 0};
    }
    if (ev_wake_pipe[0] >= 0) {
        wake_at = n;
        fds[n++] = pollfd{ev_wake_pipe[0], POLLIN, 0};
    }
    const bool reply_may_come = drv_listening();
    bool net_only = reply_may_come && net_at == 0 && n > 1;
    // A virtual clock does not sleep: nothing waiting means the deadline has come.
    const bool jump = clk_jumping();
    int rc;
    for (;;) {
        // The screen goes out now, or, while a reply may end this wait at any moment, at
        // the next frame of the terminal's rate; the poll wakes for that frame.
        const int64_t until_change = clk_ns_until_change(until);
        int64_t wait = until_change;
        int64_t frame = vid_flush_idle(reply_may_come);
        if (jump) {
            timespec now{0, 0};
            rc = ppoll(fds, (nfds_t)n, &now, nullptr);
            if (rc == 0) clk_jump_by(until_change);
            break;
        }
        bool woken_early = frame >= 0 && frame < wait;
        if (woken_early) wait = frame;
        if (net_only && wait > EV_REPLY_POLL_NS) {
            wait = EV_REPLY_POLL_NS;
            woken_early = true;
        }
        timespec ts{(time_t)(wait / 1000000000), (long)(wait % 1000000000)};
        rc = ppoll(fds, net_only ? 1 : (nfds_t)n, &ts, nullptr);
        if (rc != 0 || !woken_early) break;
        net_only = false;
    }
    EvReady seen = EV_UNKNOWN;
    if (rc > 0) {
        if (wake_at >= 0 && fds[wake_at].revents) ev_drain_wake_pipe();
        // An error or hang-up on the pipe is read too, so the driver learns of it.
        seen.net = net_at >= 0 && (fds[net_at].revents & (POLLIN | POLLERR | POLLHUP));
        if (term_at >= 0) {
            seen.term = (fds[term_at].revents & POLLIN) != 0;
            if (fds[term_at].revents & (POLLHUP | POLLERR | POLLNVAL)) term_input_lost();
        }
    }
    ev_pump(&seen);
}
