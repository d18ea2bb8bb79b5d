// The operator's decision after a test: the keys of both phases, the barcode entry of
// the next label, the manual stepping with its range check, and F1 against qcsim.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "station/station.h"
#include "tests/component/test_devtest_fixture.h"

namespace {

// The value New_macid must hold when a case has no `after`: the discarded labels in the table
// leave all six bytes at 0xFF, not the old address.
const BYTE kFF[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// One step of a key script. When `text` is set it may hold a whole label with its Enter, and
// `code` is then ignored.
struct Key {
    const char *text;  // printable keys and '\r' for Enter; nullptr: use code
    uint16_t code;
};

// The table below fills these fields by position, so a field added or moved here shifts the values
// of every case. `what` is used only to name the case in a failure.
struct DecisionCase {
    const char *what;
    int16_t phase, barcode, modify;
    const char *tested;  // the unit just tested
    const char *next;    // New_macid before the call
    std::vector<Key> keys;
    int16_t result;
    const char *after;  // New_macid after the call (nullptr: all 0xFF)
};

// Queues the steps in list order. A case can thus mix typed text with special keys, such as half a
// label, SPACE and then the rest.
void script(const std::vector<Key> &keys) {
    for (const Key &k : keys) {
        if (k.text) hl_script_text(k.text);
        else hl_script_key(k.code);
    }
}

}  // namespace

// Runs next_test once per table row and checks three things: its result, that the script was used
// up, and the address left in New_macid.
TEST(Decision, KeysOfBothPhases) {
    plat_init_headless(50);
    const Key esc{nullptr, KEY_ESC}, space{nullptr, KEY_SPACE}, tab{nullptr, KEY_TAB}, f1{nullptr, KEY_F1};
    // With `modify` 1 SPACE moves to the next address, by 3 in phase 1 (7C to 7F) and by 1 in
    // phase 2 (E4 to E5); with 0 the address stays. In barcode mode only whole bytes show up:
    // "02A0B" and ESC leave 02 A0 and four times FF, without the single B. Thirteen digits still
    // count as the first twelve, fourteen do not.
    const std::vector<DecisionCase> cases = {
        {"phase 1: next address only when this one was written",
         1,
         0,
         0,
         "00FF12345601",
         "00FF1234567C",
         {space},
         1,
         "00FF1234567C"},
        {"phase 1: written, so the next one follows",
         1,
         0,
         1,
         "00FF1234567C",
         "00FF1234567C",
         {space},
         1,
         "00FF1234567F"},
        {"phase 1: TAB is ignored", 1, 0, 0, "00FF12345601", "00FF12345602", {tab, space}, 1, "00FF12345602"},
        {"phase 2: TAB asks for another address", 2, 0, 0, "02A0B1C2D3E4", "02A0B1C2D3E4", {tab}, 9, "02A0B1C2D3E4"},
        {"phase 2 manual: SPACE steps when the address was written",
         2,
         0,
         1,
         "02A0B1C2D3E4",
         "02A0B1C2D3E4",
         {space},
         1,
         "02A0B1C2D3E5"},
        {"phase 2 manual: F1 without the name check is ignored",
         2,
         0,
         0,
         "02A0B1C2D3E4",
         "02A0B1C2D3E4",
         {f1, esc},
         27,
         "02A0B1C2D3E4"},
        {"barcode: twelve digits and Enter",
         2,
         1,
         0,
         "02A0B1C2D3E4",
         "02A0B1C2D3E4",
         {{"02a0B1c2D3e5\r", 0}},
         1,
         "02A0B1C2D3E5"},
        {"barcode: eleven digits are discarded",
         2,
         1,
         0,
         "02A0B1C2D3E4",
         "02A0B1C2D3E4",
         {{"02A0B1C2D3E\r", 0}, esc},
         27,
         nullptr},
        {"barcode: a thirteenth digit is ignored",
         2,
         1,
         0,
         "02A0B1C2D3E4",
         "02A0B1C2D3E4",
         {{"02A0B1C2D3E67\r", 0}},
         1,
         "02A0B1C2D3E6"},
        {"barcode: fourteen digits are discarded",
         2,
         1,
         0,
         "02A0B1C2D3E4",
         "02A0B1C2D3E4",
         {{"02A0B1C2D3E678\r", 0}, esc},
         27,
         nullptr},
        {"barcode: ESC in the middle of a label",
         2,
         1,
         0,
         "02A0B1C2D3E4",
         "02A0B1C2D3E4",
         {{"02A0B", 0}, esc},
         27,
         "02A0FFFFFFFF"},
        {"barcode: SPACE clears the entry",
         2,
         1,
         0,
         "02A0B1C2D3E4",
         "02A0B1C2D3E4",
         {{"02A0B1", 0}, space, {"C2D3E4\r", 0}, esc},
         27,
         nullptr},
        {"barcode: F1 without the name check clears the entry",
         2,
         1,
         0,
         "02A0B1C2D3E4",
         "02A0B1C2D3E4",
         {{"02A0B1", 0}, f1, {"C2D3E4\r", 0}, {"02A0B1C2D3E7\r", 0}},
         1,
         "02A0B1C2D3E7"},
    };
    for (const DecisionCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The settings are globals, so each case starts from a reset. It has to come before the
        // assignments below, because it writes phase, Barcode, modify and New_macid itself.
        dt_reset_settings();
        phase = c.phase;
        Barcode = c.barcode;
        modify = c.modify;
        BYTE tested[6];
        dt_set_mac(tested, c.tested);
        dt_set_mac(New_macid, c.next);
        // Drops keys a failed case may have left, which would otherwise be read as the first keys
        // of this one.
        hl_script_clear();
        script(c.keys);
        EXPECT_EQ(next_test(tested, 0, 0), c.result);
        // Shows that an ignored key really was passed over: had TAB ended the phase 1 case, SPACE
        // would still be waiting here.
        EXPECT_EQ(hl_script_left(), 0);
        BYTE want[6];
        if (c.after) dt_set_mac(want, c.after);
        else std::memcpy(want, kFF, 6);
        EXPECT_EQ(std::memcmp(New_macid, want, 6), 0);
    }
}

// Both ways to a new address, stepping and scanning, must respect the limits. The second half
// keeps the settings of the first and only adds Barcode.
TEST(Decision, RangeCheckRejectsTheNextAddress) {
    plat_init_headless(50);
    dt_reset_settings();
    phase = 2;
    check_range = 1;
    // The limits are three bytes long and are held against the last three of an address, here
    // 001000 to 001FFF after 02A0B1.
    dt_set_mac(low_macid, "001000", 3);
    dt_set_mac(high_macid, "001FFF", 3);
    BYTE tested[6];
    // Sits exactly on the upper limit, so a single step gives 002000, the first value outside.
    dt_set_mac(tested, "02A0B1001FFF");

    // Manual stepping past the highest address is undone and SPACE does not go on.
    std::memcpy(New_macid, tested, 6);
    modify = 1;
    hl_script_clear();
    hl_script_key(KEY_SPACE);
    // SPACE must not end the call here, so ESC is needed to get out; the result 27 shows that it
    // was ESC that did.
    hl_script_key(KEY_ESC);
    EXPECT_EQ(next_test(tested, 0, 0), 27);
    EXPECT_EQ(std::memcmp(New_macid, tested, 6), 0);
    EXPECT_EQ(dt_text(20, 20, 27), "Macid Address Range Error !");

    // A scanned label out of range waits for the next scan.
    Barcode = 1;
    hl_script_clear();
    // One call reads both labels: 002000 is one above the limit and is refused, 001234 lies inside
    // and ends the call with 1.
    hl_script_text("02A0B1002000\r02A0B1001234\r");
    EXPECT_EQ(next_test(tested, 0, 0), 1);
    BYTE want[6];
    dt_set_mac(want, "02A0B1001234");
    EXPECT_EQ(std::memcmp(New_macid, want, 6), 0);
}

TEST(Decision, F1RepeatsTheFactoryResetAndTheNameCheck) {
    DtRig rig;
    dt_start(&rig, "[tester]\nports = none\n[unit]\nmac = 02A0B1C2D3E4\nfw = 1.33\n");
    ASSERT_TRUE(rig.up);
    // Turns F1 on. In the table above this setting is 0, and F1 is ignored or only clears the
    // entry.
    check_srvname = 1;
    factory_wait = 6;
    BYTE unit[6];
    dt_set_mac(unit, "02A0B1C2D3E4");
    std::memcpy(Current_macid, unit, 6);
    std::memcpy(New_macid, unit, 6);
    // Both F1 keys are handled inside one call of next_test, which SPACE then ends. That is why
    // each request is counted twice below.
    hl_script_key(KEY_F1);
    hl_script_key(KEY_F1);
    hl_script_key(KEY_SPACE);
    // The last argument is -1, yet the call returns 1 for SPACE and leaves the OK banner on the
    // screen.
    EXPECT_EQ(next_test(unit, 0, -1), 1);
    EXPECT_EQ(dt_count(rig, {"unit1 RX", " factory "}), 2);
    EXPECT_EQ(dt_count(rig, {"tester RX", " setmac "}), 2);
    EXPECT_EQ(dt_text(16, 33, 3), "OOO") << "the name check passed, so the banner is OK again";
    EXPECT_EQ(dt_attr(16, 33), 112);
    EXPECT_EQ(dt_text(24, 65, 15), "F1:FactoryReset") << "key line drawn again";
    dt_stop(&rig);
}
