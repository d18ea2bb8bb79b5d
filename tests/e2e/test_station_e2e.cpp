// The whole station end to end: the real qcstation in tmux against qcsim, keys sent as a
// terminal sends them, screens read back from the dump. Each test plays one run of the
// line: phase 1 units, phase 2 by hand and by barcode, a failing unit, firmware downloads.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e_fixture.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/testenv.h"
#include "tests/support/tmux_harness.h"

namespace {

constexpr double RATE = 10;

// The tester of the start-screen table: 10/100 with BNC, two parallel ports and a serial.
const char *const TESTER = "[tester]\nfw = 2.20a\nbnc = 1\nfast = 1\nports = P P S\n";

class StationE2E : public E2EFixture {
protected:
    StationE2E() : E2EFixture("stae2e", RATE) {}
    void start_sim(const std::string &units, bool auto_attach, const char *tester = TESTER) {
        E2EFixture::start_sim(std::string(tester) + units, auto_attach);
    }
    void start_station(const std::string &args, bool keep_shell = false) {
        ASSERT_TRUE(tmux_start(&s, "cd " + dir + " && " QCSTATION_BIN " " + args,
                               {"QCSTATION_NET=" + sim.locator, "QCSTATION_CLOCK_RATE=" + std::to_string((int)RATE)},
                               "station", keep_shell));
    }
    std::vector<std::string> setmacs() { return sim_setmacs(&sim); }
    // The shell after the program (keep_shell) runs a command and shows its output.
    void expect_shell_usable() {
        ASSERT_NO_FATAL_FAILURE(keys({"echo qc-$((40+2))", "Enter"}));
        bool ok = false;
        for (int i = 0; i < 400 && !ok; i++) {
            ok = tmux_capture(s).find("qc-42") != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_TRUE(ok) << tmux_capture(s);
    }
};

std::string blank_row() { return std::string(80, ' '); }

std::string row_of(std::vector<std::pair<int, std::string>> pieces) {
    std::string r = blank_row();
    for (auto &[col, text] : pieces) r.replace(col, text.size(), text);
    return r;
}

void expect_attr(const TmuxScreen &scr, int row, int col, int len, uint8_t attr) {
    for (int c = col; c < col + len; c++) EXPECT_EQ(scr.attr[row][c], attr) << "row " << row << " col " << c;
}

// The address shown on the status screen's row 3, as 12 hex digits.
std::string shown_mac(const TmuxScreen &scr) {
    std::string t = tmux_row_text(scr, 3, 21, 17), m;
    for (int i = 0; i < 6; i++) m += t.substr(3 * i, 2);
    return m;
}

// The next temporary address: one up, 00-FF in front, and 7D or 7E in bytes 2 to 5 skipped.
std::string next_temporary(const std::string &mac) {
    unsigned b[6];
    for (int i = 0; i < 6; i++) std::sscanf(mac.c_str() + 2 * i, "%2x", &b[i]);
    for (int i = 5; i >= 0; i--) {
        b[i] = (b[i] + 1) & 0xFF;
        if (b[i] != 0) break;
    }
    b[0] = 0x00;
    b[1] = 0xFF;
    for (int i = 2; i < 6; i++)
        if (b[i] == 0x7D || b[i] == 0x7E) b[i] = 0x7F;
    char out[13];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return out;
}

}  // namespace

// Start screen, then three units in phase 1, each given the next temporary address, and
// ESC: status 0 and a shell that still works in the same terminal.
TEST_F(StationE2E, StartScreenAndPhaseOneUnitsInARow) {
    ASSERT_NO_FATAL_FAILURE(
        start_sim("[unit]\nmac = 00FF00000001\n[unit]\nmac = 00FF00000002\n[unit]\nmac = 00FF00000003\n", true));
    ASSERT_NO_FATAL_FAILURE(start_station("0 0 0 0 0 0 0 0 0 1", true));
    TmuxScreen scr;
    ASSERT_NO_FATAL_FAILURE(wait("QC Tester : Phase 1", 24, 60, &scr));
    std::vector<std::string> expected(25, blank_row());
    expected[2] = row_of({{5, "Print Server Production QC Tester, Version 2.20"}});
    expected[3] = tmux_row_text(scr, 3);  // the notice line: any text from column 5
    expected[5] = row_of({{5, "Tester F/W Version 2.20a"}});
    expected[7] = row_of({{5, "Print Server Port Number :"}});
    expected[9] = row_of({{5, "UTP        1  (10/100 Fast Ethernet)"}});
    expected[10] = row_of({{5, "BNC        1"}});
    expected[11] = row_of({{5, "PARALLEL   2"}});
    expected[12] = row_of({{5, "SERIAL     1"}});
    expected[24] = row_of({{0, "SPACE:Continue         ESC:Exit"}, {60, "QC Tester : Phase 1"}});
    for (int r = 0; r < 25; r++) EXPECT_EQ(tmux_row_text(scr, r), expected[r]) << "row " << r;
    EXPECT_EQ(tmux_row_text(scr, 3, 0, 5), "     ");
    EXPECT_NE(tmux_row_text(scr, 3, 5, 1), " ");
    expect_attr(scr, 2, 0, 80, 7);
    expect_attr(scr, 9, 0, 80, 7);
    expect_attr(scr, 24, 0, 5, 15);
    expect_attr(scr, 24, 5, 18, 7);
    expect_attr(scr, 24, 23, 3, 15);
    expect_attr(scr, 24, 26, 54, 7);
    EXPECT_EQ(scr.cursor_row, 24);
    EXPECT_EQ(scr.cursor_col, 0);

    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("Waiting for Testing Print Server . . .", 10, 15));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    std::vector<std::string> macs;
    for (int unit = 0; unit < 3; unit++) {
        ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
        macs.push_back(shown_mac(scr));
        EXPECT_EQ(tmux_row_text(scr, 11, 5, 11), "  UTP(100M)");
        EXPECT_EQ(tmux_row_text(scr, 12, 23, 3), "128");
        ASSERT_NO_FATAL_FAILURE(keys({unit < 2 ? "Space" : "Escape"}));
        if (unit < 2) {
            ASSERT_NO_FATAL_FAILURE(wait(" ", 16, 33));  // the next unit's screen
        }
    }
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));

    EXPECT_EQ(macs[0].substr(0, 4), "00FF");
    EXPECT_EQ(macs[1], next_temporary(macs[0]));
    EXPECT_EQ(macs[2], next_temporary(macs[1]));
    EXPECT_EQ(setmacs(),
              (std::vector<std::string>{"flag=1 mac=" + macs[0], "flag=1 mac=" + macs[1], "flag=1 mac=" + macs[2]}));
    ASSERT_NO_FATAL_FAILURE(expect_shell_usable());
}

// Phase 2 by hand: the first address typed with real arrow keys, TAB after the test, a
// replacement address stepped with the down arrow, the unit written again.
TEST_F(StationE2E, PhaseTwoManualWithTabAndAReplacementAddress) {
    ASSERT_NO_FATAL_FAILURE(start_sim("[unit]\nmac = 00FF12345678\n", false));
    ASSERT_NO_FATAL_FAILURE(start_station("0 0 0 0 0 0 02A0 000000 FFFFFF 2"));
    ASSERT_NO_FATAL_FAILURE(wait("QC Tester : Phase 2", 24, 60));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    TmuxScreen scr;
    ASSERT_NO_FATAL_FAILURE(wait("Please input First MAC Address :", 5, 10, &scr));
    EXPECT_EQ(scr.attr[5][43], 112);
    // The cursor starts on byte 3: six lefts to the first digit, then twelve digits.
    ASSERT_NO_FATAL_FAILURE(keys({"Left", "Left", "Left", "Left", "Left", "Left", "Right", "Left"}));
    ASSERT_NO_FATAL_FAILURE(keys({"02a0b1000010"}));
    ASSERT_NO_FATAL_FAILURE(wait("02 A0 B1 00 00 10", 5, 43));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("Waiting for Testing Print Server . . .", 10, 15));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));

    ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
    EXPECT_EQ(shown_mac(scr), "02A0B1000010");
    ASSERT_NO_FATAL_FAILURE(wait("TAB:Modify MAC Address", 24, 40, &scr));
    EXPECT_EQ(scr.attr[24][40], 15);
    ASSERT_NO_FATAL_FAILURE(keys({"Tab"}));
    ASSERT_NO_FATAL_FAILURE(wait("    NEW MAC Address :", 7, 10, &scr));
    EXPECT_EQ(tmux_row_text(scr, 5, 10, 39), "Current MAC Address : 02 A0 B1 00 00 10");
    EXPECT_EQ(tmux_row_text(scr, 7, 32, 17), "02 A0 B1 00 00 10");
    ASSERT_NO_FATAL_FAILURE(keys({"Down", "Down", "Up"}));
    ASSERT_NO_FATAL_FAILURE(wait("02 A0 B1 00 00 11", 7, 32));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
    EXPECT_EQ(shown_mac(scr), "02A0B1000011");
    ASSERT_NO_FATAL_FAILURE(keys({"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));
    EXPECT_EQ(setmacs(), (std::vector<std::string>{"flag=1 mac=02A0B1000010", "flag=1 mac=02A0B1000011"}));
}

// Phase 2 with a scanner: each label arrives in one burst, the first on the waiting
// screen, the next one at the decision after the test.
TEST_F(StationE2E, PhaseTwoBarcodeLabelsInOneBurst) {
    ASSERT_NO_FATAL_FAILURE(
        start_sim("[unit]\nmac = 00FF00000001\nlabel = 02A0B1C2D3E4\n"
                  "[unit]\nmac = 00FF00000002\nlabel = 02A0B1C2D3E5\n",
                  true));
    ASSERT_NO_FATAL_FAILURE(start_station("1 0 0 0 0 0 02A0 000000 FFFFFF 2"));
    ASSERT_NO_FATAL_FAILURE(wait("QC Tester : Phase 2", 24, 60));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    TmuxScreen scr;
    ASSERT_NO_FATAL_FAILURE(wait("Waiting for Testing Print Server . . .", 10, 15, &scr));
    EXPECT_EQ(tmux_row_text(scr, 24, 0, 31), "BARCODE:Continue       ESC:Exit");
    ASSERT_TRUE(tmux_send_literal(s, "02a0b1c2d3e4\r"));
    ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
    EXPECT_EQ(shown_mac(scr), "02A0B1C2D3E4");
    EXPECT_EQ(tmux_row_text(scr, 24, 0, 7), "BARCODE");
    ASSERT_TRUE(tmux_send_literal(s, "02A0B1C2D3E5\r"));
    ASSERT_NO_FATAL_FAILURE(wait("02 A0 B1 C2 D3 E5", 3, 21));
    ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
    ASSERT_NO_FATAL_FAILURE(keys({"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));
    EXPECT_EQ(setmacs(), (std::vector<std::string>{"flag=1 mac=02A0B1C2D3E4", "flag=1 mac=02A0B1C2D3E5"}));
}

// A unit whose loopback comes back wrong: the port row fails and FAILURE blinks; F1 sends
// the factory reset and checks the name again, the banner is drawn anew.
TEST_F(StationE2E, FailingUnitAndFactoryResetWithF1) {
    ASSERT_NO_FATAL_FAILURE(start_sim("[unit]\nmac = 00FF00000001\nfault = loopback-corrupt offset=40\n", false));
    // Header 0251 fits the default first address, so SPACE takes it as it stands. A
    // factory_wait of 10 keeps "Factory Reset..." up for about a second of real time, long
    // enough to be seen on a busy machine.
    ASSERT_NO_FATAL_FAILURE(start_station("0 0 0 0 10 1 0251 000000 FFFFFF 2"));
    ASSERT_NO_FATAL_FAILURE(wait("QC Tester : Phase 2", 24, 60));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("Please input First MAC Address :", 5, 10));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("Waiting for Testing Print Server . . .", 10, 15));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    TmuxScreen scr;
    ASSERT_NO_FATAL_FAILURE(wait_banner(false, &scr));
    static const char *const failure[] = {
        "FFFFF   A    III  L     U   U  RRRR   EEEEE", "F      A A    I   L     U   U  R   R  E    ",
        "F     A   A   I   L     U   U  R   R  E    ", "FFFF  A   A   I   L     U   U  RRRR   EEEE ",
        "F     AAAAA   I   L     U   U  R R    E    ", "F     A   A   I   L     U   U  R  R   E    ",
        "F     A   A  III  LLLLL  UUU   R   R  EEEEE"};
    for (int r = 0; r < 7; r++) {
        EXPECT_EQ(tmux_row_text(scr, 16 + r, 18, 43), failure[r]) << "row " << 16 + r;
        expect_attr(scr, 16 + r, 18, 43, 135);
    }
    EXPECT_EQ(tmux_row_text(scr, 8, 68, 7), "Failure");
    EXPECT_EQ(scr.attr[8][68], 135);
    EXPECT_EQ(tmux_row_text(scr, 24, 65, 15), "F1:FactoryReset");
    EXPECT_EQ(scr.attr[24][65], 15);
    int resets = count({"unit1", "RX", "factory"});

    ASSERT_NO_FATAL_FAILURE(keys({"F1"}));
    ASSERT_NO_FATAL_FAILURE(wait("Factory Reset...", 20, 20, &scr));
    EXPECT_EQ(tmux_row_text(scr, 16, 18, 43), blank_row().substr(0, 43)) << "banner cleared first";
    ASSERT_NO_FATAL_FAILURE(wait_banner(false, &scr));
    EXPECT_EQ(count({"unit1", "RX", "factory"}), resets + 1);
    ASSERT_NO_FATAL_FAILURE(keys({"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));
}

// Phase 1 with the download: the file named at start, the transfer with its screens, a
// refused download passed over with SPACE and another that ends the run with ESC.
TEST_F(StationE2E, PhaseOneDownloadsAndRefusedDownloads) {
    ASSERT_TRUE(sim_write_fwimage(dir + "/fw.bin"));
    ASSERT_NO_FATAL_FAILURE(
        start_sim("[unit]\nmac = 00FF00000001\n"
                  "[unit]\nmac = 00FF00000002\nfault = status request=dlrequest value=1\n"
                  "[unit]\nmac = 00FF00000003\nfault = status request=dlrequest value=1\n",
                  true));
    ASSERT_NO_FATAL_FAILURE(start_station("0 0 0 0 0 0 0 0 0 1 d"));
    ASSERT_NO_FATAL_FAILURE(wait("QC Tester : Phase 1", 24, 60));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("Please input file name of firmware : ", 5, 10));
    ASSERT_NO_FATAL_FAILURE(keys({"fw.bin", "Enter"}));
    ASSERT_NO_FATAL_FAILURE(wait("Waiting for Testing Print Server . . .", 10, 15));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));

    TmuxScreen scr;
    ASSERT_NO_FATAL_FAILURE(wait("Downloading firmware : fw.bin", 20, 20, &scr));
    expect_attr(scr, 20, 43, 6, 112);
    expect_attr(scr, 20, 20, 23, 7);
    // Some percentage while the blocks go out.
    EXPECT_TRUE(wait_for(
        [](const TmuxScreen &x) {
            std::string p = tmux_row_text(x, 24, 75, 4);
            return p.back() == '%' && p != "100%" && p.find_first_of("0123456789") != std::string::npos;
        },
        &scr))
        << tmux_capture(s);
    ASSERT_NO_FATAL_FAILURE(wait("Download Completed, Please wait...", 20, 20, &scr));
    EXPECT_TRUE(wait_for([](const TmuxScreen &x) { return tmux_row_text(x, 24, 78, 2) == "19"; }, &scr))
        << "the countdown of FDelay + SWDelay + 20";
    EXPECT_EQ(tmux_row_text(scr, 24, 0, 78), blank_row().substr(0, 78));
    ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));

    // Unit 2 refuses: the prompt, SPACE, and unit 3 comes without a test of unit 2.
    ASSERT_NO_FATAL_FAILURE(wait("Download failed !!!", 20, 20, &scr));
    EXPECT_EQ(scr.attr[20][20], 135);
    EXPECT_EQ(tmux_row_text(scr, 24, 0, 39), "SPACE:Next Print Server        ESC:Exit");
    EXPECT_EQ(scr.attr[24][0], 15);
    EXPECT_EQ(scr.attr[24][31], 15);
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    ASSERT_TRUE(sim_wait_log(&sim, {"unit3", "RX", "dlrequest"}, 1, WAIT));
    ASSERT_NO_FATAL_FAILURE(wait("Download failed !!!", 20, 20, &scr));
    ASSERT_NO_FATAL_FAILURE(keys({"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));

    EXPECT_EQ(count({"unit1", "EVENT download complete blocks=512"}), 1);
    EXPECT_EQ(count({"unit2", "RX", "ping"}), 0);
    EXPECT_EQ(count({"unit3", "RX", "ping"}), 0);
    // The download step writes each unit's address; the loop then sends it with flag 0,
    // and a unit whose download failed keeps the address for the next one.
    std::vector<std::string> writes = setmacs();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].substr(0, 11), "flag=1 mac=");
    EXPECT_EQ(writes[1], "flag=0 " + writes[0].substr(7));
    EXPECT_EQ(writes[2], "flag=1 mac=" + next_temporary(writes[0].substr(11)));
    EXPECT_EQ(writes[3], writes[2]);
}

// Phase 2 with the download: the first-address prompt moves down to row 10, the transfer
// goes to the unit's present address; then the tester stops answering: the retry screen,
// and ESC there ends the program.
TEST_F(StationE2E, PhaseTwoDownloadThenTheTesterFallsSilent) {
    ASSERT_TRUE(sim_write_fwimage(dir + "/image.bin"));
    ASSERT_NO_FATAL_FAILURE(start_sim("[unit]\nmac = 00FF00000001\n", false));
    ASSERT_NO_FATAL_FAILURE(start_station("0 0 0 0 0 0 0251 000000 FFFFFF 2 D"));
    ASSERT_NO_FATAL_FAILURE(wait("QC Tester : Phase 2", 24, 60));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("Please input file name of firmware : ", 5, 10));
    ASSERT_NO_FATAL_FAILURE(keys({"image.bin", "Enter"}));
    TmuxScreen scr;
    ASSERT_NO_FATAL_FAILURE(wait("Please input First MAC Address :", 10, 10, &scr));
    EXPECT_EQ(tmux_row_text(scr, 5, 0, 80).find("Please input First MAC Address"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("Waiting for Testing Print Server . . .", 10, 15));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("Downloading firmware : image.bin", 20, 20, &scr));
    ASSERT_NO_FATAL_FAILURE(wait("Download Completed, Please wait...", 20, 20, &scr));
    ASSERT_NO_FATAL_FAILURE(wait_banner(true, &scr));
    EXPECT_EQ(count({"unit1", "EVENT download complete blocks=512"}), 1);
    // The image went to the address the unit had; the new one was written afterwards.
    EXPECT_GT(count({"unit1", "RX", "dlblock"}), 0);
    EXPECT_EQ(setmacs(), (std::vector<std::string>{"flag=0 mac=025143000000", "flag=1 mac=025143000000"}));

    ASSERT_TRUE(sim_send(&sim, "fault tester silent"));
    ASSERT_TRUE(sim_wait_log(&sim, {"COMMAND fault tester silent"}, 1, WAIT));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("Can't get current Print Server MAC Address !  Retring !", 10, 5, &scr));
    EXPECT_EQ(scr.attr[10][5], 135);
    ASSERT_NO_FATAL_FAILURE(wait("PRESS ESC to Abort program", 24, 0, &scr));
    EXPECT_EQ(scr.attr[24][6], 15);
    ASSERT_NO_FATAL_FAILURE(keys({"Escape"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(0));
}

// The ends before the screen is taken over, in a real terminal: a bad hexadecimal MAC
// argument leaves the terminal exactly as it was (status 255); without a network the
// message stays readable in the shell afterwards (status 1).
TEST_F(StationE2E, EarlyEndsLeaveTheTerminalReadable) {
    struct Case {
        const char *args;
        int status;
        const char *shown;
    } cases[] = {{"0 0 0 0 0 0 02A0 00000G FFFFFF 2", 255, nullptr},
                 {"0 0 0 0 0 0 02A0 000000 FFFFFF 2", 1, "IPX driver not exist !"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_TRUE(tmux_start(&s, "echo before-the-station; " QCSTATION_BIN " " + std::string(c.args),
                               {"QCSTATION_NET=vde://" + dir + "/no-switch-here"}, "early", true));
        int status = -1;
        ASSERT_TRUE(tmux_wait_exit(s, WAIT, &status));
        EXPECT_EQ(status, c.status);
        // The shell that follows shows its prompt once the program is gone.
        std::string pane;
        for (int i = 0; i < 400; i++) {
            pane = tmux_capture(s);
            if (pane.find_first_of("$#") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_NE(pane.find("before-the-station"), std::string::npos) << pane;
        if (c.shown) {
            EXPECT_NE(pane.find(c.shown), std::string::npos) << pane;
        } else {
            EXPECT_EQ(test_read_file(s.dump_path), "") << "the screen was touched";
            // Between the line before and the prompt of the shell that follows, only the one
            // line of standard error that names the argument.
            std::string second = pane.substr(pane.find('\n') + 1);
            EXPECT_EQ(second.rfind("qcstation: argument 8 \"00000G\": not 6 hexadecimal digits\n", 0), 0u) << pane;
            std::string third = second.substr(second.find('\n') + 1);
            EXPECT_TRUE(!third.empty() && (third[0] == '$' || third[0] == '#')) << pane;
        }
        tmux_kill(&s);
    }
}

// Ctrl+C while the station waits for a unit ends it through exit_program: status 0, the
// socket closed, the terminal given back.
TEST_F(StationE2E, InterruptEndsThroughExitProgram) {
    ASSERT_NO_FATAL_FAILURE(start_sim("[unit]\nmac = 00FF00000001\n", false));
    ASSERT_NO_FATAL_FAILURE(start_station("0 0 0 0 0 0 0 0 0 1", true));
    ASSERT_NO_FATAL_FAILURE(wait("QC Tester : Phase 1", 24, 60));
    ASSERT_NO_FATAL_FAILURE(keys({"Space"}));
    ASSERT_NO_FATAL_FAILURE(wait("Waiting for Testing Print Server . . .", 10, 15));
    ASSERT_NO_FATAL_FAILURE(keys({"C-c"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit(128 + SIGINT));  // in order, then dead of the signal
    TmuxScreen scr;
    ASSERT_TRUE(tmux_read_screen(s, &scr));
    for (int r = 0; r < 25; r++) EXPECT_EQ(tmux_row_text(scr, r), blank_row()) << "cleared on the way out, row " << r;
    ASSERT_NO_FATAL_FAILURE(expect_shell_usable());
}
