// The terminal side in process: the decoder of terminal input into PC key codes, and the
// screen dump's file, which must never be written through a link planted beside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "console/console.h"
#include "netpipe/config.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "platform/termkeys.h"
#include "tests/support/testenv.h"

namespace {

struct KeyCase {
    const char *what;
    std::vector<std::string> chunks;  // as the reads bring them
    bool delay_passes;                // the escape delay passes after the last chunk
    std::vector<uint16_t> keys;
};

TEST(TermKeys, BytesBecomeTheKeysAPcKeyboardGave) {
    const KeyCase cases[] = {
        {"letters, Enter, Backspace, Ctrl+A", {"aA\r\x7f\x01"}, false, {0x1E61, 0x1E41, 0x1C0D, 0x0E08, 0x1E01}},
        {"a lone ESC, once the delay passed", {"\x1b"}, true, {0x011B}},
        {"a lone ESC, before the delay passed", {"\x1b"}, false, {}},
        {"Alt+1, Alt+0, Alt+a, Alt+A",
         {"\x1b"
          "1",
          "\x1b"
          "0",
          "\x1b"
          "a",
          "\x1b"
          "A"},
         false,
         {0x7800, 0x8100, 0x1E00, 0x1E00}},
        {"Alt+ESC, Alt+Enter", {"\x1b\x1b", "\x1b\r"}, false, {0x0100, 0x1C00}},
        {"arrows in both forms, F1, F5, F12, Shift+Tab",
         {"\x1b[A\x1bOB\x1bOP\x1b[15~\x1b[24~\x1b[Z"},
         false,
         {0x4800, 0x5000, 0x3B00, 0x3F00, 0x8600, 0x0F00}},
        {"an unknown sequence is swallowed whole", {"\x1b[99~12"}, false, {0x0231, 0x0332}},
        {"one with parameters too (Ctrl+Up)", {"\x1b[1;5A7"}, false, {0x0837}},
        {"a sequence over three reads", {"\x1b", "[", "B"}, false, {0x5000}},
        {"an unknown one over two reads", {"\x1b[9", "9~5"}, false, {0x0635}},
        {"ESC [ alone is Alt+[", {"\x1b["}, true, {0x1A00}},
        {"an unfinished sequence is dropped", {"\x1b[12;"}, true, {}},
        {"a character of no key, also split", {"x\xc3", "\xa9y"}, false, {0x2D78, 0x1579}},
        {"Alt with it", {"\x1b\xc3\xa9z"}, false, {0x2C7A}},
        {"NUL and other control bytes give nothing", {std::string("\0\x1c\x1f", 3)}, false, {}},
    };
    TkTable table{};
    tk_table_defaults(&table);
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.what);
        TkDecoder d{};
        std::vector<uint16_t> got;
        for (const std::string &chunk : c.chunks) {
            uint16_t out[tk_max_keys(64)];
            int n = tk_feed(table, &d, reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size(), out);
            got.insert(got.end(), out, out + n);
        }
        if (c.delay_passes) {
            uint16_t out[tk_max_keys(0)];
            int n = tk_timeout(&d, out);
            got.insert(got.end(), out, out + n);
        }
        EXPECT_EQ(got, c.keys);
        EXPECT_EQ(tk_pending(d), !c.delay_passes && c.chunks.back() == "\x1b");
    }
}

// A station may run as root: a link planted where the dump's temporary file goes must not
// make it write anywhere else. The dump still arrives, as a file of its own.
TEST(ScreenDumpFile, APlantedLinkIsNeverFollowed) {
    std::string dir = test_tmpdir("dumplink");
    std::string path = dir + "/screen", victim = dir + "/victim";
    ASSERT_TRUE(test_write_file(victim, "precious\n"));
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp" + std::to_string(getpid())).c_str()), 0);
    setenv("QCSTATION_SCREEN_DUMP", path.c_str(), 1);
    plat_init_headless(1);
    unsetenv("QCSTATION_SCREEN_DUMP");
    hl_reset();
    put_string(3, 4, "DUMPED", ATTR_NORMAL);
    vid_flush();
    EXPECT_EQ(test_read_file(victim), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the dump is a file of its own, not the link";
    EXPECT_NE(test_read_file(path).find("    DUMPED"), std::string::npos);
    g_cfg.screen_dump[0] = 0;
    test_rmtree(dir);
}

}  // namespace
