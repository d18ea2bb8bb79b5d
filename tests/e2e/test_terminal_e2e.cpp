// The station's terminal side end to end, the real qcstation in tmux against qcsim: keys as
// a terminal sends them (Alt+key, sequences the station does not know, a pasted line),
// the counts of a network row shown while it runs, and the system calls a ping costs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_evidence.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/testenv.h"
#include "tests/support/tmux_harness.h"

namespace {

constexpr double RATE = 10;
constexpr double WAIT = 40;  // seconds: a generous bound for any one screen to appear

class TerminalE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmux_available()) << "tmux is needed: scripts/install-deps.sh installs it";
        dir = test_tmpdir("terme2e");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        tmux_kill(&s);
        sim_stop(&sim);
        test_rmtree(dir);
    }
    // qcsim with the scenario, then the station with the arguments, in tmux.
    void start(const std::string &scenario, const std::string &args, double rate = RATE) {
        std::string err;
        ASSERT_TRUE(sim_start(&sim, scenario, rate, &err)) << err;
        ASSERT_TRUE(tmux_start(&s, "cd " + dir + " && " QCSTATION_BIN " " + args,
                               {"QCSTATION_NET=" + sim.locator, "QCSTATION_CLOCK_RATE=" + std::to_string(rate)},
                               "terminal"));
    }
    void wait(const std::string &text, int row, int col, TmuxScreen *scr = nullptr) {
        TmuxScreen local;
        ASSERT_TRUE(tmux_wait_text(s, text, row, col, WAIT, scr ? scr : &local))
            << "\"" << text << "\" not at " << row << "," << col << "\n"
            << tmux_capture(s);
    }
    void expect_exit(int expected) {
        int status = -1;
        ASSERT_TRUE(tmux_wait_exit(s, WAIT, &status)) << tmux_capture(s);
        EXPECT_EQ(status, expected);
    }
    int discoveries() { return (int)sim_log_lines(&sim, {"tester", "RX", "discover"}).size(); }

    SimFixture sim;
    TmuxSession s;
    std::string dir;
};

// At the retry prompt "PRESS ESC to Abort program", Alt+1 and a sequence the station does
// not know are not ESC: the search goes on. The ESC key alone ends the run.
TEST_F(TerminalE2E, OnlyALoneEscEndsTheRun) {
    ASSERT_NO_FATAL_FAILURE(start("[tester]\nfault = silent\n", "0 0 0 0 0 0 0 0 0 1"));
    ASSERT_NO_FATAL_FAILURE(wait("Can't find RIRIDU970 !  Retring !", 10, 5));
    for (const char *keys : {"M-1", "\x1b[99~", "M-q"}) {
        SCOPED_TRACE(keys);
        int before = discoveries();
        ASSERT_TRUE(keys[0] == 'M' ? tmux_send_keys(s, {keys}) : tmux_send_literal(s, keys));
        // Two more searches: the pause that saw the keys has passed, and the next one.
        ASSERT_TRUE(sim_wait_log(&sim, {"tester", "RX", "discover"}, before + 2, WAIT)) << tmux_capture(s);
    }
    ASSERT_TRUE(tmux_send_keys(s, {"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));
}

// In the editor of the first address, an unknown sequence is swallowed whole: "99" never
// reaches the digits, and Alt+letter types nothing either; the next digit does.
TEST_F(TerminalE2E, AnUnknownSequenceTypesNothingIntoTheAddressEditor) {
    ASSERT_NO_FATAL_FAILURE(start("[unit]\nmac = 00FF12345678\n", "0 0 0 0 0 0 0251 000000 FFFFFF 2"));
    ASSERT_NO_FATAL_FAILURE(wait("QC Tester : Phase 2", 24, 60));
    ASSERT_TRUE(tmux_send_keys(s, {"Space"}));
    TmuxScreen scr;
    ASSERT_NO_FATAL_FAILURE(wait("Please input First MAC Address :", 5, 10, &scr));
    const std::string shown = tmux_row_text(scr, 5, 43, 17);
    ASSERT_TRUE(tmux_send_literal(s, "\x1b[99~"));
    ASSERT_TRUE(tmux_send_keys(s, {"M-a"}));
    ASSERT_TRUE(tmux_send_keys(s, {"7"}));
    ASSERT_TRUE(tmux_wait_text(s, "7", 5, 52, WAIT, &scr)) << tmux_capture(s);
    std::string expected = shown;
    expected[9] = '7';  // the first digit the cursor starts on, and nothing else
    EXPECT_EQ(tmux_row_text(scr, 5, 43, 17), expected);
    ASSERT_TRUE(tmux_send_keys(s, {"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));
}

// A firmware path of 126 characters pasted at its prompt comes whole: the file opens.
TEST_F(TerminalE2E, APastedFirmwarePathArrivesWhole) {
    std::string rel = std::string(60, 'p') + "/" + std::string(58, 'q') + "/fw.bin";
    ASSERT_EQ(rel.size(), 126u);
    ASSERT_EQ(std::system(("mkdir -p " + dir + "/" + rel.substr(0, rel.rfind('/'))).c_str()), 0);
    ASSERT_TRUE(sim_write_fwimage(dir + "/" + rel));
    ASSERT_NO_FATAL_FAILURE(start("[unit]\nmac = 00FF00000001\n", "0 0 0 0 0 0 0 0 0 1 D"));
    ASSERT_NO_FATAL_FAILURE(wait("QC Tester : Phase 1", 24, 60));
    ASSERT_TRUE(tmux_send_keys(s, {"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("Please input file name of firmware : ", 5, 10));
    ASSERT_TRUE(tmux_send_literal(s, rel));
    ASSERT_TRUE(tmux_send_keys(s, {"Enter"}));
    ASSERT_NO_FATAL_FAILURE(wait("Waiting for Testing Print Server . . .", 10, 15));
    ASSERT_TRUE(tmux_send_keys(s, {"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));
}

// The send count of a network row as the terminal itself shows it (tmux's own pane, not
// the dump): with replies some milliseconds apart it climbs through many values while the
// row runs, and its final 128 and OK stand while the station waits for the operator.
TEST_F(TerminalE2E, CountsClimbOnTheTerminalDuringANetworkRow) {
    ASSERT_NO_FATAL_FAILURE(
        start("[tester]\nfast = 0\nports = P\n[unit]\nmac = 00FF00000001\ndelay_ms = 40\n", "0 0 0 0 0 0 0 0 0 1"));
    ASSERT_NO_FATAL_FAILURE(wait("QC Tester : Phase 1", 24, 60));
    ASSERT_TRUE(tmux_send_keys(s, {"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("Waiting for Testing Print Server . . .", 10, 15));
    ASSERT_TRUE(tmux_send_keys(s, {"Space"}));
    std::set<int> seen;
    std::string row;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(WAIT);
    while (std::chrono::steady_clock::now() < end) {
        std::string pane = tmux_capture(s);
        for (size_t at = 0; at < pane.size();) {
            size_t nl = pane.find('\n', at);
            std::string line = pane.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            at = nl == std::string::npos ? pane.size() : nl + 1;
            // The table's UTP row (capture-pane leaves out the blanks at the end of a row).
            if (line.size() >= 70 && line.compare(5, 6, "  UTP ") == 0) row = line;
        }
        if (!row.empty()) {
            int sent = std::atoi(row.c_str() + 23);
            if (sent > 0 && sent < 128) seen.insert(sent);
            if (row.compare(68, 2, "OK") == 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(seen.size(), 5u) << "counts the terminal showed while the row ran";
    ASSERT_GE(row.size(), 70u) << tmux_capture(s);
    EXPECT_EQ(row.substr(23, 3), "128") << row;
    EXPECT_EQ(row.substr(68, 2), "OK") << row;
    ASSERT_TRUE(tmux_send_keys(s, {"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));
}

// A ping of a network row costs the send, the poll and the read of its reply: no signal
// work, no poll of the terminal, no read that finds nothing but where the pipe has not
// been read for a millisecond (the station was held off the processor, and what came
// meanwhile came before the next listen); the screen's updates go out at most once a
// frame. Counted by strace between the marks bench_ping leaves, the status screen in tmux.
TEST_F(TerminalE2E, APingCostsItsSendItsPollAndTheReadOfItsReply) {
    const int pings = 1000;
    std::string trace = dir + "/ping.strace", out = dir + "/ping.out";
    ASSERT_TRUE(tmux_start(
        &s, "strace -ttt -o " + trace + " " BENCH_PING_BIN " --pings " + std::to_string(pings) + " --out " + out,
        {"ASAN_OPTIONS=detect_leaks=0"}, "pingcount"));  // the leak check cannot run traced
    int status = -1;
    ASSERT_TRUE(tmux_wait_exit(s, 120, &status));
    ASSERT_EQ(status, 0) << tmux_capture(s) << test_read_file(trace).substr(0, 2000);
    std::string result = test_read_file(out);
    size_t us_at = result.find("station_us=");
    ASSERT_NE(us_at, std::string::npos) << result;
    double seconds = std::atof(result.c_str() + us_at + 11) * pings / 1e6;

    std::map<std::string, int> calls;
    int needless_empty = 0;
    double last_read = 0;
    bool on = false;
    std::string text = test_read_file(trace);
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        double at = std::atof(line.c_str());
        std::string call = line.substr(line.find(' ') + 1);
        std::string name = call.substr(0, call.find('('));
        if (call.find("/bench-ping-begin") != std::string::npos) {
            on = true;
        } else if (call.find("/bench-ping-end") != std::string::npos) {
            on = false;
        } else if (on) {
            calls[name]++;
            if (name == "recvfrom" && call.find("EAGAIN") != std::string::npos && at - last_read < 0.0009)
                needless_empty++;
            if (name == "recvmmsg" || name == "recvfrom") last_read = at;
        }
    }
    EXPECT_EQ(calls["sendto"], pings);
    EXPECT_EQ(calls["recvmmsg"], pings);
    EXPECT_EQ(needless_empty, 0) << "reads that found nothing just after a read";
    // A ppoll per ping; a few more that woke for a frame of the screen.
    const int frames = (int)(seconds * 60) + 2;
    EXPECT_GE(calls["ppoll"], pings);
    EXPECT_LE(calls["ppoll"], pings + frames);
    int other = 0;
    std::string names;
    for (const auto &[name, n] : calls)
        if (name != "sendto" && name != "recvmmsg" && name != "ppoll" && name != "recvfrom") {
            other += n;
            names += " " + name + "=" + std::to_string(n);
        }
    EXPECT_LE(other, 16 * frames) << "in " << seconds << " s:" << names;
}

}  // namespace

// A terminal the station cannot draw on, one it does not know or one that cannot place
// the cursor, is refused before anything is shown: status 1, the reason on standard
// error, no screen, no network.
TEST_F(TerminalE2E, ATerminalThatCannotPlaceTheCursorIsRefusedAsAnUnknownOne) {
    for (const char *term : {"dumb", "no-such-terminal"}) {
        SCOPED_TRACE(term);
        tmux_kill(&s);
        s = TmuxSession{};
        std::string err = dir + "/err-" + term;
        ASSERT_TRUE(tmux_start(&s, "cd " + dir + " && " QCSTATION_BIN " 2>" + err,
                               {"QCSTATION_NET=vde://" + dir + "/no-switch-here", std::string("TERM=") + term},
                               "dumb"));
        ASSERT_NO_FATAL_FAILURE(expect_exit(1));
        std::string why;
        for (int i = 0; i < 200 && why.empty(); ++i) {
            why = test_read_file(err);
            if (why.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(why.find(std::string("cannot drive the terminal (TERM=") + term + ")"), std::string::npos) << why;
        EXPECT_EQ(why.find("IPX driver"), std::string::npos) << "it went on past the terminal: " << why;
        TmuxScreen scr;
        EXPECT_FALSE(tmux_read_screen(s, &scr)) << "a screen was drawn";
    }
}

// The cursor is an underline while the station runs, as the PC's was, and the terminal's
// own shape again once it has ended (here at once: no network).
TEST_F(TerminalE2E, TheCursorIsAnUnderlineAndTheTerminalsOwnShapeAtTheEnd) {
    std::string ready = dir + "/ready", out = dir + "/pane.out";
    ASSERT_TRUE(tmux_start(&s, "while [ ! -e " + ready + " ]; do sleep 0.01; done; " QCSTATION_BIN,
                           {"QCSTATION_NET=vde://" + dir + "/no-switch-here"}, "cursor"));
    // Everything the pane's programs write, from before the station starts.
    tmux_command(s, {"pipe-pane", "-t", "qc", "-o", "cat > " + out});
    ASSERT_TRUE(test_write_file(ready, ""));
    ASSERT_NO_FATAL_FAILURE(expect_exit(1));
    std::string bytes;
    for (int i = 0; i < 200; ++i) {
        bytes = test_read_file(out);
        if (bytes.find("IPX driver") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    size_t underline = bytes.find("\x1b[3 q"), back = bytes.rfind("\x1b[0 q");
    ASSERT_NE(underline, std::string::npos) << "no underline cursor";
    ASSERT_NE(back, std::string::npos) << "the cursor's shape was not given back";
    EXPECT_LT(underline, back);
    EXPECT_EQ(bytes.find("\x1b[3 q", underline + 1), std::string::npos) << "the underline after the end";
}

// Two SPACEs pressed together at a FAILURE banner: the first answers it; the second was
// there before the next unit's banner was out, so it answers nothing, and the next banner
// waits for a key pressed after it was shown.
TEST_F(TerminalE2E, AKeyPressedBeforeABannerWasShownDoesNotAnswerIt) {
    std::string err;
    ASSERT_TRUE(sim_start(&sim,
                          "[tester]\nfast = 0\nports = P\n[unit]\nmac = 00FF00000001\n"
                          "fault = status request=ptblock port=1 value=3\n[unit]\nmac = 00FF00000002\n"
                          "[unit]\nmac = 00FF00000003\n",
                          RATE, &err, {"--auto"}))
        << err;
    ASSERT_TRUE(tmux_start(&s, "cd " + dir + " && " QCSTATION_BIN " 0 0 0 0 0 0 0 0 0 1",
                           {"QCSTATION_NET=" + sim.locator, "QCSTATION_CLOCK_RATE=" + std::to_string(RATE)},
                           "together"));
    ASSERT_NO_FATAL_FAILURE(wait("QC Tester : Phase 1", 24, 60));
    ASSERT_TRUE(tmux_send_keys(s, {"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("Waiting for Testing Print Server . . .", 10, 15));
    ASSERT_TRUE(tmux_send_keys(s, {"Space"}));
    auto wait_decision = [&](EvOutcome want, TmuxScreen *scr) {
        EvOutcome got = EvOutcome::DownloadFailed;
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(WAIT);
        while (std::chrono::steady_clock::now() < end) {
            if (tmux_read_screen(s, scr) && ev_screen_decision(*scr, &got) && got == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    TmuxScreen scr;
    ASSERT_TRUE(wait_decision(EvOutcome::Failure, &scr)) << tmux_capture(s);
    ASSERT_TRUE(tmux_send_literal(s, "  "));  // together, in one write
    ASSERT_TRUE(wait_decision(EvOutcome::Pass, &scr)) << "the second unit's banner\n" << tmux_capture(s);
    ASSERT_TRUE(sim_wait_log(&sim, {"unit2", "RX", "ping"}));
    ASSERT_TRUE(tmux_send_keys(s, {"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));
    EXPECT_EQ(sim_log_lines(&sim, {"unit3", "RX"}).size(), 0u) << "the second banner was answered before it was seen";
}
