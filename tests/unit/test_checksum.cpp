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

TEST(Checksum, BlockRuleGivesMagicSum) {
    // A block whose words sum to 0x1234 with its checksum field at 0.
    BYTE block[6] = {0, 0, 0x34, 0x12, 0, 0};
    WORD s = CalculateCheckSum(block, sizeof block);
    ASSERT_EQ(s, 0x1234);
    put_le16(block, IPX_BlockChecksum(s));
    EXPECT_EQ(le16(block), 0x4376);
    EXPECT_EQ(CalculateCheckSum(block, sizeof block), 0x55AA);
}
