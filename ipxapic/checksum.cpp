// The protocol's additive checksum: 16-bit words, first byte low, carries dropped.
#include "ipxapic/ipxapic.h"

WORD CalculateCheckSum(const BYTE *data, int16_t len) {
    uint32_t sum = 0;
    while (len > 1) {
        sum += (WORD)(data[0] | (data[1] << 8));
        data += 2;
        len -= 2;
    }
    if (len == 1) sum += data[0];
    return (WORD)sum;
}
