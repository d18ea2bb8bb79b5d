// The keyboard buffer: BIOS key codes with their arrival times, filled by every pump, and
// the typed-ahead rule that drops keys which waited while the station was busy but keeps
// a barcode label that arrives as one burst after the prompt is up.
#include <cstdio>
#include <cstdlib>

#include "platform/plat_internal.h"

namespace plat {

namespace {
struct KbdEntry {
    uint16_t code;
    int64_t arrival;
    bool stale;
};

// Keys of one burst arrive within a few milliseconds of each other, however long the
// station takes over each of them; an operator's keys are seldom that close.
constexpr int64_t KBD_BURST_GAP_NS = 30 * 1000000LL;
// A key older than this when a key read begins was typed while the station was busy.
constexpr int64_t KBD_STALE_NS = 40 * 1000000LL;
// Room for a whole line of typing: a pasted path or a scanner's burst arrives at once.
constexpr int KBD_SIZE = 256;

struct KbdState {
    KbdEntry buf[KBD_SIZE];
    int head, len;
    // The arrival time of the last key a key read handed over, while the keys after it
    // may still belong to its burst.
    bool chain;
    int64_t chain_arrival;
    // The screen generation a key line last waited to be shown: asked again with nothing
    // new on the screen (two callers in a row for one prompt), no key is dropped, since
    // every key since then came after the screen was out.
    bool shown_once;
    uint32_t shown_gen;
};
KbdState kbd;

KbdEntry &kbd_at(int i) { return kbd.buf[(kbd.head + i) % KBD_SIZE]; }

KbdEntry kbd_pop() {
    KbdEntry e = kbd.buf[kbd.head];
    kbd.head = (kbd.head + 1) % KBD_SIZE;
    --kbd.len;
    return e;
}

// Whether the key at the head counts as typed ahead at time `now`.
bool kbd_head_is_stale(int64_t now) {
    const KbdEntry &e = kbd_at(0);
    if (e.stale) return true;
    if (g_backend != Backend::Terminal) return false;  // scripted keys only age by flag
    if (kbd.chain && e.arrival - kbd.chain_arrival <= KBD_BURST_GAP_NS) return false;
    return now - e.arrival > KBD_STALE_NS;
}
// US keyboard scan codes of the printable characters 0x20 to 0x7E (shifted and unshifted
// characters share their key).
constexpr uint8_t kbd_scan[95] = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  //  !"#$%&'()*+,-./
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,  // 0-9:;<=>?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // @A-O
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,  // P-Z[\]^_
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // `a-o
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,        // p-z{|}~
};
}  // namespace

uint16_t kbd_code_for_char(uint8_t ch) {
    switch (ch) {
    case 0x1B: return KEY_ESC;
    case '\t': return KEY_TAB;
    case '\r':
    case '\n': return KEY_ENTER;
    case '\b':
    case 0x7F: return KEY_BACKSPACE;
    }
    if (ch >= 1 && ch <= 26) return (uint16_t)(kbd_scan[ch + 'a' - 1 - 0x20] << 8 | ch);  // Ctrl+letter
    if (ch < 0x20 || ch > 0x7E) return 0;
    return (uint16_t)(kbd_scan[ch - 0x20] << 8 | ch);
}

uint16_t kbd_alt_code_for_char(uint8_t ch) {
    // Alt with the digit row, '-' and '=' had scan codes of their own on the PC.
    if (ch >= '1' && ch <= '9') return (uint16_t)((0x78 + (ch - '1')) << 8);
    switch (ch) {
    case '0': return 0x8100;
    case '-': return 0x8200;
    case '=': return 0x8300;
    case 0x1B: return 0x0100;
    case '\t': return 0xA500;
    case '\r':
    case '\n': return 0x1C00;
    case '\b':
    case 0x7F: return 0x0E00;
    }
    if (ch < 0x20 || ch > 0x7E) return 0;
    return (uint16_t)(kbd_scan[ch - 0x20] << 8);
}

void kbd_push(uint16_t code, int64_t arrival, bool stale) {
    if (kbd.len == KBD_SIZE) return;
    kbd.buf[(kbd.head + kbd.len) % KBD_SIZE] = KbdEntry{code, arrival, stale};
    ++kbd.len;
}

void kbd_reset() { kbd = KbdState{}; }

int kbd_count() { return kbd.len; }

}  // namespace plat

using namespace plat;

bool kbd_key_waiting() {
    plat_pump();
    return kbd.len > 0;
}

uint16_t kbd_take_key() {
    if (kbd.len == 0) return 0;
    kbd.chain = false;
    return kbd_pop().code;
}

void kbd_drop_typed_ahead() {
    plat_pump();
    int64_t now = mono_ns();
    while (kbd.len > 0 && kbd_head_is_stale(now)) {
        kbd_pop();
        kbd.chain = false;
    }
}

void kbd_screen_shown() {
    if (kbd.shown_once && kbd.shown_gen == g_vs.gen) return;
    kbd.shown_once = true;
    kbd.shown_gen = g_vs.gen;
    vid_flush();
    if (g_backend == Backend::Terminal) term_drain();
    // What the terminal holds arrived before the screen was out, with this pump's time.
    plat_pump();
    int64_t shown = mono_ns();
    while (kbd.len > 0 && (g_backend == Backend::Terminal ? kbd_at(0).arrival <= shown : kbd_at(0).stale)) kbd_pop();
    kbd.chain = false;
}

uint16_t kbd_read_key() {
    plat_pump();  // after that, every idle pumps what woke it
    for (;;) {
        if (kbd.len > 0) {
            KbdEntry e = kbd_pop();
            kbd.chain = true;
            kbd.chain_arrival = e.arrival;
            return e.code;
        }
        if (g_backend != Backend::Terminal) {
            uint16_t code;
            // Run without a terminal, the station cannot be operated: say so and end,
            // rather than wait for keys that cannot come.
            if (g_no_terminal) plat_exit(1, "qcstation: keys are read from a terminal; run it in one\n");
            if (!hl_next_script_key(&code)) {
                vid_flush();
                std::fprintf(stderr,
                             "qcstation: a key read would block forever: no key is waiting and "
                             "the key script is empty\n");
                std::abort();
            }
            kbd_push(code, mono_ns(), false);
            plat_pump();  // the idle hook sees each key arrive, as it would at a prompt
            continue;
        }
        plat_idle(PlatWake::Second);
    }
}
