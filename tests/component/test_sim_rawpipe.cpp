// The raw pipe's promiscuous opt-in on a veth interface in a network namespace of the
// test's own: qcsim (and only an opener that asks) puts the interface into promiscuous
// mode, and the mode goes when the socket does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "netpipe/netpipe.h"
#include "tests/support/testenv.h"

namespace {

const char *kIf = "qcp0";

// The interface's promiscuity count as the kernel reports it, -1 when unreadable.
int promiscuity() {
    std::string cmd = std::string("ip -d link show ") + kIf + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    size_t at = out.find("promiscuity ");
    return at == std::string::npos ? -1 : atoi(out.c_str() + at + 12);
}

bool wait_for_text(const std::string &path, const char *text) {
    for (int i = 0; i < 2000; i++) {
        if (test_read_file(path).find(text) != std::string::npos) return true;
        timespec ts{0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    return false;
}

// Runs in a child that has a network namespace of its own; returns what went wrong, or
// an empty text.
std::string check_in_namespace(const std::string &dir) {
    if (system((std::string("ip link add ") + kIf + " type veth peer name qcp1 >/dev/null 2>&1").c_str()) != 0)
        return "cannot make a veth pair";
    if (system((std::string("ip link set ") + kIf + " up").c_str()) != 0) return "cannot bring the veth up";
    if (promiscuity() != 0) return "the new interface is promiscuous already";

    char err[256] = "";
    NetPipe plain{}, promisc{};
    if (!netpipe_open(kIf, &plain, err, sizeof err)) return std::string("plain open: ") + err;
    if (promiscuity() != 0) return "a plain open made the interface promiscuous";
    if (!netpipe_open_promisc(kIf, &promisc, err, sizeof err)) return std::string("promiscuous open: ") + err;
    if (promiscuity() != 1) return "the promiscuous open did not take";
    netpipe_close(&promisc);
    if (promiscuity() != 0) return "promiscuous mode outlived its socket";
    netpipe_close(&plain);

    // qcsim opts in for as long as it runs.
    std::string log = dir + "/sim.log";
    int in[2];
    if (pipe(in) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[1]);
        int out = open("/dev/null", O_WRONLY);
        if (out >= 0) dup2(out, 1);
        execl(QCSIM_BIN, QCSIM_BIN, "--net", kIf, "--log", log.c_str(), "--exit-on-eof", (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    std::string fault;
    if (!wait_for_text(log, "EVENT ready")) fault = "qcsim did not come up: " + test_read_file(log);
    else if (promiscuity() != 1) fault = "qcsim left the interface non-promiscuous";
    close(in[1]);  // end of input: qcsim quits
    int status = 0;
    waitpid(pid, &status, 0);
    if (fault.empty() && promiscuity() != 0) fault = "promiscuous mode outlived qcsim";
    return fault;
}

TEST(SimRawPipe, OnlyTheOptInMakesTheInterfacePromiscuousAndOnlyWhileOpen) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace, raw sockets)";
    ASSERT_EQ(system("command -v ip >/dev/null 2>&1"), 0)
        << "ip (iproute2) is needed: scripts/install-deps.sh installs it";
    std::string dir = test_tmpdir("rawpipe");
    ASSERT_FALSE(dir.empty());
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        std::string fault = unshare(CLONE_NEWNET) == 0 ? check_in_namespace(dir) : "unshare failed";
        if (write(report[1], fault.data(), fault.size()) < 0) {}
        _exit(fault.empty() ? 0 : 1);
    }
    close(report[1]);
    std::string fault = test_read_fd(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << fault;
    test_rmtree(dir);
}

}  // namespace
