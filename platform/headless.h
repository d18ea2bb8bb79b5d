// Controls of the headless back end, for in-process tests: scripted keys instead of a
// terminal. Keys of the script are handed over one at a time, and only when the station
// blocks in a key read with an empty buffer, as an operator presses a key at a prompt.
// A blocking read with an empty buffer and an empty script aborts with a message.
#pragma once
#include <cstdint>

void hl_script_key(uint16_t code);      // append one key to the script
void hl_script_text(const char *text);  // append keys for printable text, \r or \n as Enter
void hl_script_clear();
int hl_script_left();  // keys of the script not yet handed over
// Puts a key straight into the buffer as if typed earlier: the next key read (get_key)
// drops it, but a look for ESC (chk_esc_key) finds it.
void hl_type_ahead(uint16_t code);
// Puts keys straight into the buffer as one fresh burst (a scanner's label).
void hl_burst(const uint16_t *codes, int count);
// Key code for a printable character, Enter ('\r' or '\n'), TAB, Backspace and ESC, as
// a keyboard gives it; 0 for anything else.
uint16_t hl_key_for_char(char c);
// Called at every pump (every poll of every wait and key read): a test can inject keys
// or look at the clock and the screen mid-wait. nullptr removes the hook.
void hl_on_idle(void (*fn)(void *ctx), void *ctx);
// Empties the key buffer and the script and clears the screen, for a fresh case.
void hl_reset();
// Moves the clock so that local time is now `seconds` after midnight (midnight wraps).
void hl_clock_set_day_seconds(double seconds);
