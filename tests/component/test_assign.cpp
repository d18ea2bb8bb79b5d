// Where the addresses come from: the start-up address (drawn, typed, or left to the
// scanner), the firmware file asked first, the wait for the first unit, and a
// replacement address, driven by scripted keys on the headless screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "firmware/transfer.h"
#include "macaddr/macaddr.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "station/station.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/testenv.h"

namespace {

using Mac = std::array<BYTE, 6>;

// Screens seen while keys were awaited (row 5, row 10 and row 24 together).
std::vector<std::string> g_screens;
// Idle hook that logs the three watched rows. Consecutive equal snapshots are stored once, so long
// waits do not fill the list.
void watch(void *) {
    std::string s = test_screen_text(5, 0, 80) + "|" + test_screen_text(10, 0, 80) + "|" + test_screen_text(24, 0, 80);
    if (g_screens.empty() || g_screens.back() != s) g_screens.push_back(s);
}
// Each snapshot is three 80-column rows joined by a bar, so part k starts at offset k * 81: part
// 2, column 0 is offset 162. The text must stand exactly there, in at least one snapshot.
bool seen(int part, int col, const std::string &what) {
    for (const auto &s : g_screens)
        if (s.compare((size_t)part * 81 + (size_t)col, what.size(), what) == 0) return true;
    return false;
}

// Runs the address prompts against a headless screen with scripted keys. Tests begin in phase 2
// with no barcode, download or address check, and change only what they need.
class Assign : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        plat_init_headless(1);
        hl_reset();
        g_screens.clear();
        // Tests that call hl_reset midway still rely on this hook to keep recording.
        hl_on_idle(watch, nullptr);
        Barcode = DownLoad = 0;
        phase = 2;
        check_range = check_macid_num = 0;
        dir = test_tmpdir("assign");
    }
    void TearDown() override {
        hl_on_idle(nullptr, nullptr);
        // The image is closed before the directory that holds it is removed.
        fw_close_image();
        test_rmtree(dir);
    }
    // A non-null argument serves both as the file name and as the kind of defect asked of
    // sim_write_fwimage; null writes good.bin.
    std::string image(const char *bad = nullptr) {
        std::string p = dir + "/" + (bad ? bad : "good") + ".bin";
        EXPECT_TRUE(sim_write_fwimage(p, bad));
        return p;
    }
};

// Two stations started in the same second once drew the same addresses: the seed is the
// system's random source now, the time only when that fails. The form stays.
TEST_F(Assign, PhaseOneDrawsATemporaryAddressApartWithinOneSecond) {
    phase = 1;
    std::vector<Mac> got;
    for (int i = 0; i < 40; ++i) {
        hl_clock_set_day_seconds(1000.0 + 0.05);
        Mac a{};
        ASSERT_EQ(get_starting_macid(a.data()), 0);
        EXPECT_EQ(a[0], 0x00);
        EXPECT_EQ(a[1], 0xFF);
        EXPECT_LE(a[3], 0x7F);
        EXPECT_LE(a[5], 0x7F);
        got.push_back(a);
    }
    std::sort(got.begin(), got.end());
    // 40 draws from 32768 start addresses: a repeat or two may happen, not a run of them.
    EXPECT_GE(std::unique(got.begin(), got.end()) - got.begin(), 35);
    EXPECT_EQ(hl_script_left(), 0);
}

TEST_F(Assign, WithoutTheRandomSourceTheSecondSeedsAndDrawsAsBefore) {
    phase = 1;
    plat_test_random_source(false);
    std::vector<Mac> got;
    for (int i = 0; i < 5; ++i) {
        hl_clock_set_day_seconds(2000.0 + i + 0.05);
        Mac a{}, b{};
        ASSERT_EQ(get_starting_macid(a.data()), 0);
        ASSERT_EQ(get_starting_macid(b.data()), 0);
        EXPECT_EQ(a, b);  // the same second, the same address
        for (const Mac &g : got) EXPECT_NE(a, g);
        got.push_back(a);
    }
    // Seed 2000 + day offset: r1 and r2 as the C library's generator gives them.
    plat_srand((unsigned)(clk_time() & 0xFFFF));
    int r1 = plat_rand();
    plat_srand((unsigned)r1);
    int r2 = plat_rand();
    Mac want{0x00, 0xFF, (BYTE)(r2 & 0xFF), (BYTE)(r2 >> 8), (BYTE)(r1 & 0xFF), (BYTE)(r1 >> 8)};
    EXPECT_EQ(got.back(), want);
}

TEST_F(Assign, PhaseOneWithDownloadAsksForTheFileAndNoAddress) {
    phase = 1;
    DownLoad = 1;
    std::string bad = image("korvex"), good = image();
    hl_script_text((bad + "\r").c_str());
    hl_script_text("q");  // ignored at the retry prompt
    hl_script_key(KEY_SPACE);
    hl_script_text((good + "\r").c_str());
    Mac m{};
    EXPECT_EQ(get_starting_macid(m.data()), 0);
    EXPECT_EQ(hl_script_left(), 0);
    ASSERT_TRUE(fw_image_open());
    EXPECT_EQ(m[1], 0xFF);
    EXPECT_TRUE(seen(0, 10, "Please input file name of firmware : "));
    EXPECT_TRUE(seen(1, 10, "Invalid file !!!"));
    EXPECT_TRUE(seen(2, 0, "SPACE:Retry another file                      ESC:Exit"));
    EXPECT_FALSE(seen(0, 10, "Please input First MAC Address :"));
    EXPECT_FALSE(seen(1, 10, "Please input First MAC Address :"));
}

TEST_F(Assign, InvalidFileThenEscGivesUp) {
    phase = 1;
    DownLoad = 1;
    std::string bad = image("short");
    hl_script_text((bad + "\r").c_str());
    std::vector<uint8_t> attrs;
    auto grab = [](void *ctx) {
        auto *a = static_cast<std::vector<uint8_t> *>(ctx);
        if (test_screen_text(10, 10, 16) == "Invalid file !!!")
            *a = {vid_attr_at(10, 10), vid_attr_at(24, 0), vid_attr_at(24, 46)};
    };
    hl_on_idle(grab, &attrs);
    hl_script_key(KEY_ESC);
    Mac m = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(get_starting_macid(m.data()), -1);
    EXPECT_FALSE(fw_image_open());
    EXPECT_EQ(m, (Mac{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(attrs, (std::vector<uint8_t>{0x87, 15, 15}));
}

TEST_F(Assign, PhaseTwoTypedFirstAddressStartsAtTheVendorPrefix) {
    struct {
        int16_t download;
        int row;
    } cases[] = {{0, 5}, {1, 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        hl_reset();
        g_screens.clear();
        DownLoad = c.download;
        if (c.download) hl_script_text((image() + "\r").c_str());
        // The editor starts on the first digit after the three prefix bytes. RIGHT moves to the
        // low digit of the fourth byte, so typing 7 makes it 07 and not 70.
        hl_script_key(KEY_RIGHT);
        hl_script_text("7");
        hl_script_key(KEY_SPACE);
        Mac m{};
        EXPECT_EQ(get_starting_macid(m.data()), 0);
        EXPECT_EQ(m, (Mac{mac_vendor_prefix[0], mac_vendor_prefix[1], mac_vendor_prefix[2], 0x07, 0, 0}));
        int part = c.row == 5 ? 0 : 1;
        EXPECT_TRUE(seen(part, 10, "Please input First MAC Address :"));
        char shown[32];
        std::snprintf(shown, sizeof shown, "%02X %02X %02X 00 00 00", mac_vendor_prefix[0], mac_vendor_prefix[1],
                      mac_vendor_prefix[2]);
        EXPECT_TRUE(seen(part, 43, shown));
        fw_close_image();
    }
    // ESC leaves the buffer as it was.
    hl_reset();
    DownLoad = 0;
    hl_script_text("99");
    hl_script_key(KEY_ESC);
    Mac m = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(get_starting_macid(m.data()), -1);
    EXPECT_EQ(m, (Mac{1, 2, 3, 4, 5, 6}));
}

TEST_F(Assign, BarcodeModeAsksNothingAtStartAndScansOnTheWaitingScreen) {
    Barcode = 1;
    hl_script_text("02a0b1c2d3e4\r");
    Mac m = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(get_starting_macid(m.data()), 0);
    // Twelve digits and the carriage return are all still queued: the start-up call has read no
    // key, and waiting_for_test takes them below.
    EXPECT_EQ(hl_script_left(), 13);
    EXPECT_EQ(m, (Mac{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(waiting_for_test(m.data()), 0);
    EXPECT_EQ(m, (Mac{0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}));
    EXPECT_TRUE(seen(1, 15, "Waiting for Testing Print Server . . ."));
    EXPECT_TRUE(seen(2, 0, "BARCODE:Continue       ESC:Exit"));
    EXPECT_EQ(test_screen_text(10, 0, 80), std::string(80, ' '));  // cleared on the way out
}

TEST_F(Assign, WaitingForTestWithoutBarcode) {
    struct {
        uint16_t key;
        int16_t r;
    } cases[] = {{KEY_SPACE, 0}, {KEY_ESC, -1}};
    for (const auto &c : cases) {
        hl_reset();
        // That the script is empty afterwards shows these keys were read and dropped, not left
        // waiting.
        hl_script_text("\r7");  // ignored
        hl_script_key(c.key);
        Mac m = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(waiting_for_test(m.data()), c.r);
        EXPECT_EQ(m, (Mac{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(hl_script_left(), 0);
    }
    // g_screens is not cleared between the cases, so either one may have supplied this screen.
    EXPECT_TRUE(seen(2, 0, "SPACE:Continue         ESC:Exit"));
}

TEST_F(Assign, NewAddressInTheEditorTakenOnlyOnSpace) {
    const Mac start = {0x02, 0xA0, 0xB1, 0x00, 0x10, 0x00};
    // The explicit length is needed because the first byte is zero, where a string copy would
    // stop.
    std::memcpy(Current_macid, "\x00\xFF\x12\x34\x56\x78", 6);
    struct {
        uint16_t last;
        int16_t r;
        Mac after;
    } cases[] = {
        {KEY_SPACE, 0, {0x02, 0xA0, 0xB1, 0x00, 0x10, 0x01}},
        {KEY_TAB, 1, start},
        {KEY_ESC, -1, start},
    };
    for (const auto &c : cases) {
        hl_reset();
        g_screens.clear();
        // DOWN adds one to the address, 00 10 00 becoming 00 10 01, so each case has an edit to
        // keep or discard. Only SPACE writes it back; TAB and ESC return 1 and -1 with the buffer
        // untouched.
        hl_script_key(KEY_DOWN);
        hl_script_key(c.last);
        Mac m = start;
        EXPECT_EQ(get_new_macid(m.data()), c.r);
        EXPECT_EQ(m, c.after);
    }
    EXPECT_TRUE(seen(0, 10, "Current MAC Address : 00 FF 12 34 56 78"));
}

TEST_F(Assign, NewAddressFromTheScannerInBarcodeMode) {
    Barcode = 1;
    // Lower-case digits are scanned on purpose: the result must be the same bytes as for upper
    // case.
    hl_script_text("02a0b1c2d3e9\r");
    Mac m{};
    EXPECT_EQ(get_new_macid(m.data()), 0);
    EXPECT_EQ(m, (Mac{0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE9}));
    EXPECT_TRUE(seen(1, 10, "Waiting for BARCODE input . . ."));
    EXPECT_TRUE(seen(2, 0, "BARCODE:Continue       ESC:Exit"));
    hl_reset();
    hl_script_key(KEY_ESC);
    EXPECT_EQ(get_new_macid(m.data()), -1);
}

}  // namespace
