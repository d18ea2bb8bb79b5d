// What every fuzz target shares: a reader over the input bytes, the station started
// afresh for each input on the headless platform with a virtual clock, the exit trap that
// brings control back when the flow ends the program, keys decoded from input bytes, and
// the files (model list, firmware image) that a run reads from its own folder.
#pragma once
#include <cstddef>
#include <cstdint>

// The input, read from the front (records, settings) and from the back (keys).
struct FzIn {
    const uint8_t *data;
    size_t len;
    size_t head, tail;  // bytes taken from the front and from the back

    [[nodiscard]] size_t left() const { return len - head - tail; }
    [[nodiscard]] bool empty() const { return left() == 0; }
    uint8_t byte();       // the next byte from the front, 0 when none is left
    uint16_t le16();      // two bytes from the front, least significant first
    uint8_t back_byte();  // the next byte from the back, 0 when none is left
    // Copies up to `cap` bytes from the front into out; the count copied.
    size_t take(uint8_t *out, size_t cap);
};
FzIn fz_in(const uint8_t *data, size_t size);

// How a run of the station ended.
enum class FzEnd : uint8_t { Returned, Exited };

// Puts the whole station back to program start and starts the headless platform with
// the virtual clock, the exit trap and the idle guard. Every target calls it first.
void fz_station_start();
// A check the target runs at every pump of the station's waits and key reads (nullptr:
// none; fz_station_start removes it).
void fz_on_pump(void (*check)());
// Runs body(ctx) with the exit trap armed: Exited when the flow ended the program
// (plat_exit, exit_program), Returned when body came back. *status gets the exit status.
FzEnd fz_run(void (*body)(void *ctx), void *ctx, int *status = nullptr);

// ---- keys -------------------------------------------------------------------------
// A key from one byte: below 0x80 a character as a keyboard types it (a character no key
// gives becomes a bare scan code), from 0x80 on a key of the station's prompts (arrows,
// ESC, TAB, Enter, SPACE, F1, Backspace) or one they must shrug off (Alt+letters, Home).
uint16_t fz_key_code(uint8_t b);
// One scripted key from the back of the input: below 0xF0 as fz_key_code, 0xF0-0xFE a
// raw BIOS code from the next two bytes, 0xFF the target's text (a file name and Enter).
// Returns false when the input has no byte left.
// Every key scripted is also stored in codes[*n] while *n < cap (codes may be nullptr).
bool fz_script_key_from_back(FzIn *in, const char *text, uint16_t *codes = nullptr, int *n = nullptr, int cap = 0);
// Scripts up to `count` keys from the back of the input; the number of keys scripted
// (a text counts as its keys), the codes stored as above.
int fz_script_keys(FzIn *in, int count, const char *text, uint16_t *codes = nullptr, int cap = 0);
// When the script has run out, the idle guard hands over ESC and Enter by turns, as an
// operator who wants to leave would: every prompt of the station ends on one of them.

// ---- files of a run -----------------------------------------------------------------
// A private folder for the files of this process's runs (made once, absolute path).
const char *fz_dir();
// Writes bytes to a file of fz_dir(); false on a write error. The path is returned in out.
bool fz_write_file(const char *name, const uint8_t *data, size_t len, char *out, size_t cap);
// A valid 524288-byte firmware image: blocks of 64, 128 and 256 KiB at their places,
// each summing to 0x55AA, the gap and the tail filled with a pattern.
constexpr size_t FZ_IMAGE_SIZE = 524288;
// The 16-bit word sum of the image format: words least significant byte first, an odd
// last byte added alone, carries dropped. Written from the format, not taken from the station.
uint16_t fz_word_sum(const uint8_t *data, size_t len);
void fz_make_image(uint8_t *image);
// Runs body(ctx) with fz_dir() as the working folder (the station opens model.dat there),
// then goes back to the folder it was in.
void fz_in_dir(void (*body)(void *ctx), void *ctx);

// For writing seeds: with QCFUZZ_TRACE set the targets say what they do on stderr (each
// request and its answer, the screen whenever the key script has run out).
bool fz_tracing();
void fz_print_screen();  // the virtual screen on stderr, '.' for what is not ASCII

// A fault of the target or a broken promise of the station: message on stderr, abort.
[[noreturn]] void fz_fail(const char *what);
