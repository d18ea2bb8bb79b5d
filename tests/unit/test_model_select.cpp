// The model selection screen on the headless console: layout, the bar moved by the
// arrow keys across two columns, SPACE and ESC, a missing file and an empty list.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devicetest/devicetest.h"
#include "settings/settings.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "tests/support/testenv.h"

namespace {

// Runs the selection in a folder of its own holding `file` as model.dat (nullptr: none).
int16_t select_with(const char *file, const std::vector<uint16_t> &keys) {
    // The platform is set up once, at the first call, and shared by all later runs.
    static bool headless = false;
    if (!headless) plat_init_headless(50);
    headless = true;
    std::string dir = test_tmpdir("modelsel");
    if (file) {
        EXPECT_TRUE(test_write_file(dir + "/model.dat", file));
    }
    // SelectModelName is given no path and finds model.dat in the current folder. The old folder
    // is restored before the temporary one is deleted, so the process never stands in a removed
    // folder.
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    // Cleared so that an empty name after the call means nothing was chosen, not that an earlier
    // run's choice was kept.
    std::memset(UsedModelName, 0, sizeof UsedModelName);
    hl_script_clear();
    for (uint16_t k : keys) hl_script_key(k);
    int16_t r = SelectModelName();
    std::filesystem::current_path(old);
    test_rmtree(dir);
    // Fails if the selection returned before reading every key, so each key listed by a test was
    // really handled.
    EXPECT_EQ(hl_script_left(), 0);
    return r;
}

// Two-digit numbers keep every name three characters long for n up to 100, matching the three
// columns the layout test reads.
std::string entries(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "M" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\r\n";
    return s;
}

constexpr uint16_t U = KEY_UP, D = KEY_DOWN, L = KEY_LEFT, R = KEY_RIGHT, S = KEY_SPACE;

}  // namespace

TEST(ModelSelect, ScreenLayout) {
    const std::string file = entries(25);
    ASSERT_EQ(select_with(file.c_str(), {S}), 0);
    EXPECT_EQ(test_screen_text(0, 25, 29), "  Select Testing Model Name  ");
    EXPECT_EQ(test_screen_text(1, 0, 80), std::string(80, '='));
    EXPECT_EQ(test_screen_text(24, 0, 28), "SPACE:Select Model Name     ");
    // The two arrow characters are compared by code, which splits the line into text before column
    // 28 and text from column 30.
    EXPECT_EQ(vid_char_at(24, 28), 0x18);
    EXPECT_EQ(vid_char_at(24, 29), 0x19);
    EXPECT_EQ(test_screen_text(24, 30, 39), " <- ->:Move Selected Bar       ESC:Exit");
    // Bright cells are the key names: SPACE from column 0, the arrows from 28 to 35 and ESC from
    // 61 to 63. The colons at 5, 36 and 64 are normal again.
    for (int col : {0, 4, 28, 29, 35, 61, 63}) EXPECT_EQ(vid_attr_at(24, col), 15) << col;
    for (int col : {5, 27, 36, 60, 64}) EXPECT_EQ(vid_attr_at(24, col), 7) << col;
    // Entries 0..19 in the left column, 20..24 in the right one.
    EXPECT_EQ(test_screen_text(2, 0, 3), "M00");
    EXPECT_EQ(test_screen_text(21, 0, 3), "M19");
    EXPECT_EQ(test_screen_text(2, 40, 3), "M20");
    EXPECT_EQ(test_screen_text(6, 40, 3), "M24");
    EXPECT_EQ(test_screen_text(7, 40, 3), "   ");
    EXPECT_EQ(vid_attr_at(2, 0), 0x70) << "the bar starts on entry 0";
    EXPECT_EQ(vid_attr_at(2, 40), 7);
    EXPECT_STREQ(UsedModelName, "M00");
}

TEST(ModelSelect, ArrowMovesAcrossTwoColumns) {
    const std::string file = entries(25);
    // Entry i stands at row 2 + i % 20 and column 0 or 40, so 23 is at row 5, column 40. RIGHT
    // adds 20 and needs an entry there: 3 leads to 23, but 7 would need 27 and the list ends at
    // 24. DOWN runs on from 19 at the foot of the left column to 20 at the top of the right.
    struct {
        const char *what;
        std::vector<uint16_t> keys;
        const char *chosen;
        int row, col;  // where the bar ends
    } cases[] = {
        {"right from entry 3 goes to 23", {D, D, D, R, S}, "M23", 5, 40},
        {"and left comes back", {D, D, D, R, L, S}, "M03", 5, 0},
        {"right from entry 7 does nothing", {D, D, D, D, D, D, D, R, S}, "M07", 9, 0},
        {"left from entry 20 goes to 0", {R, L, D, S}, "M01", 3, 0},
        {"right twice stops in the right column", {R, R, S}, "M20", 2, 40},
        {"up at the first and left in the left column do nothing", {U, L, D, S}, "M01", 3, 0},
        {"down stops at the last entry", std::vector<uint16_t>(30, D), "M24", 6, 40},
        {"other keys do nothing", {KEY_ENTER, KEY_TAB, KEY_F1, D, S}, "M01", 3, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the row with thirty DOWN keys lacks its closing SPACE. Without it the selection
        // would still be waiting when the script runs out.
        if (c.keys.back() != S) c.keys.push_back(S);
        ASSERT_EQ(select_with(file.c_str(), c.keys), 0);
        EXPECT_STREQ(UsedModelName, c.chosen);
        int highlighted = 0;
        // Looks at the first cell of all 40 places, including those without an entry.
        for (int row = 2; row <= 21; ++row)
            for (int col : {0, 40}) highlighted += vid_attr_at(row, col) == 0x70;
        EXPECT_EQ(highlighted, 1) << "the bar leaves no trace behind";
        EXPECT_EQ(vid_attr_at(c.row, c.col), 0x70);
    }
}

TEST(ModelSelect, EscMissingFileAndEmptyList) {
    const std::string file = entries(3);
    // DOWN moves the bar to M01 first, so the empty name shows that moving alone stores nothing.
    EXPECT_EQ(select_with(file.c_str(), {D, KEY_ESC}), -1);
    EXPECT_EQ(UsedModelName[0], 0) << "ESC chooses nothing";

    EXPECT_EQ(select_with(nullptr, {}), -1) << "no file: no key is read";
    EXPECT_EQ(test_screen_text(0, 25, 29), "  Select Testing Model Name  ");
    // The message about a missing model name belongs to a list without entries. A missing file
    // returns -1 without it.
    EXPECT_EQ(test_screen_text(10, 25, 23), std::string(23, ' '));

    // The second file does contain a name, but its empty first line ends the list at once, so both
    // files give no entries.
    for (const char *empty : {"", "\r\nPS-1\r\n"}) {
        // DOWN is read and has nothing to move to. SPACE then leaves with -1, the same result as
        // ESC below.
        EXPECT_EQ(select_with(empty, {D, S}), -1);
        EXPECT_EQ(test_screen_text(10, 25, 23), "Cannot find Model Name!");
        EXPECT_EQ(vid_attr_at(10, 25), 0x87);
        EXPECT_EQ(vid_attr_at(2, 0), 7) << "nothing highlighted";
        EXPECT_EQ(select_with(empty, {KEY_ESC}), -1);
    }
}
