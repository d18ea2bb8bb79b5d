// The decoder behind terminal input: bytes as a terminal sends them for keys, turned into
// the BIOS key codes a PC keyboard gave, so that only the ESC key itself reads as ESC.
#include "platform/termkeys.h"

#include <cstring>

#include "platform/plat_internal.h"

namespace {

constexpr uint8_t TK_ESC = 0x1B;

struct TkDefault {
    const char *seq;
    uint16_t code;
};

// BIOS codes: arrows 48/50/4B/4D, Home 47, End 4F, PgUp 49, PgDn 51, Ins 52, Del 53,
// Shift+Tab 0F, F1 to F10 3B to 44, F11 85, F12 86 (scan code high, character 0).
constexpr TkDefault TK_DEFAULTS[] = {
    {"\x1b[A", 0x4800},   {"\x1b[B", 0x5000},   {"\x1b[D", 0x4B00},   {"\x1b[C", 0x4D00},   {"\x1bOA", 0x4800},
    {"\x1bOB", 0x5000},   {"\x1bOD", 0x4B00},   {"\x1bOC", 0x4D00},   {"\x1b[H", 0x4700},   {"\x1b[F", 0x4F00},
    {"\x1bOH", 0x4700},   {"\x1bOF", 0x4F00},   {"\x1b[1~", 0x4700},  {"\x1b[4~", 0x4F00},  {"\x1b[7~", 0x4700},
    {"\x1b[8~", 0x4F00},  {"\x1b[2~", 0x5200},  {"\x1b[3~", 0x5300},  {"\x1b[5~", 0x4900},  {"\x1b[6~", 0x5100},
    {"\x1b[Z", 0x0F00},   {"\x1bOM", 0x1C0D},   {"\x1bOP", 0x3B00},   {"\x1bOQ", 0x3C00},   {"\x1bOR", 0x3D00},
    {"\x1bOS", 0x3E00},   {"\x1b[11~", 0x3B00}, {"\x1b[12~", 0x3C00}, {"\x1b[13~", 0x3D00}, {"\x1b[14~", 0x3E00},
    {"\x1b[15~", 0x3F00}, {"\x1b[17~", 0x4000}, {"\x1b[18~", 0x4100}, {"\x1b[19~", 0x4200}, {"\x1b[20~", 0x4300},
    {"\x1b[21~", 0x4400}, {"\x1b[23~", 0x8500}, {"\x1b[24~", 0x8600}, {"\x1b[[A", 0x3B00},  {"\x1b[[B", 0x3C00},
    {"\x1b[[C", 0x3D00},  {"\x1b[[D", 0x3E00},  {"\x1b[[E", 0x3F00},
};

// Bytes of the UTF-8 character that starts with `b` (1 for a stray continuation byte).
size_t tk_utf8_len(uint8_t b) {
    if (b >= 0xF0 && b < 0xF8) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
}

enum class TkMatch : uint8_t { None, Prefix, Full };

// Whether the bytes at `p` begin with a sequence of the table (its key in *code, its
// length in *len), or could still become one.
TkMatch tk_match(const TkTable &t, const uint8_t *p, size_t n, uint16_t *code, size_t *len) {
    bool prefix = false;
    for (int i = 0; i < t.count; ++i) {
        const TkSeq &s = t.seqs[i];
        if (n >= s.len) {
            if (std::memcmp(p, s.bytes, s.len) == 0) {
                *code = s.code;
                *len = s.len;
                return TkMatch::Full;
            }
        } else if (std::memcmp(p, s.bytes, n) == 0) {
            prefix = true;
        }
    }
    return prefix ? TkMatch::Prefix : TkMatch::None;
}

// The end of a control sequence that starts at p[0] = ESC: the index after its last
// byte; 0 while it is unfinished. A CSI ends with its final byte (0x40 to 0x7E) after
// parameter and intermediate bytes, or just before a byte that cannot belong to it; an
// SS3 (ESC O) takes one byte more.
size_t tk_control_end(const uint8_t *p, size_t n) {
    if (p[1] == 'O') return n >= 3 ? 3 : 0;
    size_t i = 2;
    while (i < n && p[i] >= 0x20 && p[i] <= 0x3F) ++i;
    if (i == n) return 0;
    return p[i] >= 0x40 && p[i] <= 0x7E ? i + 1 : i;
}

}  // namespace

void tk_table_add(TkTable *t, const char *seq, uint16_t code) {
    size_t n = std::strlen(seq);
    if (n < 2 || n > TK_SEQ_LEN || (uint8_t)seq[0] != TK_ESC || t->count == TK_MAX_SEQS) return;
    for (int i = 0; i < t->count; ++i)
        if (t->seqs[i].len == n && std::memcmp(t->seqs[i].bytes, seq, n) == 0) return;
    TkSeq &s = t->seqs[t->count++];
    std::memcpy(s.bytes, seq, n + 1);
    s.len = (uint8_t)n;
    s.code = code;
}

void tk_table_defaults(TkTable *t) {
    for (const TkDefault &d : TK_DEFAULTS) tk_table_add(t, d.seq, d.code);
}

bool tk_pending(const TkDecoder &d) { return d.len > 0; }

int tk_feed(const TkTable &t, TkDecoder *d, const uint8_t *in, size_t n, uint16_t *out) {
    int keys = 0;
    size_t have = (size_t)d->len;
    // The pending bytes are decoded again in front of the new ones; `at` walks both.
    auto byte = [&](size_t i) { return i < have ? d->pend[i] : in[i - have]; };
    const size_t total = have + n;
    uint8_t seq[sizeof d->pend];
    size_t i = 0;
    while (i < total) {
        uint8_t c = byte(i);
        if (c >= 0x80) {
            size_t len = tk_utf8_len(c);
            if (i + len > total) break;  // the rest of the character is still to come
            i += len;
            continue;
        }
        if (c != TK_ESC) {
            if (uint16_t code = plat::kbd_code_for_char(c)) out[keys++] = code;
            ++i;
            continue;
        }
        size_t m = total - i < sizeof seq ? total - i : sizeof seq;
        for (size_t k = 0; k < m; ++k) seq[k] = byte(i + k);
        if (m == 1) break;  // ESC alone so far
        uint16_t code = 0;
        size_t len = 0;
        TkMatch match = tk_match(t, seq, m, &code, &len);
        if (match == TkMatch::Full) {
            out[keys++] = code;
            i += len;
            continue;
        }
        if (match == TkMatch::Prefix && m < sizeof seq) break;
        if (seq[1] == '[' || seq[1] == 'O') {
            size_t end = tk_control_end(seq, m);
            if (end == 0 && m < sizeof seq) break;
            i += end == 0 ? m : end;  // one longer than the room for it is dropped whole
            continue;
        }
        if (seq[1] >= 0x80) {  // Alt with a character of no key of ours
            size_t len8 = tk_utf8_len(seq[1]);
            if (i + 1 + len8 > total) break;
            i += 1 + len8;
            continue;
        }
        if (uint16_t alt = plat::kbd_alt_code_for_char(seq[1])) out[keys++] = alt;
        i += 2;
    }
    // Whatever is left is the start of something unfinished, never longer than pend.
    size_t rest = total - i;
    uint8_t keep[sizeof d->pend];
    for (size_t k = 0; k < rest; ++k) keep[k] = byte(i + k);
    std::memcpy(d->pend, keep, rest);
    d->len = (int)rest;
    return keys;
}

int tk_timeout(TkDecoder *d, uint16_t *out) {
    int keys = 0;
    if (d->len == 1 && d->pend[0] == TK_ESC) {
        out[keys++] = KEY_ESC;
    } else if (d->len == 2 && d->pend[0] == TK_ESC) {
        if (uint16_t alt = plat::kbd_alt_code_for_char(d->pend[1])) out[keys++] = alt;
    }
    d->len = 0;
    return keys;
}
