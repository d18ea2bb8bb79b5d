// One MAC address at a time: its on-screen form, the keyboard editor, stepping up and
// down by one, and the checks against the run's required header and range.
#include <cstring>

#include "console/console.h"
#include "macaddr/macaddr.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace {

constexpr int16_t kMsgRow = 15;
constexpr int16_t kMsgCol = 20;
constexpr int16_t kKeyRow = 24;
constexpr int16_t kLastDigit = 11;
constexpr int16_t kFirstDigit = 6;  // the first digit of byte 3, where units differ

uint8_t mac_hex_char(int v) { return (uint8_t)(v < 10 ? '0' + v : 'A' + v - 10); }

int16_t mac_digit_col(int16_t col, int16_t d) { return (int16_t)(col + d + d / 2); }

void mac_editor_key_line(int16_t flag) {
    if (flag == 0) {
        static const ConKeyName keys[] = {{0, "SPACE"}, {21, "ESC"}};
        con_key_line("SPACE:Continue       ESC:Exit", keys, 2);
        return;
    }
    static const ConKeyName keys[] = {{0, "SPACE"}, {18, "ESC"}, {35, "\x18"}, {53, "\x19"}, {71, "TAB"}};
    con_key_line("SPACE:Continue    ESC:Exit         \x18:Decrease        \x19:Increase        TAB:Skip", keys, 5);
}

}  // namespace

void show_macid(int16_t row, int16_t col, const BYTE *macid, int16_t attr) {
    for (int i = 0; i < 6; i++) {
        int16_t c = (int16_t)(col + 3 * i);
        moveto(row, c);
        put_nuint8(mac_hex_char(macid[i] >> 4), attr);
        moveto(row, (int16_t)(c + 1));
        put_nuint8(mac_hex_char(macid[i] & 0x0F), attr);
    }
    // Two columns on from the last digit, as far as the row goes.
    moveto(row, (int16_t)(col + 18 < VID_COLS ? col + 18 : VID_COLS - 1));
}

// The next address as one 48-bit number; in phase 1 the result is forced back into the
// temporary form 00-FF-... and never carries 0x7D or 0x7E in bytes 2 to 5.
void increase_macid(BYTE *macid) {
    for (int i = 5; i >= 0; i--) {
        macid[i] = (BYTE)(macid[i] + 1);
        if (macid[i] != 0) break;
    }
    if (phase == 1) {
        macid[0] = 0x00;
        macid[1] = 0xFF;
        for (int i = 2; i < 6; i++)
            if (macid[i] == 0x7D || macid[i] == 0x7E) macid[i] = 0x7F;
    }
}

void decrease_macid(BYTE *macid) {
    for (int i = 5; i >= 0; i--) {
        macid[i] = (BYTE)(macid[i] - 1);
        if (macid[i] != 0xFF) break;
    }
}

// Compares two 3-byte values: -1 lower, 1 higher, 0 equal.
int16_t compare_macid(const BYTE *macid1, const BYTE *macid2) {
    for (int i = 0; i < 3; i++) {
        if (macid1[i] < macid2[i]) return -1;
        if (macid1[i] > macid2[i]) return 1;
    }
    return 0;
}

// 0 when bytes 3 to 5 lie within low_macid .. high_macid (both inclusive), else -1.
int16_t check_macid_range(const BYTE *macid) {
    if (compare_macid(low_macid, macid + 3) <= 0 && compare_macid(macid + 3, high_macid) <= 0) return 0;
    return -1;
}

// 0 valid; -1 with the range or the header message written at (row, col). A range
// failure is reported alone: the header is not looked at then.
int16_t check_macid_format(int16_t row, int16_t col, const BYTE *macid, int16_t attr) {
    if (check_range == 1 && check_macid_range(macid) != 0) {
        put_string(row, col, "Macid Address Range Error !", attr);
        return -1;
    }
    // The header has six bytes, whatever the count says.
    int16_t n = check_macid_num > 6 ? 6 : check_macid_num;
    for (int16_t i = 0; i < n; i++) {
        if (macid[i] != check_macid[i]) {
            put_string(row, col, "Macid Address Header Error !", attr);
            return -1;
        }
    }
    return 0;
}

// The address editor. Only SPACE on a valid address accepts it (0); ESC gives -1 and,
// with `flag` non-zero, TAB gives 1. The address is changed in place as keys arrive.
int16_t get_macid(int16_t row, int16_t col, BYTE *macid, int16_t flag) {
    mac_editor_key_line(flag);
    show_macid(row, col, macid, ATTR_REVERSE);
    int16_t current = kFirstDigit;
    auto cursor = [&] { moveto(row, mac_digit_col(col, current)); };
    cursor();

    scan key;
    key.code = (int16_t)get_key();
    // A notice left on the message row by the caller goes with the first key, as an
    // error message goes with the next.
    clear_line(kMsgRow);
    cursor();
    // The next key takes the place of an error message on the message row.
    auto next_key = [&] {
        key.code = (int16_t)get_key();
        clear_line(kMsgRow);
        cursor();
    };
    // SPACE accepts a valid address; on an invalid one the message stands until the
    // next key, which is tested the same way.
    auto accepted = [&] {
        while (key.ch[0] == CH_SPACE) {
            if (check_macid_format(kMsgRow, kMsgCol, macid, ATTR_NORMAL) >= 0) return true;
            cursor();
            next_key();
        }
        return false;
    };

    if (!accepted()) {
        while (key.ch[0] != CH_ESC && key.ch[0] != CH_SPACE) {
            uint8_t ch = key.ch[0];
            int v = char_to_num(ch);
            if (ch == 0) {
                uint16_t code = (uint16_t)key.code;
                if (code == KEY_LEFT && current > 0) {
                    current--;
                    cursor();
                } else if (code == KEY_RIGHT && current < kLastDigit) {
                    current++;
                    cursor();
                } else if (flag != 0 && (code == KEY_UP || code == KEY_DOWN)) {
                    // Up lowers the address, down raises it; a step onto an invalid
                    // address is taken back at once and only its message remains.
                    bool up = code == KEY_UP;
                    if (up) decrease_macid(macid);
                    else increase_macid(macid);
                    if (check_macid_format(kMsgRow, kMsgCol, macid, ATTR_NORMAL) < 0) {
                        if (up) increase_macid(macid);
                        else decrease_macid(macid);
                    } else {
                        show_macid(row, col, macid, ATTR_REVERSE);
                    }
                    cursor();
                }
            } else if (v >= 0) {
                uint8_t shown = mac_hex_char(v);
                put_nuint8(shown, ATTR_REVERSE);
                BYTE &b = macid[current / 2];
                b = (current % 2 == 0) ? (BYTE)((b & 0x0F) | (v << 4)) : (BYTE)((b & 0xF0) | v);
                if (current < kLastDigit) current++;
                cursor();
            } else if (ch == CH_TAB && flag != 0) {
                break;
            }
            next_key();
            if (accepted()) break;
        }
    }

    clear_line(kKeyRow);
    if (key.ch[0] == CH_ESC) return -1;
    if (key.ch[0] == CH_TAB) return 1;
    return 0;
}
