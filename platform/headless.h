// Controls of the headless back end, for in-process tests: scripted keys instead of a
// terminal. Keys of the script are handed over one at a time whenever the station reads
// or looks for a key and the buffer is empty, as an operator presses keys when prompted.
#pragma once
#include <cstdint>

void hl_script_key(uint16_t code);        // append one key to the script
void hl_script_text(const char *text);    // append keys for printable text, \r as Enter
void hl_script_clear();
int hl_script_left();                      // keys of the script not yet handed over
// Puts a key straight into the buffer as if typed earlier: the next key read drops it.
void hl_type_ahead(uint16_t code);
// Puts keys straight into the buffer as one fresh burst (a scanner's label).
void hl_burst(const uint16_t *codes, int count);
// Key code for a printable character, Enter ('\r') and TAB, as a keyboard gives it.
uint16_t hl_key_for_char(char c);
