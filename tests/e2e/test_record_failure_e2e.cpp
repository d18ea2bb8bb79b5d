// A record that cannot be written while the line runs: the station ends at once, with the
// terminal given back, status 1 and the reason on standard error, and what it had
// journaled before stays readable.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/sim_fixture.h"
#include "tests/support/testenv.h"
#include "tests/support/tmux_harness.h"

namespace {

constexpr double kWait = 40;

struct RecordFailure : ::testing::Test {
    SimFixture sim;
    TmuxSession s;
    std::string dir;
    void SetUp() override {
        ASSERT_TRUE(tmux_available()) << "tmux is needed: scripts/install-deps.sh installs it";
        dir = test_tmpdir("recfail");
        std::string err;
        ASSERT_TRUE(sim_start(&sim, "[tester]\nports = P\n[unit]\nmac = 00FF00000001\n", 20, &err)) << err;
    }
    void TearDown() override {
        tmux_kill(&s);
        sim_stop(&sim);
        test_rmtree(dir);
    }
};

}  // namespace

// The store is taken away while the station runs (a disk pulled, a file removed by hand):
// the next record it must write fails, and the station says so instead of testing on
// with nothing kept.
TEST_F(RecordFailure, StoreRemovedWhileRunningEndsTheStationWithTheReason) {
    const std::string store = dir + "/records.db";
    ASSERT_TRUE(tmux_start(&s, "cd " + dir + " && " QCSTATION_BIN " 0 1 0 1 1 0 0 0 0 1",
                           {"QCSTATION_NET=" + sim.locator, "QCSTATION_CLOCK_RATE=20", "QCSTATION_RECORDS=" + store},
                           "recfail", true));
    ASSERT_TRUE(tmux_wait_text(s, "SPACE:Continue", 24, 0, kWait)) << tmux_capture(s);
    for (const char *suffix : {"", "-wal", "-shm"}) unlink((store + suffix).c_str());
    // The start screen's SPACE: the tester found is the next thing the station records.
    ASSERT_TRUE(tmux_send_keys(s, {"Space"}));
    int status = -1;
    ASSERT_TRUE(tmux_wait_exit(s, kWait, &status)) << tmux_capture(s);
    EXPECT_EQ(status, 1);
    std::string pane = tmux_capture(s);
    EXPECT_NE(pane.find("qcstation: "), std::string::npos) << pane;
    EXPECT_NE(pane.find("records.db: the file was removed"), std::string::npos) << "the reason:\n" << pane;
    // Nothing of the unit was written after the record failed.
    EXPECT_EQ(sim_setmacs(&sim).size(), 0u);
}

namespace {

// What a shell command line prints.
std::string sh_out(const std::string &cmd) { return test_run({"sh", "-c", cmd}, nullptr, true); }

}  // namespace

// Ended by SIGTERM in the countdown of a MAC write: an orderly end, and the store keeps the
// pass half done, in the step it was in, for the next start to close as interrupted.
TEST_F(RecordFailure, EndedInTheMacWriteCountdownTheStepStaysJournaled) {
    const std::string store = dir + "/records.db";
    const std::vector<std::string> env = {"QCSTATION_NET=" + sim.locator, "QCSTATION_CLOCK_RATE=20",
                                          "QCSTATION_RECORDS=" + store};
    // FDelay 60: the countdown after the write lasts 72 station seconds.
    ASSERT_TRUE(tmux_start(&s, "cd " + dir + " && " QCSTATION_BIN " 0 60 0 1 1 0 0 0 0 1", env, "recterm"));
    ASSERT_TRUE(tmux_wait_text(s, "SPACE:Continue", 24, 0, kWait)) << tmux_capture(s);
    ASSERT_TRUE(tmux_send_keys(s, {"Space"}));
    ASSERT_TRUE(tmux_wait_text(s, "Waiting for Testing Print Server", 10, 15, kWait)) << tmux_capture(s);
    ASSERT_TRUE(tmux_send_keys(s, {"Space"}));
    ASSERT_TRUE(tmux_wait_text(s, "6", 24, 78, kWait)) << "the countdown in the 60s\n" << tmux_capture(s);
    std::string pid = sh_out("tmux -S " + s.socket + " display-message -p '#{pane_pid}'");
    ASSERT_FALSE(pid.empty());
    // The pane's shell runs the station as its child.
    ASSERT_EQ(std::system(("pkill -TERM -P " + pid).c_str()), 0);
    int status = -1;
    ASSERT_TRUE(tmux_wait_exit(s, kWait, &status)) << tmux_capture(s);
    EXPECT_EQ(status, 128 + SIGTERM) << "SIGTERM ends the station in order, then by the signal";
    tmux_kill(&s);

    const std::string q = "sqlite3 " + store +
                          " \"SELECT p.outcome || ' ' || s.kind || ' ' || s.state || ' ' || s.flag FROM passes p JOIN "
                          "steps s USING (record_id)\"";
    EXPECT_EQ(sh_out(q), "open mac_write open 1\n");
    EXPECT_EQ(sh_out("sqlite3 " + store + " 'PRAGMA integrity_check'"), "ok\n");

    // The next start closes the pass; ESC at its start screen ends it at once.
    ASSERT_TRUE(tmux_start(&s, "cd " + dir + " && " QCSTATION_BIN " 0 60 0 1 1 0 0 0 0 1", env, "recterm2"));
    ASSERT_TRUE(tmux_wait_text(s, "SPACE:Continue", 24, 0, kWait)) << tmux_capture(s);
    ASSERT_TRUE(tmux_send_keys(s, {"Escape"}));
    ASSERT_TRUE(tmux_wait_exit(s, kWait, &status)) << tmux_capture(s);
    EXPECT_EQ(sh_out(q), "interrupted mac_write interrupted 1\n");
}
