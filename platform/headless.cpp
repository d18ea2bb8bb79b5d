// The headless back end: no terminal, keys from a script handed over one at a time when
// the station blocks for a key, and a hook that tests run at every pump.
#include <cstring>

#include "platform/headless.h"
#include "platform/plat_internal.h"

namespace {
constexpr int HL_SCRIPT_MAX = 4096;
uint16_t hl_script[HL_SCRIPT_MAX];
int hl_script_pos, hl_script_len;
void (*hl_hook)(void *);
void *hl_hook_ctx;
bool hl_in_hook;

}  // namespace

namespace plat {

bool hl_next_script_key(uint16_t *code) {
    if (hl_script_pos >= hl_script_len) return false;
    *code = hl_script[hl_script_pos++];
    return true;
}

void hl_call_idle_hook() {
    if (!hl_hook || hl_in_hook) return;
    hl_in_hook = true;
    hl_hook(hl_hook_ctx);
    hl_in_hook = false;
}

}  // namespace plat

uint16_t hl_key_for_char(char c) {
    unsigned char u = (unsigned char)c;
    switch (u) {
    case '\r':
    case '\n': return KEY_ENTER;
    case '\t': return KEY_TAB;
    case '\b': return KEY_BACKSPACE;
    case 0x1B: return KEY_ESC;
    }
    return plat::kbd_code_for_char(u);
}

void hl_script_key(uint16_t code) {
    if (hl_script_len < HL_SCRIPT_MAX) hl_script[hl_script_len++] = code;
}

void hl_script_text(const char *text) {
    for (const char *p = text; *p; ++p) {
        uint16_t code = hl_key_for_char(*p);
        if (code) hl_script_key(code);
    }
}

void hl_script_clear() { hl_script_pos = hl_script_len = 0; }

int hl_script_left() { return hl_script_len - hl_script_pos; }

void hl_type_ahead(uint16_t code) { plat::kbd_push(code, plat::mono_ns(), true); }

void hl_burst(const uint16_t *codes, int count) {
    int64_t now = plat::mono_ns();
    for (int i = 0; i < count; ++i) plat::kbd_push(codes[i], now, false);
}

void hl_on_idle(void (*fn)(void *ctx), void *ctx) {
    hl_hook = fn;
    hl_hook_ctx = ctx;
}

void hl_reset() {
    hl_script_clear();
    plat::kbd_reset();
    vid_clear_screen();
}

void hl_clock_set_day_seconds(double seconds) { plat::clk_set_day_seconds(seconds); }
