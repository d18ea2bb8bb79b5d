// qcsim's start on a hub folder: one left behind by a killed simulator is replaced; a
// live hub, or a folder with anything else in it, is left alone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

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

}  // namespace
