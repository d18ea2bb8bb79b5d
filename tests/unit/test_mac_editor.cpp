// The address editor, the address checks with their messages and the barcode label
// reader, driven by scripted keys on the headless screen.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "macaddr/macaddr.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "station/station.h"
#include "tests/support/testenv.h"

namespace {

using Mac = std::array<BYTE, 6>;

// 27 characters, one fewer than the header message. Reads of 28 columns therefore see it followed
// by a blank, while the tests that compare for equality read 27.
const std::string kRangeMsg = "Macid Address Range Error !";
const std::string kHeaderMsg = "Macid Address Header Error !";

// What the station shows while it waits for each key: the cursor and the message row.
struct Seen {
    // Cursor position and text at columns 20 to 47 of row 15, which is wide enough for the longer
    // message.
    int row, col;
    std::string msg;
};
std::vector<Seen> g_seen;
// Idle hook that appends a state only when it differs from the last one. Repeated idle calls
// during one wait give one entry, but a position the cursor comes back to is listed again, so
// g_seen can be compared with an exact path.
void record(void *) {
    Seen s;
    vid_get_cursor(&s.row, &s.col);
    s.msg = test_screen_text(15, 20, 28);
    if (g_seen.empty() || g_seen.back().row != s.row || g_seen.back().col != s.col || g_seen.back().msg != s.msg)
        g_seen.push_back(s);
}

// The editor and the checks read global settings, so each test starts with both address checks off
// and the barcode mode off, then turns on what it needs through range() and header().
class MacEditor : public ::testing::Test {
protected:
    void SetUp() override {
        plat_init_headless(1);
        hl_reset();
        g_seen.clear();
        hl_on_idle(record, nullptr);
        phase = 2;
        Barcode = 0;
        check_range = 0;
        check_macid_num = 0;
        std::memset(check_macid, 0, 6);
        std::memset(low_macid, 0, 3);
        std::memset(high_macid, 0, 3);
    }
    // Some tests hand the hook the address of a local variable. Removing the hook here keeps that
    // pointer from being used after the test body has ended.
    void TearDown() override { hl_on_idle(nullptr, nullptr); }
    // Adds to the end of the script, so several calls in a row build one key sequence.
    void keys(std::initializer_list<uint16_t> codes) {
        for (uint16_t c : codes) hl_script_key(c);
    }
    // Limits for the last three address bytes, both ends included: with 00 10 00 to 00 1F FF, an
    // address ending in 00 1F FF passes and 00 20 00 fails.
    void range(BYTE lo0, BYTE lo1, BYTE lo2, BYTE hi0, BYTE hi1, BYTE hi2) {
        const BYTE lo[3] = {lo0, lo1, lo2}, hi[3] = {hi0, hi1, hi2};
        std::memcpy(low_macid, lo, 3);
        std::memcpy(high_macid, hi, 3);
        check_range = 1;
    }
    // Copies six bytes whatever n is, so the literal must hold six even when fewer count. Only the
    // first n are compared: with n = 3, bytes 02 A0 B1 must match and the rest is free.
    void header(const char *bytes, int16_t n) {
        std::memcpy(check_macid, bytes, 6);
        check_macid_num = n;
    }
};

TEST_F(MacEditor, FormatReportsRangeBeforeHeaderAndWritesNothingWhenValid) {
    range(0x00, 0x10, 0x00, 0x00, 0x1F, 0xFF);
    header("\x02\xA0\xB1\x00\x00\x00", 3);
    struct {
        Mac m;
        int16_t r;
        std::string msg;
    } cases[] = {
        {{0x02, 0xA0, 0xB1, 0x00, 0x10, 0x00}, 0, ""},
        {{0x02, 0xA0, 0xB1, 0x00, 0x1F, 0xFF}, 0, ""},
        {{0x02, 0xA0, 0xB1, 0x00, 0x20, 0x00}, -1, kRangeMsg},
        {{0x02, 0xA0, 0xB2, 0x00, 0x10, 0x00}, -1, kHeaderMsg},
        // Both wrong: only the range is reported.
        {{0x03, 0xA0, 0xB1, 0x00, 0x20, 0x00}, -1, kRangeMsg},
    };
    for (const auto &c : cases) {
        hl_reset();
        EXPECT_EQ(check_macid_format(15, 20, c.m.data(), 135), c.r);
        // The expected text is padded to 28 columns, so characters left over from another message
        // fail the comparison, and a valid address must leave the field blank.
        std::string want = c.msg.empty() ? std::string(28, ' ') : c.msg + std::string(28 - c.msg.size(), ' ');
        EXPECT_EQ(test_screen_text(15, 20, 28), want);
        if (!c.msg.empty()) {
            EXPECT_EQ(vid_attr_at(15, 20), 135);
        }
    }
    // Without header and range every address passes.
    check_range = 0;
    // The header bytes set above are still in check_macid. A count of 0 alone turns that
    // comparison off.
    check_macid_num = 0;
    hl_reset();
    Mac any = {0xFF, 0x00, 0x12, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(check_macid_format(15, 20, any.data(), 7), 0);
    EXPECT_EQ(test_screen_text(15, 0, 80), std::string(80, ' '));
}

TEST_F(MacEditor, ShowsPairsInReverseAndLeavesTheGapsAlone) {
    // Fills the row with a visible character in attribute 7, so that a write into a gap between
    // two pairs would show. Pairs start at 10, 13, 16, 19, 22 and 25, which makes column 12 the
    // first gap and column 26 the last digit.
    put_string(3, 0, std::string(40, '#').c_str(), 7);
    Mac m = {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};
    show_macid(3, 10, m.data(), 0x70);
    EXPECT_EQ(test_screen_text(3, 10, 17), "02#A0#B1#C2#D3#E4");
    EXPECT_EQ(vid_attr_at(3, 10), 0x70);
    EXPECT_EQ(vid_attr_at(3, 12), 7);
    EXPECT_EQ(vid_attr_at(3, 26), 0x70);
}

TEST_F(MacEditor, PlainEntryKeyLineCursorAndDigits) {
    Mac m = {0x02, 0x51, 0x43, 0x00, 0x00, 0x00};
    // Entry starts at digit 6, the high half of byte 3, so 'b' turns 00 into B0 and leaves the
    // first three bytes as they were passed in. The lower-case digit is shown in upper case.
    keys({(uint16_t)hl_key_for_char('b'), KEY_SPACE});
    EXPECT_EQ(get_macid(10, 43, m.data(), 0), 0);
    EXPECT_EQ(m, (Mac{0x02, 0x51, 0x43, 0xB0, 0x00, 0x00}));
    ASSERT_GE(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].row, 10);
    EXPECT_EQ(g_seen[0].col, 43 + 9);  // first digit of byte 3
    EXPECT_EQ(g_seen[1].col, 43 + 10);
    EXPECT_EQ(test_screen_text(10, 43, 17), "02 51 43 B0 00 00");
    EXPECT_EQ(vid_attr_at(10, 52), 0x70);
    EXPECT_EQ(test_screen_text(24, 0, 80), std::string(80, ' '));  // key line removed on the way out
}

TEST_F(MacEditor, PlainEntryKeyLine) {
    Mac m{};
    // The key line is gone once get_macid returns, so it has to be copied during the wait. Each
    // idle call overwrites the copy, leaving the line as it stood at the last wait.
    auto grab = [](void *ctx) {
        auto *p = static_cast<std::pair<std::string, std::vector<uint8_t>> *>(ctx);
        p->first = test_screen_text(24, 0, 80);
        p->second.clear();
        for (int c = 0; c < 80; ++c) p->second.push_back(vid_attr_at(24, c));
    };
    std::pair<std::string, std::vector<uint8_t>> got;
    // Takes the place of the recording hook from SetUp. It also stays in force after the hl_reset
    // below, which the second half of the test depends on.
    hl_on_idle(grab, &got);
    keys({KEY_ESC});
    EXPECT_EQ(get_macid(5, 43, m.data(), 0), -1);
    EXPECT_EQ(got.first, std::string("SPACE:Continue       ESC:Exit") + std::string(80 - 29, ' '));
    // The key names are bright (15) and the text from the colon on is normal (7). ESC fills
    // columns 21 to 23 here, since 14 characters and 7 blanks come before it.
    for (int c : {0, 4, 21, 23}) EXPECT_EQ(got.second[c], 15) << c;
    for (int c : {5, 6, 20, 24}) EXPECT_EQ(got.second[c], 7) << c;

    hl_reset();
    keys({KEY_ESC});
    // A last argument of 1 selects the stepping mode, whose key line adds the two arrows and TAB.
    // Its 79 characters leave the last column of the row blank.
    EXPECT_EQ(get_macid(5, 43, m.data(), 1), -1);
    std::string want = "SPACE:Continue    ESC:Exit         \x18:Decrease        \x19:Increase        TAB:Skip";
    ASSERT_EQ(want.size(), 79u);
    EXPECT_EQ(got.first, want + " ");
    for (int c : {0, 18, 20, 35, 53, 71, 73}) EXPECT_EQ(got.second[c], 15) << c;
    for (int c : {5, 21, 36, 54, 74}) EXPECT_EQ(got.second[c], 7) << c;
}

TEST_F(MacEditor, ArrowsStopAtTheEndsAndTheLastDigitIsOverwritten) {
    Mac m{};
    // Eight lefts from digit 6 stop at 0; then 'A' at digit 0.
    for (int i = 0; i < 8; ++i) keys({KEY_LEFT});
    keys({(uint16_t)hl_key_for_char('A')});
    // From digit 1, ten steps reach digit 11 and the other five have no effect.
    for (int i = 0; i < 15; ++i) keys({KEY_RIGHT});
    // '1' makes the last byte 01 and the cursor stays on digit 11, so 'f' replaces that same digit
    // and gives 0F.
    keys({(uint16_t)hl_key_for_char('1'), (uint16_t)hl_key_for_char('f'), KEY_SPACE});
    EXPECT_EQ(get_macid(5, 20, m.data(), 0), 0);
    EXPECT_EQ(m, (Mac{0xA0, 0, 0, 0, 0, 0x0F}));
    EXPECT_EQ(test_screen_text(5, 20, 17), "A0 00 00 00 00 0F");
    std::vector<int> cols;
    for (const auto &s : g_seen) cols.push_back(s.col);
    // 6 5 4 3 2 1 0, 'A' moves to 1, then right up to 11, where the cursor stays.
    std::vector<int> want = {29, 27, 26, 24, 23, 21, 20, 21, 23, 24, 26, 27, 29, 30, 32, 33, 35, 36};
    // Digit d stands at column 20 + 3 * (d / 2) + d % 2, so digit 6 is at 29 and digit 11 at 36.
    // Keys that leave the cursor in place add no entry to the list.
    EXPECT_EQ(cols, want);
}

TEST_F(MacEditor, EnterDoesNotAcceptAndAMendedAddressDoes) {
    range(0x00, 0x10, 0x00, 0x00, 0x1F, 0xFF);
    Mac m = {0x02, 0xA0, 0xB1, 0x00, 0x20, 0x00};
    // Enter on a valid address is ignored; SPACE on the invalid one keeps the editor
    // open; byte 4 mended to 0x10, SPACE accepts.
    m[4] = 0x10;
    // Two steps right lead from digit 6 to digit 8, the high half of byte 4. '2' makes it 20,
    // which is out of range, and moves the cursor to digit 9. LEFT returns to digit 8, where '1'
    // restores 10.
    keys({KEY_ENTER, KEY_RIGHT, KEY_RIGHT, (uint16_t)hl_key_for_char('2'), KEY_SPACE, KEY_LEFT,
          (uint16_t)hl_key_for_char('1'), KEY_SPACE});
    EXPECT_EQ(get_macid(5, 20, m.data(), 0), 0);
    EXPECT_EQ(m, (Mac{0x02, 0xA0, 0xB1, 0x00, 0x10, 0x00}));
    // All eight keys were read, so neither ENTER nor the first SPACE ended the editor.
    EXPECT_EQ(hl_script_left(), 0);
    bool msg_seen = false;
    for (const auto &s : g_seen) msg_seen = msg_seen || s.msg.substr(0, kRangeMsg.size()) == kRangeMsg;
    EXPECT_TRUE(msg_seen);
    EXPECT_EQ(test_screen_text(15, 0, 80), std::string(80, ' '));
}

TEST_F(MacEditor, SecondSpaceShowsTheMessageAgain) {
    range(0x00, 0x10, 0x00, 0x00, 0x1F, 0xFF);
    Mac m = {0x02, 0xA0, 0xB1, 0x00, 0x20, 0x00};
    std::vector<std::string> at_key;
    // Stores every idle call without merging equal ones. How many calls fall within one wait does
    // not matter, because the checks use only the first message found and the last entry, taken
    // while ESC is awaited.
    auto grab = [](void *ctx) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(test_screen_text(15, 20, 27));
    };
    hl_on_idle(grab, &at_key);
    keys({KEY_SPACE, KEY_SPACE, KEY_ESC});
    EXPECT_EQ(get_macid(5, 20, m.data(), 0), -1);
    // The message stands while the second and the third key are awaited.
    int first_msg = -1;
    for (size_t i = 0; i < at_key.size(); ++i)
        if (at_key[i] == kRangeMsg) {
            first_msg = (int)i;
            break;
        }
    ASSERT_GE(first_msg, 0);
    EXPECT_EQ(at_key.back(), kRangeMsg);
    EXPECT_EQ(test_screen_text(15, 20, 27), std::string(27, ' '));  // ESC cleared it
}

TEST_F(MacEditor, StepsWithArrowsAndUndoesAnInvalidStep) {
    // The address below starts on the lower limit, so one step down gives 00 0F FF, which is out
    // of range.
    range(0x00, 0x10, 0x00, 0x00, 0x1F, 0xFF);
    Mac m = {0x02, 0xA0, 0xB1, 0x00, 0x10, 0x00};
    std::vector<std::string> shown;
    auto grab = [](void *ctx) {
        auto *v = static_cast<std::vector<std::string> *>(ctx);
        std::string s = test_screen_text(5, 20, 17) + "|" + test_screen_text(15, 20, 27);
        if (v->empty() || v->back() != s) v->push_back(s);
    };
    hl_on_idle(grab, &shown);
    // Up would go below the range: undone, message; down twice raises; TAB leaves.
    keys({KEY_UP, KEY_DOWN, KEY_DOWN, KEY_TAB});
    EXPECT_EQ(get_macid(5, 20, m.data(), 1), 1);
    // Leaving with TAB returns 1 and keeps the steps already made.
    EXPECT_EQ(m, (Mac{0x02, 0xA0, 0xB1, 0x00, 0x10, 0x02}));
    std::string blank(27, ' ');
    std::vector<std::string> want = {
        "02 A0 B1 00 10 00|" + blank,
        "02 A0 B1 00 10 00|" + kRangeMsg,
        "02 A0 B1 00 10 01|" + blank,
        "02 A0 B1 00 10 02|" + blank,
    };
    EXPECT_EQ(shown, want);
}

TEST_F(MacEditor, PlainEntryIgnoresStepsAndTab) {
    Mac m = {0x02, 0xA0, 0xB1, 0x00, 0x10, 0x00};
    keys({KEY_UP, KEY_DOWN, KEY_TAB, KEY_F1, KEY_SPACE});
    // In the stepping mode TAB returns 1. A result of 0 shows that it was passed over here and
    // that SPACE ended the entry.
    EXPECT_EQ(get_macid(5, 20, m.data(), 0), 0);
    EXPECT_EQ(m, (Mac{0x02, 0xA0, 0xB1, 0x00, 0x10, 0x00}));
}

// ---- the barcode label reader ---------------------------------------------------------

class MacBarcode : public MacEditor {
protected:
    void SetUp() override {
        // Must run first, because the base SetUp sets Barcode to 0.
        MacEditor::SetUp();
        Barcode = 1;
    }
};

TEST_F(MacBarcode, LabelsOfEveryLength) {
    const Mac blank = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // A refused label does not end the call, as the reader goes on waiting. Those rows therefore
    // add an ESC, which returns 0x1B. Of thirteen digits the first twelve are taken, but fourteen
    // are refused.
    struct {
        const char *typed;
        uint8_t result;
        Mac mac;
    } cases[] = {
        {"02a0b1c2d3e4\r", 0x0D, {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}},
        {"02A0b1C2d3E4\r", 0x0D, {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}},
        {"02a0b1c2d3e\r\x1b", 0x1B, blank},                               // eleven digits
        {"02a0b1c2d3e45\r", 0x0D, {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}},  // thirteen
        {"02a0b1c2d3e456\r\x1b", 0x1B, blank},                            // fourteen
        {"02a0b1 c2d3e4\r\x1b", 0x1B, blank},                             // a space inside
        {"02a0b1g2d3e4\r\x1b", 0x1B, blank},                              // a letter past F
        // A short label discarded, then a good one.
        {"02a0b1c2\r02a0b1c2d3e5\r", 0x0D, {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE5}},
        // A stray key ends the entry; the digits after it start a new one.
        {"02 02a0b1c2d3e4\r", 0x0D, {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}},
    };
    for (const auto &c : cases) {
        hl_reset();
        hl_script_text(c.typed);
        // Starts with bytes found in no expected result, so the FF bytes after a refused label
        // must have been written by the reader.
        Mac m = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(get_func_key2(m.data()), c.result) << c.typed;
        EXPECT_EQ(m, c.mac) << c.typed;
        EXPECT_EQ(hl_script_left(), 0) << c.typed;
    }
}

TEST_F(MacBarcode, LineFeedInsideClearsTheEntry) {
    hl_script_text("02a0b1");
    // If the line feed were skipped, the digits on both sides would add up to twelve and the label
    // would be accepted. Since it clears the entry, only six remain at the carriage return.
    hl_script_key(0x240A);  // Ctrl+J, a line feed
    hl_script_text("c2d3e4\r");
    hl_script_key(KEY_ESC);
    Mac m{};
    EXPECT_EQ(get_func_key2(m.data()), 0x1B);
    EXPECT_EQ(m, (Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(MacBarcode, InvalidLabelShowsItsMessageAndWaitsForTheNext) {
    // Only 02 and A0 are compared. The first label has A1 as its second byte and is refused for
    // its header, though it has the right length.
    header("\x02\xA0\x00\x00\x00\x00", 2);
    std::vector<std::string> at_key;
    auto grab = [](void *ctx) {
        auto *v = static_cast<std::vector<std::string> *>(ctx);
        std::string s = test_screen_text(15, 20, 28);
        if (v->empty() || v->back() != s) v->push_back(s);
    };
    hl_on_idle(grab, &at_key);
    hl_script_text("02a1b1c2d3e4\r02a0b1c2d3e4\r");
    Mac m{};
    EXPECT_EQ(get_func_key2(m.data()), 0x0D);
    EXPECT_EQ(m, (Mac{0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}));
    std::string blank(28, ' ');
    // The last blank comes from a wait during the second label, so the message is removed while
    // that label is being read, not only on return.
    EXPECT_EQ(at_key, (std::vector<std::string>{blank, kHeaderMsg, blank}));

    // ESC after the rejected label keeps its bytes.
    hl_reset();
    hl_script_text("02a1b1c2d3e4\r\x1b");
    EXPECT_EQ(get_func_key2(m.data()), 0x1B);
    // A label refused by the address check has already been stored, while one with a wrong length
    // or character leaves FF bytes.
    EXPECT_EQ(m, (Mac{0x02, 0xA1, 0xB1, 0xC2, 0xD3, 0xE4}));
}

}  // namespace
