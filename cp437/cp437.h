// The code page 437 tables shared by the terminal renderer and the screen dump.
#pragma once
#include <cstddef>
#include <cstdint>

extern const uint16_t cp437_unicode[256];  // 0x00 and 0xFF show as blanks
extern const char cp437_ascii[257];        // printable ASCII only, never a control byte

// Writes the UTF-8 form of a code point below 0x10000 into out (room for 3); returns
// the number of bytes.
inline size_t cp437_utf8(uint16_t u, char *out) {
    if (u < 0x80) {
        out[0] = (char)u;
        return 1;
    }
    if (u < 0x800) {
        out[0] = (char)(0xC0 | (u >> 6));
        out[1] = (char)(0x80 | (u & 0x3F));
        return 2;
    }
    out[0] = (char)(0xE0 | (u >> 12));
    out[1] = (char)(0x80 | ((u >> 6) & 0x3F));
    out[2] = (char)(0x80 | (u & 0x3F));
    return 3;
}
