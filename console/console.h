// Console primitives (text with attributes, keys, the two timed waits) and the test
// status screen with its counts, state words, banners and countdown.
#pragma once
#include <cstdint>

union scan {
    int16_t code;   // the whole BIOS key code
    uint8_t ch[2];  // ch[0] character, ch[1] scan code
};

extern int16_t esc_press;
extern int32_t start_time, stop_time;

// The character byte of the keys the routines look at (the low byte of a BIOS code).
constexpr uint8_t CH_TAB = 0x09;
constexpr uint8_t CH_ENTER = 0x0D;
constexpr uint8_t CH_ESC = 0x1B;
constexpr uint8_t CH_SPACE = 0x20;

// Attributes
constexpr int16_t ATTR_NORMAL = 7;
constexpr int16_t ATTR_BRIGHT = 15;
constexpr int16_t ATTR_REVERSE = 112;
constexpr int16_t ATTR_BLINK = 135;
constexpr int16_t ATTR_REVERSE_BLINK = 240;

void moveto(int16_t row, int16_t col);
void put_nuint8(uint8_t c, int16_t attr);
void put_string(int16_t row, int16_t col, const char *str, int16_t attr);
void clear_line(int16_t row);
uint16_t get_key();
// The screen is a verdict or a prompt the next keys answer: only keys pressed from now on
// count (see kbd_screen_shown).
void con_screen_shown();
// Waits for SPACE or ESC on the screen as it is now: CH_ESC or CH_SPACE.
[[nodiscard]] uint8_t get_func_key1();
void show_func_title1(int16_t test);
[[nodiscard]] int16_t chk_esc_key();
void clear_key();
int16_t SecondSleep(uint32_t sleep, int16_t checkData, int16_t checkEsc);
int16_t BiosTickSleep(uint32_t sleep, int16_t checkData, int16_t checkEsc);
// A key line: text in attribute 7, then each named key over-drawn in attribute 15.
struct ConKeyName {
    int16_t col;
    const char *name;
};
void con_key_line(const char *text, const ConKeyName *keys, int count);
void con_reset();  // esc_press and the wait times back to 0

// ---- status screen -------------------------------------------------------------------
constexpr int16_t STATE_OK = 0;
constexpr int16_t STATE_TESTING = 1;
constexpr int16_t STATE_FAILURE = 2;

void show_test_stat();
void Set_state(int16_t row, int16_t col, int16_t state);
void Set_number(int16_t row, int16_t col, uint32_t num, int16_t attr);
void show_number(int16_t row, uint32_t send, uint32_t receive, uint32_t error);
void Show_result(int16_t state);
void Delay_Change(int16_t delay);
// The seconds of a countdown at the right end of row 24 (row cleared first).
void con_show_countdown(int16_t delay);
