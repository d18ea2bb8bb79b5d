// The headless back end: no terminal, keys from a script handed over one at a time when
// the station blocks for a key, and a hook that tests run at every pump.
#include <cstring>

#include "platform/headless.h"
#include "platform/plat_internal.h"

namespace {
// Keeps a script of key codes and one hook in a single shared state. Tests append codes, and
// hl_next_script_key takes them out in order; hl_type_ahead and hl_burst go past the script,
// straight into the keyboard buffer.
constexpr int HL_SCRIPT_MAX = 4096;
struct HlState {
    uint16_t script[HL_SCRIPT_MAX];
    int script_pos, script_len;
    void (*hook)(void *);
    void *hook_ctx;
    bool in_hook;
};
HlState hl;

}  // namespace

namespace plat {

bool hl_next_script_key(uint16_t *code) {
    if (hl.script_pos >= hl.script_len) return false;
    *code = hl.script[hl.script_pos++];
    return true;
}

void hl_call_idle_hook() {
    // A hook that leads back here is not run inside itself.
    if (!hl.hook || hl.in_hook) return;
    hl.in_hook = true;
    hl.hook(hl.hook_ctx);
    hl.in_hook = false;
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
    // Taken keys free no room: after 4096 codes since the last clear, further ones are dropped.
    if (hl.script_len < HL_SCRIPT_MAX) hl.script[hl.script_len++] = code;
}

void hl_script_text(const char *text) {
    for (const char *p = text; *p; ++p) {
        uint16_t code = hl_key_for_char(*p);
        // Characters without a key code are skipped.
        if (code) hl_script_key(code);
    }
}

void hl_script_clear() { hl.script_pos = hl.script_len = 0; }

int hl_script_left() { return hl.script_len - hl.script_pos; }

void hl_type_ahead(uint16_t code) { plat::kbd_push(code, plat::mono_ns(), true); }

void hl_burst(const uint16_t *codes, int count) {
    // One time stamp serves the whole burst, so its keys have no gap between them.
    int64_t now = plat::mono_ns();
    for (int i = 0; i < count; ++i) plat::kbd_push(codes[i], now, false);
}

void hl_on_idle(void (*fn)(void *ctx), void *ctx) {
    hl.hook = fn;
    hl.hook_ctx = ctx;
}

void plat::hl_state_reset() { hl = HlState{}; }

// The idle hook stays installed; hl_state_reset removes it as well.
void hl_reset() {
    hl_script_clear();
    plat::kbd_reset();
    vid_clear_screen();
}

void hl_clock_set_day_seconds(double seconds) { plat::clk_set_day_seconds(seconds); }
