// The virtual screen's outside views: the code page 437 tables behind the renderer and
// the screen dump file that end-to-end tests read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "console/console.h"
#include "netpipe/config.h"
#include "cp437/cp437.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "tests/support/testenv.h"
#include "tests/support/tmux_harness.h"

namespace {

TEST(Cp437, GlyphsAreNeverControlCharactersAndTellBytesApart) {
    const struct {
        uint8_t b;
        uint16_t u;
    } known[] = {
        {0x18, 0x2191}, {0x19, 0x2193}, {0x1B, 0x2190}, {0x01, 0x263A}, {0x41, 'A'},    {0x7F, 0x2302}, {0x80, 0x00C7},
        {0xB0, 0x2591}, {0xC4, 0x2500}, {0xDB, 0x2588}, {0xE1, 0x00DF}, {0xFE, 0x25A0}, {0x00, ' '},    {0xFF, 0x00A0},
    };
    for (const auto &k : known) EXPECT_EQ(cp437_unicode[k.b], k.u) << std::hex << (int)k.b;
    std::set<uint16_t> seen;
    for (int b = 1; b < 255; ++b) {
        uint16_t u = cp437_unicode[b];
        EXPECT_TRUE(u >= 0x20 && !(u >= 0x7F && u < 0xA0)) << "byte " << b << " maps to a control character";
        EXPECT_TRUE(seen.insert(u).second) << "byte " << b << " shares its glyph";
        char c = cp437_ascii[b];
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "fallback of byte " << b;
    }
    EXPECT_EQ(cp437_ascii[0x18], '^');
    EXPECT_EQ(cp437_ascii[0x19], 'v');
}

TEST(ScreenDump, HoldsTheWholeScreenAfterEveryFlush) {
    std::string dir = test_tmpdir("dump");
    std::string path = dir + "/screen";
    setenv("QCSTATION_SCREEN_DUMP", path.c_str(), 1);
    plat_init_headless(1);
    unsetenv("QCSTATION_SCREEN_DUMP");
    hl_reset();
    put_string(0, 0, "\x18\x19 arrows", 15);
    put_string(24, 70, "\xb0\xdb\x01\x1b[0m", 0xF0);
    put_string(12, 79, "Z", 0x87);
    moveto(7, 33);
    vid_flush();

    TmuxScreen scr;
    ASSERT_TRUE(tmux_parse_dump(test_read_file(path), &scr));
    EXPECT_EQ(scr.cursor_row, 7);
    EXPECT_EQ(scr.cursor_col, 33);
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c) {
            ASSERT_EQ(scr.ch[r][c], vid_char_at(r, c)) << r << "," << c;
            ASSERT_EQ(scr.attr[r][c], vid_attr_at(r, c)) << r << "," << c;
        }
    EXPECT_EQ(tmux_row_text(scr, 24, 70, 8), "\xb0\xdb\x01\x1b[0m ");
    EXPECT_EQ(scr.attr[24][70], 0xF0);
    EXPECT_EQ(scr.attr[12][79], 0x87);

    std::string text = test_read_file(path);
    EXPECT_EQ(text.compare(0, 22, "QCSCREEN 1\ncursor 7 33"), 0);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no control byte in the dump";

    // The next flush replaces it whole; no temporary file stays behind.
    clear_line(0);
    vid_flush();
    ASSERT_TRUE(tmux_parse_dump(test_read_file(path), &scr));
    EXPECT_EQ(tmux_row_text(scr, 0), std::string(80, ' '));
    int files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
    g_cfg.screen_dump[0] = 0;
    test_rmtree(dir);
}

TEST(ScreenDump, ParserRejectsDamagedDumps) {
    std::string head = "QCSCREEN 1\ncursor 0 0\n";
    for (int r = 0; r < 25; ++r) head += std::string(80, ' ') + "\n";
    std::string good = head, long_row = head, short_screen = head;
    for (int r = 0; r < 25; ++r) good += std::string(160, '0') + "\n";
    for (int r = 0; r < 25; ++r) long_row += std::string(160, '0') + "7\n";
    for (int r = 0; r < 24; ++r) short_screen += std::string(160, '0') + "\n";
    TmuxScreen scr;
    EXPECT_TRUE(tmux_parse_dump(good, &scr));
    EXPECT_FALSE(tmux_parse_dump(long_row, &scr));
    EXPECT_FALSE(tmux_parse_dump(short_screen, &scr));
    EXPECT_FALSE(tmux_parse_dump("", &scr));
    EXPECT_FALSE(tmux_parse_dump("QCSCREEN 2\ncursor 0 0\n", &scr));
}

}  // namespace
