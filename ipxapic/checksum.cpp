// The protocol's additive checksum: 16-bit words, first byte low, carries dropped.
#include <bit>
#include <cstring>

#include "ipxapic/ipxapic.h"

WORD CalculateCheckSum(const BYTE *data, int16_t len) {
    size_t n = len > 0 ? (size_t)len : 0, i = 0;
    uint64_t sum = 0;  // only its low 16 bits count
    if constexpr (std::endian::native == std::endian::little) {
        // Four words at a time: two lanes of 32 bits, each taking two words per step.
        // At most 4096 steps of 2 x 0xFFFF each, so no lane overflows into the next.
        uint64_t lanes = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, data + i, 8);
            lanes += (w & 0x0000FFFF0000FFFFull) + ((w >> 16) & 0x0000FFFF0000FFFFull);
        }
        sum = (lanes & 0xFFFFFFFFull) + (lanes >> 32);
    }
    for (; i + 1 < n; i += 2) sum += (WORD)(data[i] | (data[i + 1] << 8));
    if (i < n) sum += data[i];
    return (WORD)sum;
}
