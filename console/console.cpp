// The console primitives of the station: text with attributes through the BIOS-like
// video calls, key reads with the typed-ahead rule, key lines, and the two timed waits
// (calendar seconds and BIOS ticks) that end early on a received packet or on ESC.
#include "console/console.h"

#include <cstring>

#include "ipxapic/ipxapic.h"
#include "platform/platform.h"
#include "settings/settings.h"

int16_t esc_press;
int32_t start_time, stop_time;

void moveto(int16_t row, int16_t col) { vid_set_cursor(row, col); }

void put_nuint8(uint8_t c, int16_t attr) { vid_write_char(c, (uint8_t)(attr & 0xFF)); }

// Every byte is shown as its glyph: nothing is interpreted, wrapped or scrolled. Each
// goes where moveto(row, col + k) and put_nuint8 would put it, in one call.
void put_string(int16_t row, int16_t col, const char *str, int16_t attr) {
    vid_write_text(row, col, str, (uint8_t)(attr & 0xFF));
}

void clear_line(int16_t row) {
    char blanks[81];
    std::memset(blanks, ' ', 80);
    blanks[80] = 0;
    put_string(row, 0, blanks, ATTR_NORMAL);
}

void clear_key() {
    while (kbd_key_waiting()) kbd_take_key();
}

// Keys typed while the station was busy are lost; a label that arrives as one burst
// after the prompt is up is read whole (the platform tells the two apart).
uint16_t get_key() {
    kbd_drop_typed_ahead();
    return kbd_read_key();
}

void con_screen_shown() { kbd_screen_shown(); }

uint8_t get_func_key1() {
    con_screen_shown();
    for (;;) {
        scan key;
        key.code = (int16_t)get_key();
        if (key.ch[0] == CH_ESC || key.ch[0] == CH_SPACE) return key.ch[0];
    }
}

void con_key_line(const char *text, const ConKeyName *keys, int count) {
    put_string(24, 0, text, ATTR_NORMAL);
    for (int i = 0; i < count; ++i) put_string(24, keys[i].col, keys[i].name, ATTR_BRIGHT);
}

void show_func_title1(int16_t test) {
    if (Barcode == 1 && phase == 2) {
        static const ConKeyName keys[] = {{0, "BARCODE"}, {23, "ESC"}};
        con_key_line("BARCODE:Continue       ESC:Exit", keys, 2);
    } else {
        static const ConKeyName keys[] = {{0, "SPACE"}, {23, "ESC"}};
        con_key_line("SPACE:Continue         ESC:Exit", keys, 2);
    }
    if (test == 1 && phase == 2) {
        put_string(24, 40, "TAB:Modify MAC Address", ATTR_NORMAL);
        put_string(24, 40, "TAB", ATTR_BRIGHT);
        if (check_srvname == 1) {
            put_string(24, 65, "F1:FactoryReset", ATTR_NORMAL);
            put_string(24, 65, "F1", ATTR_BRIGHT);
        }
    }
    moveto(24, 0);
    // The decision's keys answer the banner just drawn, never one before it.
    con_screen_shown();
}

int16_t chk_esc_key() {
    while (kbd_key_waiting()) {
        scan key;
        key.code = (int16_t)kbd_take_key();
        if ((uint16_t)key.code == KEY_ESC) return 1;
    }
    return 0;
}

// Neither wait pumps before its first poll: that poll looks at what is already queued,
// and anything still in the pipe wakes the first idle at once.
int16_t SecondSleep(uint32_t sleep, int16_t checkData, int16_t checkEsc) {
    start_time = clk_time();
    for (;;) {
        stop_time = clk_time();
        uint32_t delay = (uint32_t)stop_time - (uint32_t)start_time;
        if (delay >= sleep) return 0;
        if (checkData != 0 && datalistHead != nullptr) return 0;
        if (checkEsc != 0 && chk_esc_key() == 1) {
            esc_press = 1;
            return 0;
        }
        plat_idle(PlatWake::Second);
    }
}

int16_t BiosTickSleep(uint32_t sleep, int16_t checkData, int16_t checkEsc) {
    uint32_t begin = clk_ticks();
    for (;;) {
        uint32_t end = clk_ticks();
        uint32_t delay = end - begin;
        if (delay > sleep) return 0;
        if (checkData != 0 && datalistHead != nullptr) return 0;
        if (checkEsc != 0 && chk_esc_key() == 1) {
            esc_press = 1;
            return 0;
        }
        plat_idle(PlatWake::Tick);
    }
}

void con_reset() {
    esc_press = 0;
    start_time = stop_time = 0;
}
