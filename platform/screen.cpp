// Placeholder until this module is written.
#include "platform/platform.h"
#include "platform/headless.h"
#include "platform/config.h"

#include <cstdlib>
// Answers the platform calls with fixed results and keeps no state, so calls may come in any order
// and nothing set through one shows up in another.
void plat_init() {} void plat_init_headless(double) {} void plat_set_exit_handler(void (*)()) {}
// std::exit never returns, which the [[noreturn]] declaration requires; the message is ignored.
void plat_exit(int status, const char *) { std::exit(status); }
uint8_t vid_get_mode() { return 3; } void vid_set_mode(uint8_t) {} void vid_set_cursor(int, int) {}
void vid_get_cursor(int *r, int *c) { *r = *c = 0; } void vid_write_char(uint8_t, uint8_t) {}
void vid_clear_screen() {} void vid_tty_puts(const char *) {} int vid_tty_printf(const char *, ...) { return 0; }
// Ends the line at once as an empty string; the capacity is not looked at, so b needs room for one
// byte.
void vid_read_line(char *b, size_t) { b[0] = 0; } uint8_t vid_char_at(int, int) { return 32; }
uint8_t vid_attr_at(int, int) { return 7; } void vid_flush() {}
bool kbd_key_waiting() { return false; } uint16_t kbd_take_key() { return 0; }
// Returns ESC at once on every call, even though kbd_key_waiting reports no key.
uint16_t kbd_read_key() { return KEY_ESC; } void kbd_drop_typed_ahead() {}
int32_t clk_time() { return 0; } uint32_t clk_ticks() { return 0; }
void plat_pump() {} void plat_idle(PlatWake) {} void plat_srand(unsigned) {} int plat_rand() { return 0; }
void hl_script_key(uint16_t) {} void hl_script_text(const char *) {} void hl_script_clear() {}
int hl_script_left() { return 0; } void hl_type_ahead(uint16_t) {} void hl_burst(const uint16_t *, int) {}
uint16_t hl_key_for_char(char) { return 0; }
