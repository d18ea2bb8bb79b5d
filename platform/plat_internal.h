// What the platform's own files share: the virtual screen cells, the key buffer feed, the
// back end in use and the hooks of the terminal renderer. Not for code above platform/.
#pragma once
#include <cstdint>
#include "netpipe/mono.h"
#include "platform/platform.h"

namespace plat {

struct Cell {
    uint8_t ch;
    uint8_t attr;
};

struct VScreen {
    Cell cells[VID_ROWS][VID_COLS];
    int cur_row, cur_col;  // may lie off the screen; writes there are dropped
    uint8_t mode;
    uint32_t gen;  // bumped on every change, so a flush knows when to redraw
};
extern VScreen g_vs;
void vs_reset();
void vid_flush_reset();  // the next flush draws and dumps whatever the screen holds
// Before a wait: sends what changed to the terminal and the dump now, or, when a reply
// may end the wait at any moment and the last went out less than a frame ago, leaves it
// for that frame. Returns the real ns until it is due, -1 when nothing waits to go out.
int64_t vid_flush_idle(bool reply_may_come);

enum class Backend : uint8_t { None, Headless, Terminal };
extern Backend g_backend;
// Started by plat_init without a terminal: there is no key script either.
extern bool g_no_terminal;

// ---- clock --------------------------------------------------------------------------
void clk_setup(double rate);
// Real nanoseconds until the given clock next changes (at least 1).
int64_t clk_ns_until_change(PlatWake which);
void clk_set_day_seconds(double seconds);
void clk_reset();  // back to an unset clock at rate 1, and the generator's seed 1
// The virtual clock of plat_clock_jump: whether it is on, and moving it on by ns.
bool clk_jumping();
void clk_jump_by(int64_t ns);

// ---- keyboard buffer ------------------------------------------------------------------
// Appends a key that arrived at `arrival` (monotonic ns); `stale` marks it typed ahead
// whatever its age. Keys beyond the buffer's room are lost, as with a full BIOS buffer.
void kbd_push(uint16_t code, int64_t arrival, bool stale);
void kbd_reset();
// The BIOS code of a printable ASCII character or a control letter on a US keyboard;
// 0 for anything else.
uint16_t kbd_code_for_char(uint8_t ch);
// The BIOS code of Alt with a key that types `ch`: its scan code (or the PC's own Alt
// code) with character 0, so no Alt+key reads as the key itself; 0 for none.
uint16_t kbd_alt_code_for_char(uint8_t ch);
int kbd_count();

// ---- terminal renderer (render.cpp) ---------------------------------------------------
bool term_start(char *err, int errlen);
void term_stop();             // idempotent; leaves the terminal as it was found
void term_emergency_reset();  // async-signal-safe, for crash signals
int term_input_fd();          // -1 when no terminal is in use, or it hung up
void term_input_lost();       // poll saw the terminal hang up
bool term_gone();             // the terminal in use hung up or its input ended
// Keys into the buffer, without waiting, but for the escape delay after an ESC. `ready`:
// a poll saw input, so a read of nothing is the end of it.
void term_read_input(bool ready);
void term_resized();  // SIGWINCH came: take the new size, redraw whole
bool term_needs_redraw();
void term_render(const VScreen &vs);
void term_drain();  // waits until what was written to the terminal has gone out

// ---- screen dump (dump.cpp) -----------------------------------------------------------
void dump_write(const char *path, const VScreen &vs);
// Formats the dump into buf; returns its length (buf needs DUMP_MAX bytes).
constexpr int DUMP_MAX = 64 + VID_ROWS * (VID_COLS * 3 + 1) + VID_ROWS * (VID_COLS * 2 + 1);
int dump_format(const VScreen &vs, char *buf);

// ---- headless back end (headless.cpp) -------------------------------------------------
bool hl_next_script_key(uint16_t *code);
void hl_state_reset();  // script, hook and all
void hl_call_idle_hook();

}  // namespace plat
