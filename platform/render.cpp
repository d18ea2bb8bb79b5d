// The terminal renderer on ncursesw: mirrors the virtual screen, emitting only the cells
// that changed since the last redraw, reads terminal input itself (through the decoder of
// termkeys) into BIOS key codes, and restores the terminal on the way out (also from a
// crash signal, as far as possible).
// The platform's headers come first: curses defines KEY_UP and friends as macros.
#include "cp437/cp437.h"
#include "platform/plat_internal.h"
#include "platform/termkeys.h"

#include <cerrno>
#include <clocale>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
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
    char reset_seq[256];      // sgr0, cnorm, rmkx, rmcup, the default cursor: what a crash handler writes
    char cursor_default[32];  // the terminal's own cursor shape back, "" when it has no shapes
    size_t reset_len;
    TkTable keys;  // the terminal's key sequences
    TkDecoder input;
    bool input_lost;  // the terminal hung up: it is polled no more, so no wait spins on it
};
RdState rd;

// How long the rest of a key's sequence may take after its ESC: a lone ESC is taken as
// the ESC key once this has passed with nothing more.
constexpr int RD_ESC_DELAY_MS = 10;

// PC colour numbers (blue, green, cyan, red, ... in bit order) to curses colours.
constexpr short RD_COLOR[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                               COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

void rd_add_seq(const char *s) {
    size_t n = std::strlen(s);
    if (rd.reset_len + n >= sizeof rd.reset_seq) return;
    std::memcpy(rd.reset_seq + rd.reset_len, s, n);
    rd.reset_len += n;
}

void rd_add_cap(const char *name) {
    char *s = tigetstr(name);
    if (s != nullptr && s != (char *)-1) rd_add_seq(s);
}

// The PC's cursor was a blinking underline, which leaves the character under it readable
// (a countdown digit, the selection bar's end); a block covers it. Where the terminal can
// set the cursor's shape (Ss), it gets the underline, and shape 0, its own default, at the
// end.
void rd_cursor_underline() {
    char *ss = tigetstr("Ss");
    if (ss == nullptr || ss == (char *)-1) return;
    const char *back = tiparm(ss, 0);
    if (back == nullptr || std::strlen(back) >= sizeof rd.cursor_default) return;
    std::snprintf(rd.cursor_default, sizeof rd.cursor_default, "%s", back);
    const char *underline = tiparm(ss, 3);
    if (underline != nullptr) putp(underline);
    rd_add_seq(rd.cursor_default);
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

// The key sequences terminfo gives for this terminal, in front of the common ones.
struct RdKeyCap {
    const char *cap;
    uint16_t bios;
};
const RdKeyCap RD_KEY_CAPS[] = {
    {"kcuu1", 0x4800}, {"kcud1", 0x5000}, {"kcub1", 0x4B00}, {"kcuf1", 0x4D00}, {"khome", 0x4700}, {"kend", 0x4F00},
    {"kpp", 0x4900},   {"knp", 0x5100},   {"kich1", 0x5200}, {"kdch1", 0x5300}, {"kcbt", 0x0F00},  {"kent", 0x1C0D},
    {"kf1", 0x3B00},   {"kf2", 0x3C00},   {"kf3", 0x3D00},   {"kf4", 0x3E00},   {"kf5", 0x3F00},   {"kf6", 0x4000},
    {"kf7", 0x4100},   {"kf8", 0x4200},   {"kf9", 0x4300},   {"kf10", 0x4400},  {"kf11", 0x8500},  {"kf12", 0x8600},
};

void rd_load_keys() {
    rd.keys.count = 0;
    for (const RdKeyCap &k : RD_KEY_CAPS) {
        char *s = tigetstr(k.cap);
        if (s != nullptr && s != (char *)-1) tk_table_add(&rd.keys, s, k.bios);
    }
    tk_table_defaults(&rd.keys);
}

void rd_push_keys(const uint16_t *keys, int n) {
    int64_t now = mono_ns();
    for (int i = 0; i < n; ++i) kbd_push(keys[i], now, false);
}

// Reads return at once with what is there (0 bytes: nothing), so input is only read
// when poll has seen it, or when the station looks for a key without waiting.
void rd_input_nonblocking() {
    termios t;
    if (tcgetattr(STDIN_FILENO, &t) != 0) return;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) def_prog_mode();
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
    // A terminal that cannot place the cursor (TERM=dumb) would run whole units blind, the
    // screen one garbled line: it is refused as an unknown one is.
    char *cup = tigetstr("cup");
    if (cup == nullptr || cup == (char *)-1) {
        const char *term = std::getenv("TERM");
        std::snprintf(err, (size_t)errlen, "qcstation: cannot drive the terminal (TERM=%s): it cannot place the cursor",
                      term ? term : "");
        endwin();
        delscreen(scr);
        if (rd.have_tio) tcsetattr(STDIN_FILENO, TCSANOW, &rd.saved_tio);
        return false;
    }
    set_term(scr);
    cbreak();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);  // the terminal sends the key sequences terminfo names
    typeahead(-1);         // a redraw never stops to look at the input first
    rd_input_nonblocking();
    rd_load_keys();
    rd.colors = has_colors() && start_color() == OK && COLOR_PAIRS >= 64 && COLORS >= 8;
    rd.reset_len = 0;
    for (const char *cap : {"sgr0", "cnorm", "rmkx", "rmcup"}) rd_add_cap(cap);
    rd_cursor_underline();
    rd.active = true;
    rd.shown_valid = false;
    rd.redraw = true;
    return true;
}

void term_stop() {
    if (!rd.active) return;
    rd.active = false;
    if (rd.cursor_default[0]) putp(rd.cursor_default);
    endwin();
}

void term_emergency_reset() {
    if (!rd.active) return;
    ssize_t w = write(STDOUT_FILENO, rd.reset_seq, rd.reset_len);
    (void)w;
    if (rd.have_tio) tcsetattr(STDIN_FILENO, TCSANOW, &rd.saved_tio);
}

void term_drain() {
    if (!rd.active) return;
    std::fflush(stdout);
    tcdrain(STDOUT_FILENO);
}

int term_input_fd() { return rd.active && !rd.input_lost ? STDIN_FILENO : -1; }

void term_input_lost() { rd.input_lost = true; }

bool term_gone() { return rd.active && rd.input_lost; }

bool term_needs_redraw() { return rd.redraw; }

void term_resized() {
    if (!rd.active) return;
    winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) resizeterm(ws.ws_row, ws.ws_col);
    rd.shown_valid = false;
    rd.redraw = true;
}

void term_read_input(bool ready) {
    if (!rd.active || rd.input_lost) return;
    uint8_t buf[256];
    uint16_t keys[tk_max_keys(sizeof buf)];
    // A bound on one call, so that a flood of input cannot hold the station here.
    for (int round = 0; round < 64; ++round) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if ((n == 0 && ready && round == 0) || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            rd.input_lost = true;  // the terminal is gone: nothing more will come
            return;
        }
        if (n > 0) {
            rd_push_keys(keys, tk_feed(rd.keys, &rd.input, buf, (size_t)n, keys));
            if (n == (ssize_t)sizeof buf) continue;  // there may be more behind it
        }
        if (!tk_pending(rd.input)) break;
        // An ESC or the start of a sequence: the rest of a key comes within the escape
        // delay, an ESC key alone does not.
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, RD_ESC_DELAY_MS) > 0 && (p.revents & POLLIN)) continue;
        rd_push_keys(keys, tk_timeout(&rd.input, keys));
        break;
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
            std::snprintf(note, sizeof note, "The terminal is %dx%d: the station needs 80x25. Please enlarge it.", w,
                          h);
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
