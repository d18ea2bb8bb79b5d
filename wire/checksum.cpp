// The protocol's additive checksum: 16-bit words, first byte low, carries dropped.
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "wire/wire.h"

// Every firmware block is summed by the station and again by the unit, so the words are
// added many at a time: in 32-bit lanes, which cannot overflow for any int16_t length
// (at most 4096 steps adding 2 x 0xFFFF to a lane); only the low 16 bits count.
WORD CalculateCheckSum(const BYTE *data, int16_t len) {
    size_t n = len > 0 ? (size_t)len : 0, i = 0;
    uint64_t sum = 0;
    if constexpr (std::endian::native == std::endian::little) {
#if defined(__SSE2__)
        const __m128i even = _mm_set1_epi32(0xFFFF);
        __m128i acc = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
            acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_and_si128(v, even), _mm_srli_epi32(v, 16)));
        }
        uint32_t lanes[4];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), acc);
        sum = (uint64_t)lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
        uint64_t pairs = 0;  // two 32-bit lanes of a 64-bit word
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, data + i, 8);
            pairs += (w & 0x0000FFFF0000FFFFull) + ((w >> 16) & 0x0000FFFF0000FFFFull);
        }
        sum += (pairs & 0xFFFFFFFFull) + (pairs >> 32);
    }
    for (; i + 1 < n; i += 2) sum += (WORD)(data[i] | (data[i + 1] << 8));
    if (i < n) sum += data[i];
    return (WORD)sum;
}
