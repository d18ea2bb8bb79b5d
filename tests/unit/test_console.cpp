// Console primitives on the headless back end: text output, key lines, the typed-ahead
// rule, and the two timed waits with their data and ESC checks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "console/console.h"
#include "ipxapic/ipxapic.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "station/station.h"
#include "tests/support/testenv.h"

namespace {

std::string row_attrs(int row) {  // one letter per cell: n 7, B 15, other '?'
    std::string s;
    for (int c = 0; c < VID_COLS; ++c) {
        uint8_t a = vid_attr_at(row, c);
        s += a == 7 ? 'n' : a == 15 ? 'B' : '?';
    }
    return s;
}

double real_seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class Console : public ::testing::Test {
protected:
    void init(double rate) {
        plat_init_headless(rate);
        hl_reset();
        hl_on_idle(nullptr, nullptr);
        datalistHead = datalistTail = nullptr;
        esc_press = 0;
    }
    void SetUp() override { init(1); }
    void TearDown() override {
        hl_on_idle(nullptr, nullptr);
        datalistHead = datalistTail = nullptr;
    }
};

TEST_F(Console, PutStringShowsEveryByteAndLeavesTheCursorOnTheLastOne) {
    put_string(3, 10, "a\x18\x19\n\x1b", 15);
    EXPECT_EQ(test_screen_text(3).substr(10, 5), std::string("a\x18\x19\n\x1b"));
    for (int c = 10; c < 15; ++c) EXPECT_EQ(vid_attr_at(3, c), 15);
    EXPECT_EQ(vid_char_at(4, 0), ' ');  // the line feed is a glyph, not a new line
    int r, c;
    vid_get_cursor(&r, &c);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(c, 14);

    moveto(7, 7);
    put_string(1, 1, "", 112);
    vid_get_cursor(&r, &c);
    EXPECT_EQ(r, 7);
    EXPECT_EQ(c, 7);
    EXPECT_EQ(vid_attr_at(1, 1), 7);

    // Text running past column 79 is cut, never wrapped onto the next row.
    put_string(5, 77, "WXYZ", 7);
    EXPECT_EQ(test_screen_text(5).substr(77), "WXY");
    EXPECT_EQ(vid_char_at(6, 0), ' ');
}

TEST_F(Console, ClearLineBlanksTheWholeRowInAttribute7) {
    put_string(20, 0, std::string(80, 'x').c_str(), 135);
    clear_line(20);
    EXPECT_EQ(test_screen_text(20), std::string(80, ' '));
    EXPECT_EQ(row_attrs(20), std::string(80, 'n'));
}

TEST_F(Console, FuncTitleKeyLine) {
    struct Case {
        int16_t barcode, phase, test, srvname;
        const char *text;    // row 24, columns 0 to 79
        const char *bright;  // 'B' where the key names stand
    };
    const std::string sp = "SPACE:Continue         ESC:Exit";
    const std::string bc = "BARCODE:Continue       ESC:Exit";
    const std::string tab = "TAB:Modify MAC Address", f1 = "F1:FactoryReset";
    auto line = [](std::string a, std::string b = "", std::string c = "") {
        std::string s(80, ' ');
        s.replace(0, a.size(), a);
        if (!b.empty()) s.replace(40, b.size(), b);
        if (!c.empty()) s.replace(65, c.size(), c);
        return s;
    };
    auto bright = [](int first, bool tab_on, bool f1_on) {
        std::string s(80, 'n');
        s.replace(0, first, std::string(first, 'B'));
        s.replace(23, 3, "BBB");
        if (tab_on) s.replace(40, 3, "BBB");
        if (f1_on) s.replace(65, 2, "BB");
        return s;
    };
    struct Row {
        int16_t barcode, phase, test, srvname;
        std::string text, attrs;
    };
    const Row rows[] = {
        {0, 1, 0, 0, line(sp), bright(5, false, false)},
        {0, 1, 1, 1, line(sp), bright(5, false, false)},  // TAB and F1 only in phase 2
        {1, 1, 1, 1, line(sp), bright(5, false, false)},  // barcode only in phase 2
        {1, 2, 0, 1, line(bc), bright(7, false, false)},  // barcode even with test 0
        {0, 2, 0, 1, line(sp), bright(5, false, false)},
        {0, 2, 1, 0, line(sp, tab), bright(5, true, false)},
        {0, 2, 1, 1, line(sp, tab, f1), bright(5, true, true)},
        {1, 2, 1, 1, line(bc, tab, f1), bright(7, true, true)},
        {2, 2, 1, 1, line(sp, tab, f1), bright(5, true, true)},  // Barcode must be exactly 1
        {0, 2, 2, 1, line(sp), bright(5, false, false)},         // test must be exactly 1
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "Barcode " << r.barcode << " phase " << r.phase << " test " << r.test
                                        << " check_srvname " << r.srvname);
        clear_line(24);
        Barcode = r.barcode;
        phase = r.phase;
        check_srvname = r.srvname;
        moveto(3, 3);
        show_func_title1(r.test);
        EXPECT_EQ(test_screen_text(24), r.text);
        EXPECT_EQ(row_attrs(24), r.attrs);
        int cr, cc;
        vid_get_cursor(&cr, &cc);
        EXPECT_EQ(cr, 24);
        EXPECT_EQ(cc, 0);
    }
    // The line is drawn over what is there, without clearing the row first.
    put_string(24, 0, std::string(80, '#').c_str(), 7);
    Barcode = 0;
    phase = 1;
    show_func_title1(0);
    EXPECT_EQ(test_screen_text(24).substr(31), std::string(49, '#'));
}

TEST_F(Console, ChkEscKeyFindsEscAmongTypedAheadKeys) {
    hl_type_ahead(hl_key_for_char('a'));
    hl_type_ahead(KEY_TAB);
    hl_type_ahead(KEY_ESC);
    hl_type_ahead(hl_key_for_char('c'));
    EXPECT_EQ(chk_esc_key(), 1);
    ASSERT_TRUE(kbd_key_waiting());  // the key after the ESC stays
    EXPECT_EQ(kbd_take_key(), hl_key_for_char('c'));

    // Without an ESC every key is taken; Ctrl+[ has the ESC character but not its code.
    hl_type_ahead(0x1A1B);
    hl_type_ahead(KEY_F1);
    EXPECT_EQ(chk_esc_key(), 0);
    EXPECT_FALSE(kbd_key_waiting());
}

TEST_F(Console, GetKeyDropsTypedAheadKeysButReadsAFreshBurstWhole) {
    hl_type_ahead(KEY_SPACE);
    hl_type_ahead(hl_key_for_char('7'));
    const char *label = "0011AABBCCDD\r";
    uint16_t codes[13];
    for (int i = 0; i < 13; ++i) codes[i] = hl_key_for_char(label[i]);
    hl_burst(codes, 13);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(get_key(), codes[i]) << "key " << i;
    EXPECT_FALSE(kbd_key_waiting());

    // A scripted key is handed over only when the read blocks on an empty buffer.
    hl_script_key(KEY_F1);
    EXPECT_FALSE(kbd_key_waiting());
    EXPECT_EQ(hl_script_left(), 1);
    EXPECT_EQ(get_key(), KEY_F1);
    EXPECT_EQ(hl_script_left(), 0);
}

TEST_F(Console, GetFuncKey1WaitsForEscOrSpace) {
    hl_script_key(hl_key_for_char('a'));
    hl_script_key(KEY_F1);
    hl_script_key(KEY_ENTER);
    hl_script_key(0x1A1B);  // Ctrl+[ counts here: only the character is looked at
    hl_script_key(KEY_SPACE);
    EXPECT_EQ(get_func_key1(), 0x1B);
    EXPECT_EQ(get_func_key1(), 0x20);
    EXPECT_EQ(hl_script_left(), 0);
}

TEST_F(Console, KeyScriptText) {
    const struct {
        char c;
        uint16_t code;
    } keys[] = {
        {'0', 0x0B30}, {'1', 0x0231}, {'9', 0x0A39},  {'a', 0x1E61},  {'A', 0x1E41},    {'f', 0x2166}, {'F', 0x2146},
        {'z', 0x2C7A}, {' ', 0x3920}, {'\r', 0x1C0D}, {'\t', 0x0F09}, {'\x1b', 0x011B}, {'-', 0x0C2D}, {'.', 0x342E},
    };
    for (const auto &k : keys) EXPECT_EQ(hl_key_for_char(k.c), k.code) << k.c;
    hl_script_text("aF\r");
    EXPECT_EQ(hl_script_left(), 3);
}

TEST_F(Console, BlockingReadWithNothingToReadAborts) { EXPECT_DEATH(get_key(), "key script is empty"); }

TEST_F(Console, ReadLineEchoesErasesAndNeverOverflows) {
    moveto(4, 10);
    hl_script_text("ab");
    hl_script_key(KEY_BACKSPACE);
    hl_script_text("cd\r");
    char buf[16];
    vid_read_line(buf, sizeof buf);
    EXPECT_STREQ(buf, "acd");
    EXPECT_EQ(test_screen_text(4).substr(10, 4), "acd ");

    char small[4] = {'x', 'x', 'x', 'x'};
    hl_script_text("123456\r");
    vid_read_line(small, sizeof small);
    EXPECT_STREQ(small, "123");
}

TEST_F(Console, TeletypeOutputStartsNewRowsAndScrolls) {
    vid_tty_printf("%s %d\nnext", "one", 2);
    EXPECT_EQ(test_screen_text(0).substr(0, 6), "one 2 ");
    EXPECT_EQ(test_screen_text(1).substr(0, 5), "next ");
    moveto(24, 0);
    vid_tty_puts("bottom\nlast");
    EXPECT_EQ(test_screen_text(23).substr(0, 7), "bottom ");
    EXPECT_EQ(test_screen_text(24).substr(0, 5), "last ");
    EXPECT_EQ(test_screen_text(0).substr(0, 5), "next ");  // row 0 scrolled away
}

TEST_F(Console, WaitsOfZero) {
    // SecondSleep(0) ends at its first poll: the time check comes before ESC and data.
    hl_type_ahead(KEY_ESC);
    SecondSleep(0, 1, 1);
    EXPECT_EQ(esc_press, 0);
    EXPECT_TRUE(kbd_key_waiting());
    clear_key();

    // BiosTickSleep(0) ends at the first tick change after its start.
    uint32_t before = clk_ticks();
    BiosTickSleep(0, 0, 0);
    uint32_t after = clk_ticks();
    EXPECT_GE((after - before) % CLK_TICKS_PER_DAY, 1u);
    EXPECT_LE((after - before) % CLK_TICKS_PER_DAY, 3u);
}

TEST_F(Console, WaitsEndAtOnceOnAnAlreadyQueuedPacket) {
    static _InDataList node;
    node.next = nullptr;
    datalistHead = datalistTail = &node;
    auto t0 = std::chrono::steady_clock::now();
    SecondSleep(20, 1, 1);
    BiosTickSleep(400, 1, 0);
    EXPECT_LT(real_seconds_since(t0), 5.0);
    EXPECT_EQ(datalistHead, &node);  // the waits never touch the queue
    EXPECT_EQ(esc_press, 0);
}

struct EscInjector {
    int calls = 0;
    int at = 3;
};

void inject_keys_and_esc(void *p) {
    auto *inj = static_cast<EscInjector *>(p);
    if (++inj->calls != inj->at) return;
    const uint16_t keys[] = {hl_key_for_char('x'), KEY_ESC, hl_key_for_char('y')};
    hl_burst(keys, 3);
}

TEST_F(Console, EscEndsAWaitWithEscCheckAndOtherKeysAreDropped) {
    for (int ticks = 0; ticks < 2; ++ticks) {
        SCOPED_TRACE(ticks ? "BiosTickSleep" : "SecondSleep");
        hl_reset();
        EscInjector inj;
        hl_on_idle(inject_keys_and_esc, &inj);
        esc_press = 0;
        auto t0 = std::chrono::steady_clock::now();
        if (ticks) BiosTickSleep(2000, 1, 1);
        else SecondSleep(100, 1, 1);
        EXPECT_LT(real_seconds_since(t0), 10.0);
        EXPECT_EQ(esc_press, 1);
        ASSERT_TRUE(kbd_key_waiting());
        EXPECT_EQ(kbd_take_key(), hl_key_for_char('y'));
        EXPECT_FALSE(kbd_key_waiting());
    }
}

TEST_F(Console, AWaitWithoutEscCheckLeavesKeysWaiting) {
    init(10);
    EscInjector inj;
    inj.at = 2;
    hl_on_idle(inject_keys_and_esc, &inj);
    SecondSleep(2, 1, 0);
    EXPECT_EQ(esc_press, 0);
    EXPECT_GE(stop_time - start_time, 2);  // it ran out of time, the keys did not end it
    int n = 0;
    while (kbd_key_waiting()) {
        kbd_take_key();
        ++n;
    }
    EXPECT_EQ(n, 3);
}

TEST_F(Console, WaitsEndAtTheNthChangeOfTheirClock) {
    init(2);
    SecondSleep(3, 1, 1);
    EXPECT_EQ(stop_time - start_time, 3);

    init(1);
    uint32_t before = clk_ticks();
    BiosTickSleep(5, 1, 1);
    uint32_t waited = clk_ticks() - before;
    EXPECT_GE(waited, 6u);   // strictly more than 5 changes
    EXPECT_LE(waited, 12u);  // a generous bound against a wait that never ends
}

TEST_F(Console, TickWaitOverMidnightEndsAtTheWrap) {
    hl_clock_set_day_seconds(86400 - 0.3);
    EXPECT_GT(clk_ticks(), CLK_TICKS_PER_DAY - 10);
    auto t0 = std::chrono::steady_clock::now();
    BiosTickSleep(1000, 0, 0);  // 55 seconds, were it not for the wrap
    EXPECT_LT(clk_ticks(), 40u);
    EXPECT_LT(real_seconds_since(t0), 20.0);
}

TEST_F(Console, TicksFollowTheCalendarClock) {
    init(1);
    hl_clock_set_day_seconds(3600);
    uint32_t t = clk_ticks();
    // 3600 s after midnight is 65543.3 ticks.
    EXPECT_GE(t, 65543u);
    EXPECT_LE(t, 65546u);
}

TEST(PlatRandom, SameSeedSameNumbersInRange) {
    int first[20];
    plat_srand(1234);
    for (int &v : first) v = plat_rand();
    plat_srand(1234);
    bool differ = false;
    for (int v : first) {
        int w = plat_rand();
        EXPECT_EQ(w, v);
        EXPECT_GE(w, 0);
        EXPECT_LE(w, 32767);
        differ |= v != first[0];
    }
    EXPECT_TRUE(differ);
    plat_srand(1235);
    EXPECT_NE(plat_rand(), first[0]);
}

}  // namespace
