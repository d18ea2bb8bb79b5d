// Terminal input bytes to BIOS key codes: one table of the escape sequences keys send
// (the terminal's own from terminfo, then the common ones), and a decoder that keeps an
// unfinished sequence until the rest comes or the escape delay has passed.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int TK_MAX_SEQS = 96;
constexpr int TK_SEQ_LEN = 15;

struct TkSeq {
    char bytes[TK_SEQ_LEN + 1];
    uint8_t len;
    uint16_t code;
};

struct TkTable {
    TkSeq seqs[TK_MAX_SEQS];
    int count;
};

// The sequences of xterm, the VT220 and the Linux console for the keys the station
// knows (arrows, Home, End, PgUp, PgDn, Ins, Del, Shift+Tab, keypad Enter, F1 to F12).
void tk_table_defaults(TkTable *t);
// Adds one sequence (it must start with ESC); an earlier one of the same bytes wins,
// one too long or beyond the table's room is left out.
void tk_table_add(TkTable *t, const char *seq, uint16_t code);

struct TkDecoder {
    uint8_t pend[32];  // the start of a sequence whose end has not come yet
    int len;
};

// The most keys one tk_feed can give: one per byte, and the pending bytes.
constexpr size_t tk_max_keys(size_t n) { return n + sizeof(TkDecoder::pend); }

// Decodes `n` bytes after whatever was pending into `out` (room for tk_max_keys(n)) and
// returns how many keys it gave. A lone ESC is ESC only once tk_timeout says nothing
// followed; ESC and a character is Alt with that key (its scan code, character 0); a
// known sequence is its key; an unknown sequence (CSI, SS3) is swallowed whole; a byte
// of a multibyte character, a control character with no key, NUL give nothing.
int tk_feed(const TkTable &t, TkDecoder *d, const uint8_t *in, size_t n, uint16_t *out);
// True while bytes wait for the rest of their sequence.
bool tk_pending(const TkDecoder &d);
// The escape delay passed with nothing more: a pending lone ESC gives ESC, ESC and one
// byte gives Alt with it, anything longer is dropped. Returns the keys put in `out`.
int tk_timeout(TkDecoder *d, uint16_t *out);
