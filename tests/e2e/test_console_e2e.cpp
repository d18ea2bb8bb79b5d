// The console in a real terminal: the small console program runs in tmux at 80x25; the
// screen comes back through the dump (characters and attributes) and through tmux itself.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/testenv.h"
#include "tests/support/tmux_harness.h"

namespace {

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The shell that follows the program in the pane has the terminal back: it runs a typed
// command line, in line mode with echo, on the normal screen.
void expect_terminal_usable(const TmuxSession &s) {
    std::string stty = s.dir + "/stty";
    ASSERT_TRUE(tmux_send_literal(s, "stty -a > " + stty + ".tmp; mv " + stty + ".tmp " + stty + "\r"));
    std::string modes;
    for (int i = 0; i < 250 && modes.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        modes = test_read_file(stty);
    }
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes << tmux_capture(s);
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
    EXPECT_EQ(tmux_command(s, {"display-message", "-p", "-t", "qc", "#{alternate_on}"}), "0\n");
}

class ConsoleE2E : public ::testing::Test {
protected:
    TmuxSession s;
    void SetUp() override { ASSERT_TRUE(tmux_available()) << "tmux is needed: scripts/install-deps.sh installs it"; }
    void TearDown() override { tmux_kill(&s); }
    void start(const std::string &args, bool keep_shell = false) {
        ASSERT_TRUE(tmux_start(&s, std::string(QCCONSOLEDEMO_BIN) + " " + args,
                               {"QCSTATION_NET=vde://" + std::string("/tmp/qct-unused-net")}, "console", keep_shell));
    }
};

TEST_F(ConsoleE2E, KeyLineAndBlinkingMessageAttributesThenEscEndsAtOnce) {
    start("esc", true);
    TmuxScreen scr;
    ASSERT_TRUE(tmux_wait_text(s, "PRESS ESC to Abort program", 24, 0, 20.0, &scr));
    // Text in 7, the key name in 15.
    for (int c = 0; c < 26; ++c) EXPECT_EQ(scr.attr[24][c], (c >= 6 && c < 9) ? 15 : 7) << "column " << c;
    EXPECT_EQ(tmux_row_text(scr, 10, 5, 33), "Can't find RIRIDU970 !  Retring !");
    for (int c = 5; c < 38; ++c) EXPECT_EQ(scr.attr[10][c], 135) << "column " << c;
    // Control bytes are glyphs in the dump and on the terminal, never sequences.
    EXPECT_EQ(tmux_row_text(scr, 12, 5, 21), "Glyphs: \x18\x19 \x01 \x1b[31m \xb0\xdb");

    std::string pane = tmux_capture(s, true);
    EXPECT_NE(pane.find("Glyphs: \u2191\u2193 \u263a \u2190[31m \u2591\u2588"), std::string::npos) << pane;
    EXPECT_NE(pane.find("\x1b[5m"), std::string::npos) << "blinking shown as blinking";

    double t0 = now_s();
    ASSERT_TRUE(tmux_send_keys(s, {"Escape"}));
    int status = -1;
    ASSERT_TRUE(tmux_wait_exit(s, 10.0, &status));
    double took = now_s() - t0;
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 5.0);  // a hang guard; it takes a few tens of milliseconds
    std::printf("ESC to exit: %.3f s\n", took);

    expect_terminal_usable(s);
}

// A key pressed once the key line is on the terminal answers it, even when the program
// waits for the screen to be shown a second time before it reads the key (a decision's key
// line and its key read each do); a SPACE there was once dropped.
TEST_F(ConsoleE2E, AKeyPressedAfterThePromptIsShownAnswersIt) {
    start("prompt");
    ASSERT_TRUE(tmux_wait_text(s, "SPACE:Continue", 24, 0, 20.0));
    ASSERT_TRUE(tmux_send_keys(s, {"Space"}));
    TmuxScreen scr;
    ASSERT_TRUE(tmux_wait_text(s, "KEY 32", 5, 5, 20.0, &scr)) << tmux_capture(s);
    ASSERT_TRUE(tmux_send_keys(s, {"Escape"}));
    int status = -1;
    ASSERT_TRUE(tmux_wait_exit(s, 10.0, &status));
    EXPECT_EQ(status, 0);
}

TEST_F(ConsoleE2E, LabelSentInOneBurstIsReadWholeAndKeysTypedWhileBusyAreDropped) {
    start("label");
    ASSERT_TRUE(tmux_wait_text(s, "BUSY", 5, 5, 20.0));
    ASSERT_TRUE(tmux_send_literal(s, "x"));  // typed while the station is busy
    TmuxScreen scr;
    ASSERT_TRUE(tmux_wait_text(s, "Scan label:", 5, 5, 20.0, &scr));
    ASSERT_TRUE(tmux_send_literal(s, "0011AABBCCDD\r"));
    ASSERT_TRUE(tmux_wait_text(s, "KEYS", 7, 5, 20.0, &scr));
    EXPECT_EQ(tmux_row_text(scr, 7, 5, 23), "KEYS 13 [0011AABBCCDD] ");
    ASSERT_TRUE(tmux_send_keys(s, {"Escape"}));
    int status = -1;
    ASSERT_TRUE(tmux_wait_exit(s, 10.0, &status));
    EXPECT_EQ(status, 0);
}

TEST_F(ConsoleE2E, SigtermAndCtrlCEndThroughTheExitHandlerAndThenBySignal) {
    for (int how = 0; how < 2; ++how) {
        SCOPED_TRACE(how ? "Ctrl+C" : "SIGTERM");
        if (how) {
            tmux_kill(&s);
            s = TmuxSession{};
        }
        std::string pidfile = "/tmp/qct-pid-" + std::to_string(getpid()) + "-" + std::to_string(how);
        start("esc " + pidfile);
        ASSERT_TRUE(tmux_wait_text(s, "PRESS ESC", 24, 0, 20.0));
        if (how) {
            ASSERT_TRUE(tmux_send_keys(s, {"C-c"}));
        } else {
            int pid = std::atoi(test_read_file(pidfile).c_str());
            ASSERT_GT(pid, 0);
            kill(pid, SIGTERM);
        }
        int status = -1;
        ASSERT_TRUE(tmux_wait_exit(s, 10.0, &status));
        // The handler cleared the screen, then the station died of the signal.
        EXPECT_EQ(status, 128 + (how ? SIGINT : SIGTERM));
        TmuxScreen scr;
        ASSERT_TRUE(tmux_read_screen(s, &scr));
        EXPECT_EQ(tmux_row_text(scr, 24), std::string(80, ' '));
        std::remove(pidfile.c_str());
    }
}

TEST_F(ConsoleE2E, ACrashStillGivesTheTerminalBack) {
    for (const char *how : {"crash", "abort"}) {
        SCOPED_TRACE(how);
        tmux_kill(&s);
        s = TmuxSession{};
        start(how, true);
        int status = -1;
        ASSERT_TRUE(tmux_wait_exit(s, 20.0, &status));
        EXPECT_NE(status, 0);
        expect_terminal_usable(s);
    }
}

TEST_F(ConsoleE2E, SmallTerminalShowsANoteAndResizeRedraws) {
    start("esc");
    ASSERT_TRUE(tmux_wait_text(s, "PRESS ESC", 24, 0, 20.0));
    tmux_command(s, {"resize-window", "-t", "qc", "-x", "60", "-y", "20"});
    std::string pane;
    for (int i = 0; i < 250; ++i) {
        pane = tmux_capture(s);
        if (pane.find("needs 80x25") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(pane.find("needs 80x25"), std::string::npos) << pane;
    tmux_command(s, {"resize-window", "-t", "qc", "-x", "80", "-y", "25"});
    for (int i = 0; i < 250; ++i) {
        pane = tmux_capture(s);
        if (pane.find("Retring") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(pane.find("Can't find RIRIDU970 !  Retring !"), std::string::npos) << pane;
    EXPECT_NE(pane.find("PRESS ESC to Abort program"), std::string::npos) << pane;
}

}  // namespace
