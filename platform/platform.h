// The stand-ins for the PC platform as the station code sees them: the text screen, the
// keyboard buffer, the clock, the event loop that pumps terminal and network, and the
// way out. Nothing above platform/ reaches the operating system except through here.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- start and end ------------------------------------------------------------------

// Reads and checks the environment (on a malformed value: message on stderr, exit 1,
// screen untouched), then takes over the terminal when standard output is one, or runs
// headless otherwise. Call once, after the command line is read.
void plat_init();
// Headless start for in-process tests: no terminal, scripted keys, the given clock rate.
// The network settings still come from the environment (QCSTATION_NET and friends).
void plat_init_headless(double clock_rate);
// Routine that SIGINT, SIGTERM and SIGHUP end the program through; it is called from
// the program's own flow at the next poll, never from the signal handler, and it ends
// through plat_exit. The loss of the terminal (a hang-up or the end of its input) ends
// the program as SIGHUP does. Once the terminal and the store are put back, the process
// dies of the signal with its default action.
void plat_set_exit_handler(void (*handler)());
// Routine that every end through plat_exit calls once, before the terminal is restored,
// with the exit status (128 + N when signal N ends the program): the store is put back
// there.
void plat_set_end_hook(void (*hook)(int status));
// Back to the state at program start, for tests that run one after another in one
// process: the frame pipe and every file closed, the screen blank, no keys, no key
// script, no hooks, the clock unset, the environment not yet read.
void plat_reset();
// Restores the terminal and ends the process. A message is written at the cursor of the
// virtual screen and, after the terminal is restored, on standard error.
[[noreturn]] void plat_exit(int status, const char *message = nullptr);
// A line that plat_exit writes on standard error once the terminal is restored: why the
// program ends, where the message on the screen cannot say it. "" clears it.
void plat_exit_note(const char *line);
// Fuzz targets: every end of the program (plat_exit, a malformed environment at start)
// calls `trap` with the exit status instead of ending the process. The trap must not
// return (it longjmps back to the target); if it does, the process ends as usual.
// nullptr removes it; a reset removes it too.
void plat_set_exit_trap(void (*trap)(int status));

// ---- text screen (BIOS video) ---------------------------------------------------------

constexpr int VID_ROWS = 25;
constexpr int VID_COLS = 80;

uint8_t vid_get_mode();
void vid_set_mode(uint8_t mode);        // selecting a mode clears the screen
void vid_set_cursor(int row, int col);  // kept as given; writes off the screen are dropped
void vid_get_cursor(int *row, int *col);
void vid_write_char(uint8_t ch, uint8_t attr);  // at the cursor; the cursor stays
// Each byte of `text` at (row, col + k), as the cursor there and vid_write_char would put
// it; the cursor ends on the last one (and stays where it was for an empty text).
void vid_write_text(int row, int col, const char *text, uint8_t attr);
void vid_clear_screen();  // blanks with attribute 7, cursor home
// Teletype output at the cursor, attribute 7: the cursor moves on, '\n' starts the next
// row, the screen scrolls at the bottom.
void vid_tty_puts(const char *text);
int vid_tty_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Reads a typed line at the cursor with echo (attribute 7), Backspace erases, Enter ends.
// At most cap-1 characters are kept; the result is always terminated.
void vid_read_line(char *buf, size_t cap);
uint8_t vid_char_at(int row, int col);
uint8_t vid_attr_at(int row, int col);
void vid_flush();  // mirror the screen to the terminal and the dump file now

// ---- keyboard (BIOS key codes: scan code high byte, character low byte) ---------------

constexpr uint16_t KEY_ESC = 0x011B;
constexpr uint16_t KEY_TAB = 0x0F09;
constexpr uint16_t KEY_ENTER = 0x1C0D;
constexpr uint16_t KEY_SPACE = 0x3920;
constexpr uint16_t KEY_BACKSPACE = 0x0E08;
constexpr uint16_t KEY_F1 = 0x3B00;
constexpr uint16_t KEY_UP = 0x4800;
constexpr uint16_t KEY_DOWN = 0x5000;
constexpr uint16_t KEY_LEFT = 0x4B00;
constexpr uint16_t KEY_RIGHT = 0x4D00;

bool kbd_key_waiting();   // a key is in the buffer (pumps input first, never blocks)
uint16_t kbd_take_key();  // removes and returns the oldest key; 0 when none
// Waits for a key (the network keeps being pumped). Headless: hands over the next key of
// the script when the buffer is empty, and aborts with a message when there is none.
uint16_t kbd_read_key();
// Drops the keys that count as typed ahead: those that have waited noticeably longer
// than the keys of one burst (a barcode label) do. Fresh keys of a burst stay.
void kbd_drop_typed_ahead();
// The screen that the next key reads answer (a banner, a decision, a retry screen) is
// drawn: it goes out to the terminal now and is drained, and every key that arrived
// before is dropped, the rest of a burst that answered the screen before included. Keys
// from now on answer this screen, a burst that begins now whole.
void kbd_screen_shown();

// ---- clock ----------------------------------------------------------------------------

constexpr uint32_t CLK_TICKS_PER_DAY = 0x1800B0;
int32_t clk_time();    // calendar seconds (sped up by QCSTATION_CLOCK_RATE)
uint32_t clk_ticks();  // BIOS ticks since local midnight, 1193180/65536 a second, wrapping
// Fuzz targets: on, the clock becomes virtual. It starts at a fixed instant (Monday
// 2000-01-03 08:00 UTC), stands still between waits, and a plat_idle that finds nothing
// waiting moves it on to the change it would have slept until, so a wait of minutes takes
// microseconds. Off, real time goes on from there. Call after plat_init_headless, which
// starts a real clock; a reset turns it off.
void plat_clock_jump(bool on);

// ---- event loop -----------------------------------------------------------------------

enum class PlatWake : uint8_t { Second, Tick };
// Pumps the network and the keyboard without waiting.
void plat_pump();
// Blocks until a frame or a key arrives, a signal comes, or the given clock is due to
// change, then pumps. Flushes the screen first. Never spins.
void plat_idle(PlatWake until);

// ---- pseudo-random numbers (0 to 32767, the same numbers for the same seed) -----------

void plat_srand(unsigned seed);
int plat_rand();
// A seed from the system's random source, so that two stations started in the same second
// draw apart; the low 16 bits of the time only when that source fails, or on the virtual
// clock, whose runs must replay.
[[nodiscard]] unsigned plat_random_seed();
// Tests: false makes the random source fail until the next reset.
void plat_test_random_source(bool works);
