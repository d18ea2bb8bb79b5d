// What the screen cannot say goes to the system log: the sink and its once-per-change rule,
// and the causes of an unusable network on a real interface (down, no carrier), which the
// screen shows only as its retry line.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "ipxapic/ipxapic.h"
#include "netpipe/netpipe.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "slog/slog.h"
#include "station/station.h"
#include "tests/support/testenv.h"

namespace {

struct SyslogSink : ::testing::Test {
    std::string dir, log;
    void SetUp() override {
        dir = test_tmpdir("slog");
        log = dir + "/syslog";
        setenv("QCSTATION_SYSLOG_FILE", log.c_str(), 1);
    }
    void TearDown() override {
        slog_reset();
        unsetenv("QCSTATION_SYSLOG_FILE");
        test_rmtree(dir);
    }
    // The log's lines without their "qcstation[PID]: " heads.
    std::string lines() const {
        std::string all = test_read_file(log), out;
        std::string head = "qcstation[" + std::to_string(getpid()) + "]: ";
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find('\n', at);
            std::string line = all.substr(at, end - at);
            if (line.rfind(head, 0) == 0) line = line.substr(head.size());
            else line = "?" + line;
            out += line + "\n";
            at = end == std::string::npos ? all.size() : end + 1;
        }
        return out;
    }
};

TEST_F(SyslogSink, SaysEachCauseOncePerChangeAndNothingBeforeItStarts) {
    slog_cause("network", "before the start");
    slog_start("qcstation");
    slog_resolved("link", "up: nothing was wrong, so nothing is said");
    slog_cause("link", "down");
    slog_cause("link", "down");
    slog_cause("network", "refused");
    slog_cause("link", "down");
    slog_resolved("link", "up");
    slog_resolved("link", "up");
    slog_cause("store", "locked");
    slog_cause("store", "locked");
    slog_clear("store");
    slog_cause("store", "locked");
    EXPECT_EQ(lines(), "down\nrefused\nup\nlocked\nlocked\n");
    slog_reset();
    slog_cause("store", "after the reset");
    EXPECT_EQ(lines(), "down\nrefused\nup\nlocked\nlocked\n");
}

// Runs body in a child process with a network namespace of its own, holding the veth pair
// qa (the station's) and qb (the segment's end), both down; "ok" or what went wrong.
std::string in_netns(const std::function<std::string()> &body) {
    return test_in_child([&] {
        if (unshare(CLONE_NEWNET) != 0) return std::string("unshare failed");
        if (std::system("ip link add qa type veth peer name qb 2>/dev/null") != 0) return std::string("no veth pair");
        return body();
    });
}

TEST_F(SyslogSink, DownInterfaceShowsOnlyTheRetryLineAndTheLogSaysWhy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace, raw sockets)";
    std::string got = in_netns([&] {
        setenv("QCSTATION_NET", "qa", 1);
        slog_start("qcstation");
        plat_init_headless(10);
        if (IPXOpenSocket(NPC_SOCKET) != 0) return std::string("no socket");
        IPXGetInternetworkAddress(interNetwork);
        // ESC at the retry screen, pressed while it stands (a key that came before the
        // screen was shown would not answer it); every screen until then is kept.
        struct Seen {
            int retries = 0;
            bool was_on = false;
            std::string screens;
        } seen;
        hl_on_idle(
            [](void *p) {
                auto *s = static_cast<Seen *>(p);
                bool on = test_screen_text(10, 5, 33) == "Can't find RIRIDU970 !  Retring !";
                if (on && !s->was_on) ++s->retries;
                if (on && s->was_on) hl_type_ahead(KEY_ESC);
                s->was_on = on;
                for (int r = 0; r < VID_ROWS; r++) s->screens += test_screen_text(r) + "\n";
            },
            &seen);
        int16_t r = search_test970();
        hl_on_idle(nullptr, nullptr);
        IPXCloseSocket(NPC_SOCKET);
        if (r != -1 || seen.retries < 1) return "the search ended with " + std::to_string(r);
        if (seen.screens.find("down") != std::string::npos || seen.screens.find("qa") != std::string::npos)
            return std::string("the cause is on the screen");
        // Then the cable goes in on the station's side only, then the segment comes up.
        for (const char *cmd : {"ip link set qa up", "ip link set qb up"}) {
            if (std::system(cmd) != 0) return std::string("ip failed");
            NetPipe p{};
            char err[256] = "";
            if (!netpipe_open("qa", &p, err, sizeof err)) return std::string(err);
            netpipe_close(&p);
        }
        return std::string("ok");
    });
    EXPECT_EQ(got, "ok");
    std::string all = test_read_file(log);
    size_t down = all.find("network qa: the interface is down\n");
    EXPECT_NE(down, std::string::npos) << all;
    EXPECT_EQ(all.find("network qa: the interface is down\n", down + 1), std::string::npos) << "said once: " << all;
    size_t carrier = all.find("network qa: no carrier (the cable or the switch port)\n");
    size_t up = all.find("network qa: the interface is up with a carrier\n");
    EXPECT_NE(carrier, std::string::npos) << all;
    EXPECT_NE(up, std::string::npos) << all;
    EXPECT_LT(down, carrier);
    EXPECT_LT(carrier, up);
}

}  // namespace
