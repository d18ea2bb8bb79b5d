// The terminal renderer on ncursesw: mirrors the virtual screen, emitting only the cells
// that changed since the last redraw, turns terminal input into BIOS key codes, and
// restores the terminal on the way out (also from a crash signal, as far as possible).
// The platform's headers come first: curses defines KEY_UP and friends as macros.
#include "platform/cp437.h"
#include "platform/plat_internal.h"

#include <clocale>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <termios.h>
#include <unistd.h>

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

namespace plat {

namespace {
struct RdState {
    bool active;
    bool utf8;  // the locale can show the code page 437 glyphs
    bool colors;
    bool pair_ready[64];
    Cell shown[VID_ROWS][VID_COLS];  // what the terminal shows now
    bool shown_valid;
    bool small_shown;
    bool redraw;
    termios saved_tio;
    bool have_tio;
    char reset_seq[256];  // sgr0, cnorm, rmkx, rmcup: what a crash handler writes
    size_t reset_len;
};
RdState rd;

// PC colour numbers (blue, green, cyan, red, ... in bit order) to curses colours.
constexpr short RD_COLOR[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
                               COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

void rd_add_cap(const char *name) {
    char *s = tigetstr(name);
    if (s == nullptr || s == (char *)-1) return;
    size_t n = std::strlen(s);
    if (rd.reset_len + n >= sizeof rd.reset_seq) return;
    std::memcpy(rd.reset_seq + rd.reset_len, s, n);
    rd.reset_len += n;
}

// The curses rendition of a PC attribute: foreground bits 0-2 with bit 3 as bold,
// background bits 4-6, bit 7 blinking.
void rd_attr(uint8_t a, attr_t *attrs, short *pair) {
    int fg = a & 7, bg = (a >> 4) & 7;
    *attrs = 0;
    *pair = 0;
    if (a & 0x08) *attrs |= A_BOLD;
    if (a & 0x80) *attrs |= A_BLINK;
    if (!rd.colors) {
        if (bg != 0) *attrs |= A_REVERSE;
        return;
    }
    // Pair 0 is the terminal's own default and cannot be set: black on black, which the
    // station never uses, shows in it.
    short p = (short)(bg * 8 + fg);
    if (p != 0 && !rd.pair_ready[p]) {
        init_pair(p, RD_COLOR[fg], RD_COLOR[bg]);
        rd.pair_ready[p] = true;
    }
    *pair = p;
}

void rd_draw_cell(int r, int c, Cell cell) {
    attr_t attrs;
    short pair;
    rd_attr(cell.attr, &attrs, &pair);
    if (rd.utf8) {
        wchar_t w[2] = {(wchar_t)cp437_unicode[cell.ch], 0};
        cchar_t cc;
        setcchar(&cc, w, attrs, pair, nullptr);
        mvadd_wch(r, c, &cc);
    } else {
        mvaddch(r, c, (chtype)(unsigned char)cp437_ascii[cell.ch] | attrs | COLOR_PAIR(pair));
    }
}

// Terminal keys to BIOS key codes. (The names KEY_UP and friends are curses' own here,
// so the BIOS codes are spelled out.)
struct RdKey { int curses; uint16_t bios; };
const RdKey RD_KEYS[] = {
    {KEY_UP, 0x4800},    {KEY_DOWN, 0x5000}, {KEY_LEFT, 0x4B00},  {KEY_RIGHT, 0x4D00},
    {KEY_HOME, 0x4700},  {KEY_END, 0x4F00},  {KEY_PPAGE, 0x4900}, {KEY_NPAGE, 0x5100},
    {KEY_IC, 0x5200},    {KEY_DC, 0x5300},   {KEY_BTAB, 0x0F00},  {KEY_BACKSPACE, 0x0E08},
    {KEY_ENTER, 0x1C0D}, {KEY_F(11), 0x8500}, {KEY_F(12), 0x8600},
};

uint16_t rd_key_code(int kind, wint_t wch) {
    if (kind == OK) return wch < 0x80 ? kbd_code_for_char((uint8_t)wch) : 0;
    if (wch >= (wint_t)KEY_F(1) && wch <= (wint_t)KEY_F(10)) return (uint16_t)((0x3B + (wch - KEY_F(1))) << 8);
    for (const RdKey &k : RD_KEYS)
        if ((wint_t)k.curses == wch) return k.bios;
    return 0;
}
}  // namespace

bool term_start(char *err, int errlen) {
    rd = RdState{};
    std::setlocale(LC_CTYPE, "");
    const char *cs = nl_langinfo(CODESET);
    rd.utf8 = cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
    rd.have_tio = tcgetattr(STDIN_FILENO, &rd.saved_tio) == 0;
    SCREEN *scr = newterm(nullptr, stdout, stdin);
    if (scr == nullptr) {
        const char *term = std::getenv("TERM");
        std::snprintf(err, (size_t)errlen, "qcstation: cannot drive the terminal (TERM=%s)", term ? term : "");
        return false;
    }
    set_term(scr);
    cbreak();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(10);
    rd.colors = has_colors() && start_color() == OK && COLOR_PAIRS >= 64 && COLORS >= 8;
    rd.reset_len = 0;
    for (const char *cap : {"sgr0", "cnorm", "rmkx", "rmcup"}) rd_add_cap(cap);
    rd.active = true;
    rd.shown_valid = false;
    rd.redraw = true;
    return true;
}

void term_stop() {
    if (!rd.active) return;
    rd.active = false;
    endwin();
}

void term_emergency_reset() {
    if (!rd.active) return;
    ssize_t w = write(STDOUT_FILENO, rd.reset_seq, rd.reset_len);
    (void)w;
    if (rd.have_tio) tcsetattr(STDIN_FILENO, TCSANOW, &rd.saved_tio);
}

int term_input_fd() { return rd.active ? STDIN_FILENO : -1; }

bool term_needs_redraw() { return rd.redraw; }

void term_read_input() {
    if (!rd.active) return;
    for (int i = 0; i < 256; ++i) {
        wint_t wch;
        int kind = wget_wch(stdscr, &wch);
        if (kind == ERR) break;
        if (kind == KEY_CODE_YES && wch == KEY_RESIZE) {
            rd.shown_valid = false;
            rd.redraw = true;
            continue;
        }
        uint16_t code = rd_key_code(kind, wch);
        if (code) kbd_push(code, mono_ns(), false);
    }
}

void term_render(const VScreen &vs) {
    if (!rd.active) return;
    rd.redraw = false;
    int h, w;
    getmaxyx(stdscr, h, w);
    if (h < VID_ROWS || w < VID_COLS) {
        if (!rd.small_shown) {
            erase();
            char note[128];
            std::snprintf(note, sizeof note, "The terminal is %dx%d: the station needs 80x25. Please enlarge it.", w, h);
            mvaddnstr(0, 0, note, w);
            refresh();
            rd.small_shown = true;
        }
        rd.shown_valid = false;
        return;
    }
    if (rd.small_shown || !rd.shown_valid) {
        erase();
        clearok(stdscr, TRUE);
        rd.small_shown = false;
    }
    for (int r = 0; r < VID_ROWS; ++r)
        for (int c = 0; c < VID_COLS; ++c) {
            Cell cell = vs.cells[r][c];
            Cell &shown = rd.shown[r][c];
            if (rd.shown_valid && shown.ch == cell.ch && shown.attr == cell.attr) continue;
            rd_draw_cell(r, c, cell);
            shown = cell;
        }
    rd.shown_valid = true;
    int cr = vs.cur_row < 0 ? 0 : vs.cur_row >= VID_ROWS ? VID_ROWS - 1 : vs.cur_row;
    int cc = vs.cur_col < 0 ? 0 : vs.cur_col >= VID_COLS ? VID_COLS - 1 : vs.cur_col;
    move(cr, cc);
    refresh();
}

}  // namespace plat
