// The tester search against qcsim: which reply is the tester's, the retry screen and ESC,
// and the start screen with the flags and counts it derives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "ipxapic/ipxapic.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "station/station.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/testenv.h"

namespace {

// Given to both simulator and station, so a reply delay in the scenario and the station's waiting
// time run on the same scale.
constexpr double RATE = 10;

// Opens the station's socket itself and leaves the tester search to each test, since the search is
// what is tested. As a struct its members are public, which the idle hook of the ESC test needs to
// call discovers().
struct Discovery : ::testing::Test {
    SimFixture sim;
    // Set only once the socket is open, so that TearDown does not close one that start() never
    // got.
    bool open = false;

    void start(const std::string &scenario) {
        std::string err;
        ASSERT_TRUE(sim_start(&sim, scenario, RATE, &err)) << err;
        // The tests count discover requests and often search just once, so the simulator has to be
        // ready before the first request goes out.
        ASSERT_TRUE(sim_wait_log(&sim, {"EVENT ready"}));
        plat_init_headless(RATE);
        ASSERT_EQ(IPXOpenSocket(NPC_SOCKET), 0);
        open = true;
        IPXGetInternetworkAddress(interNetwork);
    }
    void TearDown() override {
        // The hook goes first: its context points to a local variable of the test body, which no
        // longer exists at this point.
        hl_on_idle(nullptr, nullptr);
        if (open) IPXCloseSocket(NPC_SOCKET);
        sim_stop(&sim);
    }
    // Counts the requests that reached the device, whether or not it answered. For a silent tester
    // this is the number of attempts.
    int discovers(const char *device) { return (int)sim_log_lines(&sim, {device, "RX", "discover"}).size(); }
};

// A row as text: `pieces` placed at their columns on blanks.
std::string row_of(std::vector<std::pair<int, std::string>> pieces) {
    // Each text overwrites blanks in place, so the row keeps its full width as long as the text
    // ends inside it. That makes the result comparable with a whole screen row, including the
    // blanks around the text.
    std::string s(VID_COLS, ' ');
    for (auto &[col, text] : pieces) s.replace(col, text.size(), text);
    return s;
}

std::string node_hex(const BYTE *node) {
    // Twelve digits and the final zero. Each snprintf writes two digits and a zero that the next
    // one overwrites; the last zero ends the string.
    char b[13];
    for (int i = 0; i < 6; i++) std::snprintf(b + 2 * i, 3, "%02X", node[i]);
    return b;
}

// Checks cell by cell with EXPECT, so a failure lists every wrong column and not just the first.
void expect_attrs(int row, int col, int len, uint8_t attr) {
    for (int c = col; c < col + len; c++) EXPECT_EQ(vid_attr_at(row, c), attr) << "row " << row << " col " << c;
}

}  // namespace

TEST_F(Discovery, OnlyTheFullFifteenByteNameIsTheTester) {
    // Two impostors answer first: one whose name goes on after "RIRIDU970", one with a
    // stray byte at the very end of the field. The attached unit answers too.
    start(
        "[tester]\nnode = 025143970001\ndelay_ms = 400\nfw = 2.31b\n"
        "[device]\nname = RIRIDU970\\x01\n"
        "[device]\nname = RIRIDU970\\x00\\x00\\x00\\x00\\x00Z\n"
        "[unit]\nmac = 00FF12345678\n");
    // The tester waits 400 ms so that the impostors' replies are queued ahead of its own. Taking
    // the first reply, or comparing the name only up to its first zero byte, would pick the wrong
    // node.
    ASSERT_EQ(GetServerInformation(), 1);
    EXPECT_EQ(node_hex(Test_netaddr.Node), "025143970001");
    EXPECT_EQ(std::memcmp(Test_info.DeviceInfo.ServerName, TESTServerName, 15), 0);
    // The version lies in the array from the top down: "2.31b" is 2 in [3], 31 in [2] and the
    // letter in [1].
    EXPECT_EQ(Test_info.DeviceInfo.FWVersion[3], 2);
    EXPECT_EQ(Test_info.DeviceInfo.FWVersion[2], 31);
    EXPECT_EQ(Test_info.DeviceInfo.FWVersion[1], 'b');
    EXPECT_EQ(IPX_GetDataHead(), nullptr) << "the queue must be emptied";
    // Both impostors did answer within the wait.
    EXPECT_EQ(sim_log_lines(&sim, {"device1", "discover", "to="}).size(), 1u);
    EXPECT_EQ(sim_log_lines(&sim, {"device2", "discover", "to="}).size(), 1u);
}

TEST_F(Discovery, FirstQueuedTesterWinsEvenWithNonZeroStatus) {
    // Listed second but answering first, and with a non-zero Status.
    start(
        "[tester]\nnode = 025143970001\ndelay_ms = 500\n"
        "[tester]\nnode = 025143970002\nfault = status request=discover value=7\n");
    // The first tester holds its reply back for 500 ms, so the second one's is in front. Order of
    // arrival decides, not the order of the scenario, and the value 7 in Status does not rule a
    // reply out.
    ASSERT_EQ(GetServerInformation(), 1);
    EXPECT_EQ(node_hex(Test_netaddr.Node), "025143970002");
    EXPECT_EQ(IPX_GetDataHead(), nullptr);
}

TEST_F(Discovery, RetryScreenUntilTheTesterAnswers) {
    start("[tester]\nfault = silent request=discover times=2\n");
    // The retry screen is gone once the search succeeds, because the start screen replaces it.
    // What was seen in between has to be noted while the search is running.
    struct Seen {
        bool message = false, keyline = false;
    } seen;
    // The hook takes a plain function and a pointer, so the lambda captures nothing and reaches
    // `seen` through its context argument.
    hl_on_idle(
        [](void *ctx) {
            auto *s = static_cast<Seen *>(ctx);
            // Text and attribute are checked in the same idle call, so a half-drawn screen does
            // not count as seen.
            if (test_screen_text(10) == row_of({{5, "Can't find RIRIDU970 !  Retring !"}}) && vid_attr_at(10, 5) == 135)
                s->message = true;
            if (test_screen_text(24) == row_of({{0, "PRESS ESC to Abort program"}}) && vid_attr_at(24, 6) == 15 &&
                vid_attr_at(24, 0) == 7)
                s->keyline = true;
        },
        &seen);
    hl_script_key(KEY_SPACE);  // for the start screen; the pauses only look for ESC
    EXPECT_EQ(search_test970(), 0);
    EXPECT_TRUE(seen.message);
    EXPECT_TRUE(seen.keyline);
    // Two requests the tester leaves unanswered and a third that it answers.
    EXPECT_EQ(discovers("tester"), 3);
    EXPECT_EQ(hl_script_left(), 0);
    // A successful search goes straight on to the start screen, whose title is already there when
    // it returns.
    EXPECT_EQ(test_screen_text(2), row_of({{5, "Print Server Production QC Tester, Version 2.20"}}));
}

TEST_F(Discovery, EscDuringTheRetryPauseEndsTheSearchAtOnce) {
    start("[tester]\nfault = silent request=discover\n");
    struct Ctx {
        Discovery *t;
        bool pressed = false;
    } ctx{this};
    // ESC goes in during the pause after the second attempt.
    hl_on_idle(
        [](void *p) {
            auto *c = static_cast<Ctx *>(p);
            // Waits until the second request is in the log and the "C" of "Can't find" is on the
            // screen. `pressed` makes sure that ESC goes in only once, although the hook runs many
            // times.
            if (!c->pressed && c->t->discovers("tester") >= 2 && vid_char_at(10, 5) == 'C') {
                hl_type_ahead(KEY_ESC);
                c->pressed = true;
            }
        },
        &ctx);
    // The result -1 is the operator's ESC; this tester never answers, so the search could not have
    // ended by finding it.
    EXPECT_EQ(search_test970(), -1);
    EXPECT_TRUE(ctx.pressed);
    hl_on_idle(nullptr, nullptr);
    SecondSleep(1, 0, 0);  // a third attempt, had there been one, would be logged by now
    EXPECT_EQ(discovers("tester"), 2);
}

// Compares the whole screen, not only the lines of interest, so text left over or drawn in the
// wrong row fails as well.
TEST_F(Discovery, StartScreenOfAFastTesterWithBncAndThreePorts) {
    start("[tester]\nfw = 2.20a\nbnc = 1\nfast = 1\nports = P P S\n");
    ASSERT_EQ(GetServerInformation(), 1);
    phase = 2;
    // Adds the model line in row 7, which pushes the port list down: its heading is in row 9 here
    // and in row 7 in the next test.
    CheckModel = 1;
    SWDelay = 3;
    std::strcpy(UsedModelName, "PS-1000");
    hl_script_key(hl_key_for_char('x'));  // ignored: only SPACE or ESC leave the screen
    hl_script_key(KEY_SPACE);
    EXPECT_EQ(ShowServerInformation(), 0);

    // All rows start blank and only the used ones are filled in, so the gaps between them are
    // checked too.
    std::vector<std::string> expected(VID_ROWS, std::string(VID_COLS, ' '));
    expected[2] = row_of({{5, "Print Server Production QC Tester, Version 2.20"}});
    expected[3] = row_of({{5, station_notice}});
    expected[5] = row_of({{5, "Tester F/W Version 2.20a"}});
    expected[7] = row_of({{5, "Testing Model Name :"}, {26, "PS-1000"}});
    expected[9] = row_of({{5, "Print Server Port Number :"}});
    expected[11] = row_of({{5, "UTP        1  (10/100 Fast Ethernet)"}});
    expected[12] = row_of({{5, "BNC        1"}});
    // The counts come from ports P P S. There is no USB line, since a type with no port is not
    // listed.
    expected[13] = row_of({{5, "PARALLEL   2"}});
    expected[14] = row_of({{5, "SERIAL     1"}});
    expected[24] = row_of({{0, "SPACE:Continue         ESC:Exit"}, {60, "QC Tester : Phase 2"}});
    for (int r = 0; r < VID_ROWS; r++) EXPECT_EQ(test_screen_text(r), expected[r]) << "row " << r;

    expect_attrs(2, 5, 47, 7);
    expect_attrs(7, 5, 20, 7);
    // Only the seven characters of "PS-1000" are highlighted; the label before it stays in the
    // normal attribute.
    expect_attrs(7, 26, 7, 112);
    expect_attrs(11, 5, 36, 7);
    // The key line alternates: "SPACE" in columns 0 to 4 and "ESC" in 23 to 25 are bright, and the
    // text after each is normal.
    expect_attrs(24, 0, 5, 15);
    expect_attrs(24, 5, 18, 7);
    expect_attrs(24, 23, 3, 15);
    expect_attrs(24, 26, 5, 7);
    expect_attrs(24, 60, 19, 7);
    int row, col;
    vid_get_cursor(&row, &col);
    EXPECT_EQ(row, 24);
    EXPECT_EQ(col, 0);

    EXPECT_EQ(TEST_BNC, 1);
    EXPECT_EQ(TEST_Ethernet, 1);
    EXPECT_EQ(TEST_Parallel, 2);
    EXPECT_EQ(TEST_Serial, 1);
    EXPECT_EQ(TEST_Usb, 0);
    EXPECT_EQ(SWDelay, 3) << "a 10/100 tester keeps SWDelay";
    // The comparison of row 3 would also pass with an empty notice, so it is checked here. From
    // column 5, 75 characters just reach the end of an 80-column row.
    std::string notice = station_notice;
    EXPECT_FALSE(notice.empty());
    EXPECT_LE(notice.size(), 75u);
}

TEST_F(Discovery, StartScreenWithoutPortsOrFastEthernet) {
    start("[tester]\nfw = 3.05\nbnc = 0\nfast = 0\nports = none\n");
    ASSERT_EQ(GetServerInformation(), 1);
    phase = 1;
    // Set to a value other than 0, so that the check below can tell a cleared delay from one never
    // set.
    SWDelay = 4;
    hl_script_key(KEY_ESC);
    // ESC gives -1 where SPACE gave 0 in the test before. The screen is drawn in full before the
    // key is read, so its rows can still be checked.
    EXPECT_EQ(ShowServerInformation(), -1);
    EXPECT_EQ(test_screen_text(5), row_of({{5, "Tester F/W Version 3.05"}}));  // no letter
    EXPECT_EQ(test_screen_text(7), row_of({{5, "Print Server Port Number :"}}));
    EXPECT_EQ(test_screen_text(9), row_of({{5, "UTP        1"}}));
    for (int r = 10; r < 24; r++) EXPECT_EQ(test_screen_text(r), std::string(VID_COLS, ' ')) << "row " << r;
    // The last twenty columns. The text has nineteen characters, hence the blank at the end.
    EXPECT_EQ(test_screen_text(24).substr(60), "QC Tester : Phase 1 ");
    EXPECT_EQ(SWDelay, 0) << "SWDelay is dropped without the 10/100 bit";
    EXPECT_EQ(TEST_Ethernet, 0);
    EXPECT_EQ(TEST_BNC, 0);
}

TEST_F(Discovery, PortCountsSkipUnknownTypesAndStopAtFourRecords) {
    // Lower-case and unknown letters are not counted; a NumOfPort of 9 walks only the
    // four records the reply holds.
    start("[tester]\nbnc = 1\nfast = 0\nports = U p X S\nnumofport = 9\n");
    ASSERT_EQ(GetServerInformation(), 1);
    hl_script_key(KEY_SPACE);
    EXPECT_EQ(ShowServerInformation(), 0);
    // The 9 sent by the tester is cut to 4. Of the four records U and S are counted, while the
    // lower-case p and the X are walked but add nothing.
    EXPECT_EQ(station_port_count(), 4);
    EXPECT_EQ(TEST_Parallel, 0);
    EXPECT_EQ(TEST_Serial, 1);
    EXPECT_EQ(TEST_Usb, 1);
    EXPECT_EQ(test_screen_text(9), row_of({{5, "UTP        1"}}));
    EXPECT_EQ(test_screen_text(10), row_of({{5, "BNC        1"}}));
    // The lines follow a fixed order of types, not that of the ports: SERIAL comes before USB
    // although U is the first port.
    EXPECT_EQ(test_screen_text(11), row_of({{5, "SERIAL     1"}}));
    EXPECT_EQ(test_screen_text(12), row_of({{5, "USB        1"}}));
    EXPECT_EQ(test_screen_text(13), std::string(VID_COLS, ' '));
}
