// The model selection of a real qcstation started with the "C" option, in tmux: the bar
// moved with the terminal's arrow keys, the chosen model on the start screen, and the
// exits when nothing is chosen.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/sim_fixture.h"
#include "tests/support/testenv.h"
#include "tests/support/tmux_harness.h"

namespace {

// Drives the station in a tmux session against a simulator and judges its model list by screen
// text, cell attributes and exit status. A test puts model.dat in the temporary directory, or
// removes it, before start_station launches the program there. Keys then go out through tmux, and
// wait_bar polls until the redraw has settled. The simulator must be up first because its locator
// is passed in the station's environment.
class ModelSelectE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmux_available()) << "tmux is needed: scripts/install-deps.sh installs it";
        std::string err;
        ASSERT_TRUE(sim_start(&sim, "", 5, &err)) << err;
        dir = test_tmpdir("modele2e");
    }
    void TearDown() override {
        tmux_kill(&s);
        sim_stop(&sim);
        // TearDown also runs after a failed ASSERT in SetUp, when dir may still be empty.
        if (!dir.empty()) test_rmtree(dir);
    }
    void start_station() {
        ASSERT_TRUE(tmux_start(&s, "cd " + dir + " && " QCSTATION_BIN " 0 0 0 0 0 0 00 000000 000000 1 C",
                               {"QCSTATION_NET=" + sim.locator, "QCSTATION_CLOCK_RATE=5"}, "modelsel"));
    }
    // Waits until the bar stands on the entry at (row, col) and nowhere else.
    bool wait_bar(int row, int col, TmuxScreen *scr) {
        // 500 polls 20 ms apart give the screen at least 10 s to settle.
        for (int i = 0; i < 500; ++i) {
            if (tmux_read_screen(s, scr) && scr->attr[row][col] == 0x70) {
                int bars = 0;
                // The list fills rows 2 to 21 in two columns, so entry n stands at row 2 + n % 20,
                // column 0 or 40. Counting the bars rejects a screen caught with both the old and
                // the new one.
                for (int r = 2; r <= 21; ++r) bars += (scr->attr[r][0] == 0x70) + (scr->attr[r][40] == 0x70);
                if (bars == 1) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    SimFixture sim;
    TmuxSession s;
    std::string dir;
};

// Zero padding keeps names three characters wide: entries(25) gives M00 to M24.
std::string entries(int n) {
    std::string f;
    for (int i = 0; i < n; ++i) f += "M" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\r\n";
    return f;
}

}  // namespace

TEST_F(ModelSelectE2E, ArrowKeysMoveTheBarAndSpaceChooses) {
    ASSERT_TRUE(test_write_file(dir + "/model.dat", entries(25)));
    start_station();
    TmuxScreen scr;
    ASSERT_TRUE(tmux_wait_text(s, "Select Testing Model Name", 0, 27, 20.0, &scr));
    ASSERT_TRUE(wait_bar(2, 0, &scr));
    // Entry 24 is the fifth of the right column: row 2 + 4.
    EXPECT_EQ(tmux_row_text(scr, 6, 40, 3), "M24");
    EXPECT_EQ(tmux_row_text(scr, 24, 28, 2), "\x18\x19");

    ASSERT_TRUE(tmux_send_keys(s, {"Down", "Down", "Down", "Right"}));
    EXPECT_TRUE(wait_bar(5, 40, &scr)) << "right from entry 3 goes to entry 23";
    ASSERT_TRUE(tmux_send_keys(s, {"Left"}));
    EXPECT_TRUE(wait_bar(5, 0, &scr));
    // Four steps down from entry 3 reach entry 7, whose right neighbour would be 27, past the last
    // entry, 24.
    ASSERT_TRUE(tmux_send_keys(s, {"Down", "Down", "Down", "Down", "Right"}));
    EXPECT_TRUE(wait_bar(9, 0, &scr)) << "right from entry 7 does nothing";
    ASSERT_TRUE(tmux_send_keys(s, {"Up", "Up", "Up", "Up", "Right"}));
    ASSERT_TRUE(wait_bar(5, 40, &scr));

    ASSERT_TRUE(tmux_send_keys(s, {"Space"}));
    ASSERT_TRUE(tmux_wait_text(s, "Testing Model Name :", 7, 5, 30.0, &scr)) << tmux_capture(s);
    // The trailing blank shows that the name ends after M23.
    EXPECT_EQ(tmux_row_text(scr, 7, 26, 4), "M23 ");
    EXPECT_EQ(scr.attr[7][26], 112);

    ASSERT_TRUE(tmux_send_keys(s, {"Escape"}));
    int status = -1;
    ASSERT_TRUE(tmux_wait_exit(s, 20.0, &status));
    EXPECT_EQ(status, 0);
}

TEST_F(ModelSelectE2E, NothingChosenEndsTheProgramWithStatusOne) {
    // ESC on the list, then an empty list (SPACE cannot choose), then no file at all.
    struct {
        const char *file;
        // A null key means that no list is expected, only the exit.
        const char *key;
    } cases[] = {{"PS-1\r\nPS-2\r\n", "Escape"}, {"", "Space"}, {nullptr, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key ? c.key : "no file");
        // Clears the file of the previous round; in the first round there is none, and the result
        // is ignored.
        std::remove((dir + "/model.dat").c_str());
        if (c.file) {
            ASSERT_TRUE(test_write_file(dir + "/model.dat", c.file));
        }
        start_station();
        TmuxScreen scr;
        if (c.key) {
            ASSERT_TRUE(tmux_wait_text(s, "Select Testing Model Name", 0, 27, 20.0, &scr));
            if (!*c.file) {
                ASSERT_TRUE(tmux_wait_text(s, "Cannot find Model Name!", 10, 25, 20.0, &scr));
                EXPECT_EQ(scr.attr[10][25], 0x87);
            }
            ASSERT_TRUE(tmux_send_keys(s, {c.key}));
        }
        int status = -1;
        ASSERT_TRUE(tmux_wait_exit(s, 20.0, &status));
        EXPECT_EQ(status, 1);
        // The next round starts its station in the same s.
        tmux_kill(&s);
    }
}
