// The test status screen: the empty table of one unit's test, its counts and state
// words, the OK and FAILURE banners, and the seconds countdown on the key line.
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace {
constexpr int16_t ST_COL = 5;  // every frame text starts here and is 70 characters wide

void st_row(int16_t row, const char *text) { put_string(row, ST_COL, text, ATTR_NORMAL); }

// A label padded with blanks to the 70 characters of a frame text.
void st_padded_row(int16_t row, const char *label) {
    char buf[71];
    std::snprintf(buf, sizeof buf, "%-70s", label);
    st_row(row, buf);
}

void st_dashes(int16_t row) {
    char buf[71];
    std::memset(buf, '-', 70);
    buf[70] = 0;
    st_row(row, buf);
}

// The label of port k: its 1-based place in the tester's list when the tester has more
// than one port of that kind. A port of unknown type still gets a row, as the device test
// tests it in that row too.
void st_port_label(int16_t k, char *out, size_t cap) {
    const char *kind = "PORT";
    int16_t count = 2;
    switch (printtype(k)) {
    case 1:
        kind = "LPT";
        count = TEST_Parallel;
        break;
    case 2:
        kind = "COM";
        count = TEST_Serial;
        break;
    case 3:
        kind = "USB";
        count = TEST_Usb;
        break;
    default: break;
    }
    if (count > 1) std::snprintf(out, cap, "  %s%d", kind, k + 1);
    else std::snprintf(out, cap, "  %s", kind);
}
}  // namespace

void show_test_stat() {
    vid_clear_screen();
    char buf[128];
    std::snprintf(buf, sizeof buf, "Print Server QC Tester %s             (Phase %d)", version, phase);
    put_string(0, 23, buf, ATTR_NORMAL);
    if (CheckModel == 1) {
        std::snprintf(buf, sizeof buf, "(%s)", UsedModelName);
        put_string(0, 0, buf, ATTR_REVERSE);
    }
    st_row(1, "                 =====================================                ");
    st_row(2, "  Model Name  :                                 H/W Version :         ");
    st_row(3, "  MAC Address :                             BootROM Version :         ");
    if (check_srvname == 1 && phase == 2)
        st_row(4, "  Server Name :                                 F/W Version :         ");
    else st_row(4, "                                                F/W Version :         ");
    st_dashes(5);
    st_row(6, "  Item            Send           Receive        Error          State  ");
    st_dashes(7);
    int16_t row = 8;
    int16_t ports = station_port_count();
    for (int16_t k = 0; k < ports; ++k) {
        st_port_label(k, buf, sizeof buf);
        st_row(row++, buf);
    }
    if (TEST_Ethernet == 0) {
        st_padded_row(row++, "  UTP");
        if (TEST_BNC != 0) st_padded_row(row++, "  BNC");
    } else {
        st_padded_row(row++, "  UTP(100M)");
        st_padded_row(row++, "  UTP(10M)");
    }
    st_dashes(row);
}

void Set_state(int16_t row, int16_t col, int16_t state) {
    put_string(row, col, "       ", ATTR_NORMAL);
    switch (state) {
    case STATE_OK: put_string(row, col, "OK", ATTR_REVERSE); break;
    case STATE_TESTING: put_string(row, col, "Testing", ATTR_NORMAL); break;
    case STATE_FAILURE: put_string(row, col, "Failure", ATTR_BLINK); break;
    default: break;
    }
}

void Set_number(int16_t row, int16_t col, uint32_t num, int16_t attr) {
    put_string(row, col, "          ", ATTR_NORMAL);
    // The digits by hand: a network row shows three numbers after every one of its pings.
    char buf[11];
    char *p = buf + sizeof buf - 1;
    *p = 0;
    do {
        *--p = (char)('0' + num % 10);
        num /= 10;
    } while (num != 0);
    put_string(row, col, p, attr);
}

void show_number(int16_t row, uint32_t send, uint32_t receive, uint32_t error) {
    Set_number(row, 23, send, ATTR_NORMAL);
    Set_number(row, 38, receive, ATTR_NORMAL);
    Set_number(row, 53, error, ATTR_NORMAL);
}

void Show_result(int16_t state) {
    if (state == STATE_OK) {
        struct Piece {
            int16_t row, col;
            const char *text;
        };
        static const Piece pieces[] = {
            {16, 33, "OOO"}, {16, 40, "K"},  {16, 44, "K"},   {17, 32, "O"}, {17, 36, "O"}, {17, 40, "K"},
            {17, 43, "K"},   {18, 32, "O"},  {18, 36, "O"},   {18, 40, "K"}, {18, 42, "K"}, {19, 32, "O"},
            {19, 36, "O"},   {19, 40, "KK"}, {20, 32, "O"},   {20, 36, "O"}, {20, 40, "K"}, {20, 42, "K"},
            {21, 32, "O"},   {21, 36, "O"},  {21, 40, "K"},   {21, 43, "K"}, {22, 32, "O"}, {22, 36, "O"},
            {22, 40, "K"},   {22, 44, "K"},  {23, 33, "OOO"}, {23, 40, "K"}, {23, 45, "K"},
        };
        for (const Piece &p : pieces) put_string(p.row, p.col, p.text, ATTR_REVERSE);
    } else if (state == STATE_FAILURE) {
        static const char *const lines[] = {
            "FFFFF   A    III  L     U   U  RRRR   EEEEE", "F      A A    I   L     U   U  R   R  E    ",
            "F     A   A   I   L     U   U  R   R  E    ", "FFFF  A   A   I   L     U   U  RRRR   EEEE ",
            "F     AAAAA   I   L     U   U  R R    E    ", "F     A   A   I   L     U   U  R  R   E    ",
            "F     A   A  III  LLLLL  UUU   R   R  EEEEE",
        };
        for (int16_t i = 0; i < 7; ++i) put_string((int16_t)(16 + i), 18, lines[i], ATTR_BLINK);
    }
}

// All the digits, right-aligned so that the last one stands in column 79; a countdown
// of 100 seconds or more simply takes more columns to the left.
void con_show_countdown(int16_t delay) {
    clear_line(24);
    if (delay < 0) return;
    char buf[8];
    int n = std::snprintf(buf, sizeof buf, "%d", delay);
    put_string(24, (int16_t)(80 - n), buf, ATTR_NORMAL);
}

void Delay_Change(int16_t delay) {
    while (delay > 0) {
        con_show_countdown(delay);
        SecondSleep(1, 0, 0);
        --delay;
    }
    clear_line(20);
    clear_line(24);
}
