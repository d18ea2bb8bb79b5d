// qcsim's start on a hub folder: one left behind by a killed simulator is replaced; a
// live hub, or a folder with anything else in it, is left alone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "netpipe/netpipe.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/testenv.h"

namespace {

// Runs qcsim on hub://DIR with standard input at its end, so it stops right after its
// start; returns the exit status and what it said.
int run_on_hub(const std::string &hub, const std::string &log, std::string *out) {
    std::string cmd =
        std::string(QCSIM_BIN) + " --net hub://" + hub + " --log " + log + " --exit-on-eof < /dev/null 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A socket file that nobody listens on any more, as a killed hub leaves it.
void dead_socket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof sa.sun_path);
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0);
    close(fd);
}

TEST(SimHub, StaleHubFolderIsReplaced) {
    std::string dir = test_tmpdir("simhub");
    std::string hub = dir + "/hub";
    std::filesystem::create_directory(hub);
    dead_socket(hub + "/ctl");
    dead_socket(hub + "/.01234-00000");
    std::string out;
    EXPECT_EQ(run_on_hub(hub, dir + "/log", &out), 0) << out;
    EXPECT_NE(test_read_file(dir + "/log").find("EVENT ready"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(hub)) << "the hub goes away with qcsim";
    test_rmtree(dir);
}

TEST(SimHub, FolderWithOtherContentIsLeftAlone) {
    std::string dir = test_tmpdir("simhub");
    std::string hub = dir + "/hub";
    std::filesystem::create_directory(hub);
    dead_socket(hub + "/ctl");
    ASSERT_TRUE(test_write_file(hub + "/notes.txt", "keep me"));
    std::string out;
    EXPECT_EQ(run_on_hub(hub, dir + "/log", &out), 1);
    EXPECT_NE(out.find("not a hub socket"), std::string::npos) << out;
    EXPECT_EQ(test_read_file(hub + "/notes.txt"), "keep me");
    test_rmtree(dir);
}

TEST(SimHub, LiveHubIsNotTakenOver) {
    SimFixture sim;
    std::string err;
    ASSERT_TRUE(sim_start(&sim, "", 1, &err)) << err;
    std::string out;
    EXPECT_EQ(run_on_hub(sim.hub, sim.dir + "/second.log", &out), 1);
    EXPECT_NE(out.find("a hub is already running"), std::string::npos) << out;
    // The first simulator's hub, probed by the second, still takes a station.
    NetPipe pipe{};
    char perr[256] = "";
    EXPECT_TRUE(netpipe_open(sim.locator.c_str(), &pipe, perr, sizeof perr)) << perr;
    netpipe_close(&pipe);
    sim_stop(&sim);
}

// The processor time a process has used, from /proc, in seconds.
double cpu_seconds(int pid) {
    std::string stat = test_read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {  // fields 14 and 15: user and system time
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// Connects to the hub's control socket and closes at once, as qcsim's own "is a hub
// running here?" check does.
void probe(const std::string &hub) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string ctl = hub + "/ctl";
    memcpy(sa.sun_path, ctl.c_str(), ctl.size() + 1);
    EXPECT_EQ(connect(fd, (sockaddr *)&sa, sizeof sa), 0) << strerror(errno);
    close(fd);
}

TEST(SimHub, ProbedHubStaysIdleAndStillTakesAStation) {
    SimFixture sim;
    std::string err;
    ASSERT_TRUE(sim_start(&sim, "", 1, &err)) << err;
    for (int i = 0; i < 3; i++) probe(sim.hub);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double before = cpu_seconds(sim.pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double used = cpu_seconds(sim.pid) - before;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GE(before, 0);
    EXPECT_LT(used / wall, 0.05) << used << " s of processor time in " << wall << " s";
    NetPipe pipe{};
    char perr[256] = "";
    EXPECT_TRUE(netpipe_open(sim.locator.c_str(), &pipe, perr, sizeof perr)) << perr;
    netpipe_close(&pipe);
    EXPECT_TRUE(sim_send(&sim, "show"));
    sim_stop(&sim);
}

}  // namespace
