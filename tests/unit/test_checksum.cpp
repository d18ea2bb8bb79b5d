// The additive checksum and the 0x55AA block rule.
#include <gtest/gtest.h>

#include "ipxapic/ipxapic.h"

TEST(Checksum, WorkedValues) {
    const BYTE abc[] = {0x61, 0x62, 0x63};
    EXPECT_EQ(CalculateCheckSum(abc, 3), 0x62C4);  // the word 0x6261 plus the odd byte
    const BYTE carry[] = {0xFF, 0xFF, 0x02, 0x00};
    EXPECT_EQ(CalculateCheckSum(carry, 4), 0x0001);  // carry out of 16 bits is lost
    EXPECT_EQ(CalculateCheckSum(abc, 0), 0);
    EXPECT_EQ(CalculateCheckSum(abc, -3), 0);
}

// Every length and start offset against the word-by-word definition, up to the largest
// block length, so the fast path over whole groups of words and its tail agree with it.
TEST(Checksum, AnyLengthAndAlignmentMatchesTheWordSum) {
    static BYTE buf[32767 + 8];
    for (size_t i = 0; i < sizeof buf; i++) buf[i] = (BYTE)(0xFF - (i * 37) % 7);  // sums carry often
    auto words = [](const BYTE *p, int len) {
        WORD s = 0;
        for (int i = 0; i + 1 < len; i += 2) s = (WORD)(s + (p[i] | (p[i + 1] << 8)));
        if (len > 0 && len % 2) s = (WORD)(s + p[len - 1]);
        return s;
    };
    for (int off = 0; off < 8; off++)
        for (int len : {1, 2, 7, 8, 9, 15, 16, 17, 1031, 1032, 1033, 32760, 32767})
            ASSERT_EQ(CalculateCheckSum(buf + off, (int16_t)len), words(buf + off, len)) << off << " " << len;
}

TEST(Checksum, BlockRuleGivesMagicSum) {
    // A block whose words sum to 0x1234 with its checksum field at 0.
    BYTE block[6] = {0, 0, 0x34, 0x12, 0, 0};
    WORD s = CalculateCheckSum(block, sizeof block);
    ASSERT_EQ(s, 0x1234);
    put_le16(block, IPX_BlockChecksum(s));
    EXPECT_EQ(le16(block), 0x4376);
    EXPECT_EQ(CalculateCheckSum(block, sizeof block), 0x55AA);
}
