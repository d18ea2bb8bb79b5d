// Starting, commanding and stopping qcsim for component and end-to-end tests.
#include "tests/support/sim_fixture.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/testenv.h"

namespace {

// Runs the qcsim binary as a child that takes commands on a pipe and is observed through its log
// file. sim_start makes the folder, forks, and polls the log for the ready event; sim_send writes
// to the pipe; sim_log_lines, sim_setmacs and sim_wait_log all read through sim_log_text, which
// sends a sync command and waits for its echo; sim_stop ends the child before it deletes the
// folder. The state is in SimFixture, except for two environment variables set in the test
// process, which a later sim_start overwrites.
void fx_sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

double fx_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The pieces may occur in any order and may overlap; an empty list matches every line.
bool fx_line_has(const std::string &line, const std::vector<std::string> &pieces) {
    for (const auto &p : pieces)
        if (line.find(p) == std::string::npos) return false;
    return true;
}

}  // namespace

// Resets *f first, so a fixture still running must go through sim_stop before, or its child and
// folder are lost. After a false return the folder may exist, and after the 20 s timeout the child
// still runs, so sim_stop is needed then too.
bool sim_start(SimFixture *f, const std::string &scenario, double clock_rate, std::string *err,
               const std::vector<std::string> &extra_args) {
    *f = SimFixture{};
    f->dir = test_tmpdir("sim");
    if (f->dir.empty()) {
        *err = "cannot make a temporary folder";
        return false;
    }
    f->hub = f->dir + "/hub";
    f->locator = "vde://" + f->hub;
    f->log_path = f->dir + "/sim.log";
    f->download_dir = f->dir + "/downloads";
    mkdir(f->download_dir.c_str(), 0700);
    std::string scen_path = f->dir + "/scenario.ini";
    if (!scenario.empty() && !test_write_file(scen_path, scenario)) {
        *err = "cannot write the scenario";
        return false;
    }
    char rate[32];
    snprintf(rate, sizeof rate, "%g", clock_rate);

    std::vector<std::string> args = {QCSIM_BIN,   "--net",          "hub://" + f->hub, "--log",
                                     f->log_path, "--download-dir", f->download_dir,   "--exit-on-eof"};
    if (!scenario.empty()) {
        args.push_back("--scenario");
        args.push_back(scen_path);
    }
    for (const auto &a : extra_args) args.push_back(a);
    std::vector<char *> argv;
    // argv points into the strings of args, so args must not change between here and execv.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A qcsim that died must not take the test down with SIGPIPE on the next command.
    signal(SIGPIPE, SIG_IGN);
    int in[2];
    // Close-on-exec, so no later child (a station, another qcsim) keeps this one's
    // standard input open; dup2 onto 0 clears the flag for qcsim itself.
    if (pipe2(in, O_CLOEXEC) != 0) {
        *err = "pipe failed";
        return false;
    }
    std::string out_path = f->dir + "/stdout";
    pid_t pid = fork();
    if (pid < 0) {
        *err = "fork failed";
        return false;
    }
    if (pid == 0) {
        dup2(in[0], 0);
        // Command answers go to a file: nobody reads a pipe, and a full one would block.
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) dup2(out, 1);
        setenv("QCSTATION_CLOCK_RATE", rate, 1);
        execv(argv[0], argv.data());
        // _exit skips the atexit handlers and the buffered output inherited from the test. The
        // parent sees this as an early end in its ready loop.
        _exit(127);
    }
    // With the parent's copy of the read end closed, a write after qcsim's death fails with EPIPE
    // instead of filling a pipe nobody reads.
    close(in[0]);
    f->pid = pid;
    f->ctl_fd = in[1];
    setenv("QCSTATION_NET", f->locator.c_str(), 1);
    setenv("QCSTATION_CLOCK_RATE", rate, 1);

    // Ready once the log says so; an early exit is a scenario or network error.
    double end = fx_now() + 20;
    while (fx_now() < end) {
        if (test_read_file(f->log_path).find("EVENT ready") != std::string::npos) return true;
        int status;
        if (waitpid(f->pid, &status, WNOHANG) == f->pid) {
            // The child is reaped, so its number may be reused; -1 keeps sim_stop from signalling
            // a stranger.
            f->pid = -1;
            *err = "qcsim ended at start: " + test_read_file(f->log_path);
            return false;
        }
        fx_sleep_ms(10);
    }
    *err = "qcsim did not come up within 20 s";
    return false;
}

bool sim_send(const SimFixture *f, const std::string &command) {
    if (f->ctl_fd < 0) return false;
    std::string line = command + "\n";
    return write(f->ctl_fd, line.data(), line.size()) == (ssize_t)line.size();
}

std::string sim_log_text(const SimFixture *f) {
    // Signal 0 only probes for the process. A child that has exited but is not yet reaped still
    // passes, but then the write in sim_send fails and the log is read as it stands.
    if (f->ctl_fd < 0 || f->pid <= 0 || kill(f->pid, 0) != 0) return test_read_file(f->log_path);
    if (!sim_send(f, "sync")) return test_read_file(f->log_path);
    // Counts only syncs that were written: the third call waits for three echoes in the log. A
    // sync sent directly through sim_send would add an echo without raising the count, and later
    // calls would return too early.
    const int want = ++f->syncs;
    for (double end = fx_now() + 10;;) {
        std::string text = test_read_file(f->log_path);
        int seen = 0;
        for (size_t p = text.find("] control COMMAND sync\n"); p != std::string::npos;
             p = text.find("] control COMMAND sync\n", p + 1))
            ++seen;
        // After 10 s, or once qcsim is gone, the text so far is returned without any sign that the
        // echo is missing.
        if (seen >= want || fx_now() > end || kill(f->pid, 0) != 0) return text;
        fx_sleep_ms(1);
    }
}

std::vector<std::string> sim_log_lines(const SimFixture *f, const std::vector<std::string> &pieces) {
    std::vector<std::string> out;
    std::string text = sim_log_text(f);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;  // a line still being written
        std::string line = text.substr(pos, nl - pos);
        if (fx_line_has(line, pieces)) out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

std::vector<std::string> sim_setmacs(const SimFixture *f) {
    std::vector<std::string> out;
    for (const std::string &l : sim_log_lines(f, {"tester RX", "setmac"})) {
        size_t p = l.find("flag=");
        // Cuts from flag= to the space after the mac value: "flag=1 mac=02A0B1C2D3E4 x" loses "
        // x". When mac ends the line, find gives npos and substr runs to the end.
        out.push_back(l.substr(p, l.find(' ', l.find("mac=", p)) - p));
    }
    return out;
}

bool sim_wait_log(const SimFixture *f, const std::vector<std::string> &pieces, int count, double timeout_s) {
    double end = fx_now() + timeout_s;
    for (;;) {
        // The log is checked before the clock, so even a timeout of 0 gets one look.
        if ((int)sim_log_lines(f, pieces).size() >= count) return true;
        if (fx_now() > end) return false;
        fx_sleep_ms(10);
    }
}

void sim_stop(SimFixture *f) {
    if (f->ctl_fd >= 0) {
        close(f->ctl_fd);
        f->ctl_fd = -1;
    }
    if (f->pid > 0) {
        kill(f->pid, SIGTERM);
        int status;
        // Blocks until qcsim has ended, so nothing writes into the folder while it is removed.
        waitpid(f->pid, &status, 0);
        f->pid = -1;
    }
    if (!f->dir.empty()) test_rmtree(f->dir);
    f->dir.clear();
}

bool sim_write_fwimage(const std::string &path, const char *bad_kind) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (bad_kind) execl(QCSIM_BIN, QCSIM_BIN, "fwimage", path.c_str(), "--bad", bad_kind, (char *)nullptr);
        else execl(QCSIM_BIN, QCSIM_BIN, "fwimage", path.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status;
    if (waitpid(pid, &status, 0) != pid) return false;
    // A failed exec exits with 127 and so counts as false, like an error from qcsim itself.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
