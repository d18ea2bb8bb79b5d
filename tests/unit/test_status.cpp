// The test status screen on the headless back end: the table for various port lists,
// the overwrite rules of counts and states, the banners and the countdown.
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
#include "tests/support/testenv.h"

namespace {

// Far outside what a 16-bit NumOfPort can hold, so it cannot collide with a count a case really
// claims, such as 9 or -3; ports() swaps it for the length of the string.
constexpr int LIST_LENGTH = 1 << 20;

// Texts start at column 5, and the row stays 80 long only up to 75 characters; a longer text would
// grow the string and could never match a screen row. The 70-character heading texts end at column
// 74.
std::string frame(const std::string &text) {  // a frame text as it stands on its row
    std::string s(80, ' ');
    s.replace(5, text.size(), text);
    return s;
}

std::string dashes() { return frame(std::string(70, '-')); }

class Status : public ::testing::Test {
protected:
    void SetUp() override {
        plat_init_headless(1);
        hl_reset();
        std::memset(&Test_info, 0, sizeof Test_info);
        TEST_BNC = TEST_Ethernet = TEST_Parallel = TEST_Serial = TEST_Usb = 0;
        phase = 1;
        CheckModel = 0;
        check_srvname = 0;
    }
    // The countdown tests hand the idle hook a pointer to a Corner on their own stack, so the hook
    // must not outlive the test.
    void TearDown() override { hl_on_idle(nullptr, nullptr); }

    // The tester's port list, one letter a port as in its port names (P, S, U, other).
    void ports(const char *types, int claimed = LIST_LENGTH) {
        // PortInfo has four entries and the loop does not check, so types may hold at most four
        // letters; a larger count is only claimed, as "PPPP" with 9 does.
        int n = (int)std::strlen(types);
        for (int k = 0; k < n; ++k) {
            Test_info.PortInfo[k].PrinterName[10] = (BYTE)types[k];
            // Each comparison adds 0 or 1 to counters that are never cleared here, so SetUp must
            // have run first. "PXS" leaves one parallel, one serial and no USB port: the X counts
            // nowhere but still takes up an entry.
            TEST_Parallel += types[k] == 'P';
            TEST_Serial += types[k] == 'S';
            TEST_Usb += types[k] == 'U';
        }
        // The field is signed and low byte first: -3 is stored as 0xFFFD, the bytes FD FF.
        put_le16(&Test_info.NumOfPort, (WORD)(claimed == LIST_LENGTH ? n : claimed));
    }
};

TEST_F(Status, ItemRowsFollowThePortList) {
    struct Case {
        const char *ports;
        int claimed;  // NumOfPort as the tester reports it
        int16_t ethernet, bnc;
        std::vector<std::string> rows;  // labels from row 8 on; "-" the closing line
    };
    // A label carries a number only when its type occurs more than once, and the number is the
    // place in the whole list: "SPP" gives LPT2 and LPT3, with no LPT1. A port of unknown type is
    // numbered even when alone. With ethernet set there are two UTP rows, and the BNC row does not
    // appear even if bnc is 1.
    const Case cases[] = {
        {"PSU", LIST_LENGTH, 0, 0, {"  LPT", "  COM", "  USB", "  UTP", "-"}},
        {"SPP", LIST_LENGTH, 0, 1, {"  COM", "  LPT2", "  LPT3", "  UTP", "  BNC", "-"}},
        {"PPU", LIST_LENGTH, 1, 1, {"  LPT1", "  LPT2", "  USB", "  UTP(100M)", "  UTP(10M)", "-"}},
        {"PXS", LIST_LENGTH, 0, 0, {"  LPT", "  PORT2", "  COM", "  UTP", "-"}},  // unknown type keeps its row
        {"UU", LIST_LENGTH, 0, 0, {"  USB1", "  USB2", "  UTP", "-"}},
        {"", LIST_LENGTH, 1, 0, {"  UTP(100M)", "  UTP(10M)", "-"}},
        {"PPPP", 9, 0, 0, {"  LPT1", "  LPT2", "  LPT3", "  LPT4", "  UTP", "-"}},  // at most 4
        {"P", -3, 0, 0, {"  UTP", "-"}},                                            // never negative
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "ports \"" << c.ports << "\" claimed " << c.claimed << " ethernet "
                                        << c.ethernet << " bnc " << c.bnc);
        // The fixture runs SetUp once per test, not per case. Without this call the port counters
        // would add up from case to case and letters of a longer list would remain behind a
        // shorter one.
        SetUp();
        ports(c.ports, c.claimed);
        TEST_Ethernet = c.ethernet;
        TEST_BNC = c.bnc;
        show_test_stat();
        int row = 8;
        for (const std::string &label : c.rows) {
            if (label == "-") {
                EXPECT_EQ(test_screen_text(row), dashes()) << "row " << row;
            } else {
                EXPECT_EQ(test_screen_text(row), frame(label)) << "row " << row;
                for (int col = 5; col < 5 + (int)label.size(); ++col) EXPECT_EQ(vid_attr_at(row, col), 7);
            }
            ++row;
        }
        // By now row is one past the dashes: "PSU" fills rows 8 to 12, so row 13 must be blank.
        EXPECT_EQ(test_screen_text(row), std::string(80, ' ')) << "nothing after the closing line";
    }
}

TEST_F(Status, HeadingRows) {
    phase = 2;
    show_test_stat();
    const std::string title = "Print Server QC Tester Version 2.20             (Phase 2)";
    EXPECT_EQ(test_screen_text(0, 23, 57), title);  // ends exactly at column 79
    EXPECT_EQ(test_screen_text(1), frame("                 =====================================                "));
    EXPECT_EQ(test_screen_text(1, 22, 37), std::string(37, '='));
    EXPECT_EQ(test_screen_text(2), frame("  Model Name  :                                 H/W Version :         "));
    EXPECT_EQ(test_screen_text(3), frame("  MAC Address :                             BootROM Version :         "));
    EXPECT_EQ(test_screen_text(4), frame("                                                F/W Version :         "));
    EXPECT_EQ(test_screen_text(5), dashes());
    EXPECT_EQ(test_screen_text(6), frame("  Item            Send           Receive        Error          State  "));
    EXPECT_EQ(test_screen_text(7), dashes());
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 80; ++c) ASSERT_EQ(vid_attr_at(r, c), 7) << r << "," << c;

    // The server name label only when it is checked, and only in phase 2.
    check_srvname = 1;
    show_test_stat();
    EXPECT_EQ(test_screen_text(4), frame("  Server Name :                                 F/W Version :         "));
    // Nothing resets the screen between the calls, so this one must also leave no trace of the
    // label drawn just before.
    phase = 1;
    show_test_stat();
    EXPECT_EQ(test_screen_text(4), frame("                                                F/W Version :         "));
}

TEST_F(Status, SelectedModelOverwritesTheTitleWhereTheyMeet) {
    CheckModel = 1;
    // With its parentheses the name takes columns 0 to 28, while the title begins at column 23.
    // The first 6 title characters, "Print ", are lost, and the other 51 stand from column 29 on,
    // hence substr(6).
    std::strcpy(UsedModelName, "A-VERY-LONG-MODEL-NAME-1234");  // 27 characters
    show_test_stat();
    EXPECT_EQ(test_screen_text(0, 0, 29), "(A-VERY-LONG-MODEL-NAME-1234)");
    for (int c = 0; c < 29; ++c) EXPECT_EQ(vid_attr_at(0, c), 112);
    EXPECT_EQ(test_screen_text(0, 29, 51),
              std::string("Print Server QC Tester Version 2.20             (Phase 1)").substr(6));
    EXPECT_EQ(vid_attr_at(0, 29), 7);
}

TEST_F(Status, NumbersAndStatesOverwriteTheirWholeField) {
    // The row of # marks shows how far each write reaches: a mark that survives was not touched.
    put_string(9, 0, std::string(80, '#').c_str(), 7);
    // The largest 32-bit value has 10 digits and just fills the field, columns 23 to 32; the mark
    // at 33 must survive.
    Set_number(9, 23, 4294967295u, 112);
    EXPECT_EQ(test_screen_text(9, 23, 11), "4294967295#");
    // A shorter number has to blank the old digits. Only its own digits take the attribute: 112 up
    // to column 25, 7 from column 26.
    Set_number(9, 23, 128, 112);
    EXPECT_EQ(test_screen_text(9, 23, 11), "128       #");
    EXPECT_EQ(vid_attr_at(9, 25), 112);
    EXPECT_EQ(vid_attr_at(9, 26), 7);
    Set_number(9, 23, 0, 7);
    EXPECT_EQ(test_screen_text(9, 23, 11), "0         #");

    // The three fields start at columns 23, 38 and 53, each ten wide, with five untouched cells
    // between them.
    show_number(9, 1, 22, 333);
    EXPECT_EQ(test_screen_text(9, 23, 41), "1         #####22        #####333       #");

    // The order matters, as each state is written over the one before: OK after Failure must blank
    // the leftover letters, and an unknown state must blank the whole field.
    struct {
        int16_t state;
        const char *text;
        uint8_t attr;
    } states[] = {
        {STATE_OK, "OK     ", 112},
        {STATE_TESTING, "Testing", 7},
        {STATE_FAILURE, "Failure", 135},
        {STATE_OK, "OK     ", 112},
        {3, "       ", 7},
        {-1, "       ", 7},
    };
    for (const auto &s : states) {
        Set_state(9, 68, s.state);
        EXPECT_EQ(test_screen_text(9, 68, 8), std::string(s.text) + "#") << "state " << s.state;
        EXPECT_EQ(vid_attr_at(9, 68), s.attr) << "state " << s.state;
        // Column 70 is the third cell of the field. The highlight of OK covers its two letters
        // only, so this cell is back to 7 even after Failure coloured it 135.
        EXPECT_EQ(vid_attr_at(9, 70), s.state == STATE_OK ? 7 : s.attr) << "state " << s.state;
    }
}

// The banner rows 16 to 23 over a screen of dots: a dot left standing is a cell the
// banner did not write.
std::vector<std::string> banner_area(int col, int len) {
    std::vector<std::string> rows;
    for (int r = 16; r <= 23; ++r) rows.push_back(test_screen_text(r, col, len));
    return rows;
}

void fill_dots() {
    for (int r = 16; r <= 23; ++r) put_string((int16_t)r, 0, std::string(80, '.').c_str(), 7);
}

TEST_F(Status, OkBannerWritesOnlyItsPieces) {
    fill_dots();
    Show_result(STATE_OK);
    // Gaps inside the letters are dots too, so the banner must be drawn in pieces; whole rows
    // padded with blanks would fail.
    const std::vector<std::string> picture = {
        ".OOO....K...K.", "O...O...K..K..", "O...O...K.K...", "O...O...KK....",
        "O...O...K.K...", "O...O...K..K..", "O...O...K...K.", ".OOO....K....K",
    };
    EXPECT_EQ(banner_area(32, 14), picture);
    for (int r = 16; r <= 23; ++r)
        for (int c = 0; c < 80; ++c) {
            char ch = (char)vid_char_at(r, c);
            EXPECT_EQ(vid_attr_at(r, c), ch == '.' ? 7 : 112) << r << "," << c;
            if (c < 32 || c > 45) {
                EXPECT_EQ(ch, '.');
            }
        }
}

TEST_F(Status, FailureBannerIsSevenFullLinesAndOtherStatesDrawNothing) {
    fill_dots();
    // These come before the failure banner, while the dots are still whole, so a single stray cell
    // would show.
    Show_result(1);
    Show_result(5);
    EXPECT_EQ(banner_area(0, 80), std::vector<std::string>(8, std::string(80, '.')));

    Show_result(STATE_FAILURE);
    // Here the gaps are blanks, not dots: each of the seven lines is written in full over columns
    // 18 to 60. The picture takes in one more column on either side and row 23, which must keep
    // their dots.
    const std::vector<std::string> picture = {
        ".FFFFF   A    III  L     U   U  RRRR   EEEEE.", ".F      A A    I   L     U   U  R   R  E    .",
        ".F     A   A   I   L     U   U  R   R  E    .", ".FFFF  A   A   I   L     U   U  RRRR   EEEE .",
        ".F     AAAAA   I   L     U   U  R R    E    .", ".F     A   A   I   L     U   U  R  R   E    .",
        ".F     A   A  III  LLLLL  UUU   R   R  EEEEE.", ".............................................",
    };
    EXPECT_EQ(banner_area(17, 45), picture);
    for (int r = 16; r <= 22; ++r)
        for (int c = 18; c < 61; ++c) EXPECT_EQ(vid_attr_at(r, c), 135) << r << "," << c;
    EXPECT_EQ(vid_attr_at(16, 17), 7);
    EXPECT_EQ(vid_attr_at(16, 61), 7);
}

// Records every distinct picture of the key line while a countdown runs.
struct Corner {
    std::vector<std::string> shown;
    // Counts the hook's calls, changed picture or not, so 0 means that the countdown never waited.
    int polls = 0;
};

void record_corner(void *p) {
    auto *c = static_cast<Corner *>(p);
    ++c->polls;
    std::string line = test_screen_text(24);
    // Only the last picture is compared, so repeated polls within a second add nothing, but a
    // number that came back later would be recorded again and spoil the count.
    if (c->shown.empty() || c->shown.back() != line) c->shown.push_back(line);
}

std::string corner_line(const std::string &digits) {
    // Digits are right-aligned at column 79 and the rest must be blank, so a digit left over when
    // 10 becomes 9 would fail the comparison.
    std::string s(80, ' ');
    s.replace(80 - digits.size(), digits.size(), digits);
    return s;
}

TEST_F(Status, CountdownShowsTheSecondsInTheCornerThenClearsRows20And24) {
    struct Case {
        int16_t delay;
        int first;
    };
    const Case cases[] = {{12, 12}, {3, 3}, {105, 105}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "delay " << k.delay);
        plat_init_headless(k.delay > 50 ? 400 : 40);
        hl_reset();
        put_string(20, 20, "Factory Reset...", 7);
        // Each recorded line must hold digits alone, so this prompt has to be gone before the
        // first idle call.
        put_string(24, 0, "PRESS ESC to Abort program", 7);
        Corner corner;
        hl_on_idle(record_corner, &corner);
        int32_t t0 = clk_time();
        Delay_Change(k.delay);
        int32_t took = clk_time() - t0;
        hl_on_idle(nullptr, nullptr);
        // A delay of 12 shows 12 down to 1 and never 0. The assertion stops the test on a wrong
        // count, since the loop below would otherwise index past the end of shown.
        ASSERT_EQ((int)corner.shown.size(), k.first);
        for (int i = 0; i < k.first; ++i) EXPECT_EQ(corner.shown[i], corner_line(std::to_string(k.first - i)));
        EXPECT_GE(took, k.delay - 1);  // never shorter; a busy machine may make it longer
        EXPECT_EQ(test_screen_text(20), std::string(80, ' '));
        EXPECT_EQ(test_screen_text(24), std::string(80, ' '));
    }
}

TEST_F(Status, CountdownOfZeroOrLessClearsAtOnce) {
    for (int16_t delay : {0, -1, -300}) {
        put_string(20, 20, "Please wait...", 7);
        // Attribute 15 differs from the normal 7, so the last check can tell that clearing resets
        // the attribute as well as the character.
        put_string(24, 0, "ESC", 15);
        Corner corner;
        hl_on_idle(record_corner, &corner);
        Delay_Change(delay);
        hl_on_idle(nullptr, nullptr);
        EXPECT_EQ(corner.polls, 0) << "no wait for " << delay;
        EXPECT_EQ(test_screen_text(20), std::string(80, ' '));
        EXPECT_EQ(test_screen_text(24), std::string(80, ' '));
        EXPECT_EQ(vid_attr_at(24, 0), 7);
    }
}

}  // namespace
