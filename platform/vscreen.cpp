// The virtual 80x25 text screen, the source of truth as video memory was: cells of
// character and attribute, the cursor, the video mode, teletype output and line input.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "netpipe/config.h"
#include "platform/plat_internal.h"

namespace plat {

VScreen g_vs;

static void vs_blank_row(int row) {
    for (int c = 0; c < VID_COLS; ++c) g_vs.cells[row][c] = Cell{' ', 7};
}

void vs_reset() {
    for (int r = 0; r < VID_ROWS; ++r) vs_blank_row(r);
    g_vs.cur_row = g_vs.cur_col = 0;
    g_vs.mode = 3;
    ++g_vs.gen;
}

static bool vs_on_screen(int row, int col) { return row >= 0 && row < VID_ROWS && col >= 0 && col < VID_COLS; }

static void vs_scroll_up() {
    std::memmove(&g_vs.cells[0], &g_vs.cells[1], sizeof(g_vs.cells[0]) * (VID_ROWS - 1));
    vs_blank_row(VID_ROWS - 1);
}

// One character of teletype output: the cursor moves on, wrapping and scrolling.
static void vs_tty_char(uint8_t ch) {
    int &r = g_vs.cur_row, &c = g_vs.cur_col;
    if (r < 0) r = 0;
    if (r >= VID_ROWS) r = VID_ROWS - 1;
    if (c < 0) c = 0;
    if (c >= VID_COLS) {
        c = 0;
        ++r;
    }
    switch (ch) {
    case '\n':
        c = 0;
        ++r;
        break;
    case '\r': c = 0; break;
    case '\b':
        if (c > 0) --c;
        break;
    case '\a': break;
    case '\t': c = (c / 8 + 1) * 8; break;
    default: g_vs.cells[r][c] = Cell{ch, 7}; ++c;
    }
    if (c >= VID_COLS) {
        c = 0;
        ++r;
    }
    if (r >= VID_ROWS) {
        vs_scroll_up();
        r = VID_ROWS - 1;
    }
}

}  // namespace plat

using namespace plat;

uint8_t vid_get_mode() { return g_vs.mode; }

void vid_set_mode(uint8_t mode) {
    vs_reset();
    g_vs.mode = mode;
}

void vid_set_cursor(int row, int col) {
    g_vs.cur_row = row;
    g_vs.cur_col = col;
    ++g_vs.gen;
}

void vid_get_cursor(int *row, int *col) {
    *row = g_vs.cur_row;
    *col = g_vs.cur_col;
}

void vid_write_char(uint8_t ch, uint8_t attr) {
    if (!vs_on_screen(g_vs.cur_row, g_vs.cur_col)) return;
    g_vs.cells[g_vs.cur_row][g_vs.cur_col] = Cell{ch, attr};
    ++g_vs.gen;
}

void vid_write_text(int row, int col, const char *text, uint8_t attr) {
    int k = 0;
    for (; text[k] != 0; ++k)
        if (vs_on_screen(row, col + k)) g_vs.cells[row][col + k] = Cell{(uint8_t)text[k], attr};
    if (k == 0) return;
    g_vs.cur_row = row;
    g_vs.cur_col = col + k - 1;
    ++g_vs.gen;
}

void vid_clear_screen() {
    uint8_t mode = g_vs.mode;
    vs_reset();
    g_vs.mode = mode;
}

void vid_tty_puts(const char *text) {
    for (const char *p = text; *p; ++p) vs_tty_char((uint8_t)*p);
    ++g_vs.gen;
}

int vid_tty_printf(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    vid_tty_puts(buf);
    return n;
}

uint8_t vid_char_at(int row, int col) { return vs_on_screen(row, col) ? g_vs.cells[row][col].ch : 0; }

uint8_t vid_attr_at(int row, int col) { return vs_on_screen(row, col) ? g_vs.cells[row][col].attr : 0; }

void vid_read_line(char *buf, size_t cap) {
    if (cap == 0) return;
    size_t len = 0;
    buf[0] = 0;
    kbd_drop_typed_ahead();
    for (;;) {
        uint16_t key = kbd_read_key();
        uint8_t ch = (uint8_t)(key & 0xFF);
        if (ch == '\r' || ch == '\n') break;
        if (ch == '\b') {
            if (len > 0) {
                --len;
                if (g_vs.cur_col > 0) --g_vs.cur_col;
                vid_write_char(' ', 7);
            }
        } else if (ch >= 0x20 && ch != 0x7F && len + 1 < cap) {
            buf[len++] = (char)ch;
            vid_write_char(ch, 7);
            if (g_vs.cur_col < VID_COLS) ++g_vs.cur_col;
        }
        buf[len] = 0;
        ++g_vs.gen;
    }
    buf[len] = 0;
}

// The terminal and the dump follow the screen at a human rate: what changed goes out when
// the station is about to block, but while replies keep coming (a network row is 128
// exchanges of some tens of microseconds) at most once a frame.
constexpr int64_t VID_FRAME_NS = 1000000000 / 60;

namespace {
struct VidFlushState {
    uint32_t gen = ~0u;  // the screen generation last sent out
    int64_t fed_at;      // monotonic ns of the last time anything went out
};
VidFlushState vf;

bool vid_flush_pending() { return g_vs.gen != vf.gen || (g_backend == Backend::Terminal && term_needs_redraw()); }

void vid_flush_out(int64_t now) {
    if (g_backend == Backend::Terminal) term_render(g_vs);
    if (g_vs.gen != vf.gen && g_cfg.screen_dump[0]) dump_write(g_cfg.screen_dump, g_vs);
    vf.gen = g_vs.gen;
    vf.fed_at = now;
}
}  // namespace

void plat::vid_flush_reset() { vf = VidFlushState{}; }

int64_t plat::vid_flush_idle(bool reply_may_come) {
    if (!vid_flush_pending()) return -1;
    int64_t now = mono_ns();
    int64_t due = vf.fed_at + VID_FRAME_NS;
    if (!reply_may_come || now >= due) {
        vid_flush_out(now);
        return -1;
    }
    return due - now;
}

void vid_flush() {
    if (vid_flush_pending()) vid_flush_out(mono_ns());
}
