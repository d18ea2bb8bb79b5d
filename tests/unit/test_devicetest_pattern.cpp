// The print test pattern: its fixed bytes, time stamp, addresses, counting bytes and the
// zero tail that pads the even-length block.
#include <gtest/gtest.h>

#include <cstring>

#include "devicetest/devicetest.h"
#include "platform/platform.h"
#include "station/station.h"

namespace {

const BYTE kCurrent[6] = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
const BYTE kNew[6] = {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};

}  // namespace

TEST(TestPattern, LayoutForStartValues) {
    std::memcpy(Current_macid, kCurrent, 6);
    std::memcpy(New_macid, kNew, 6);
    for (int start : {0, 255}) {
        SCOPED_TRACE(start);
        std::memset(pData, 0xAA, sizeof pData);  // leftovers of the previous unit
        uint32_t before = (uint32_t)clk_time();
        prepare_test_data((uint8_t)start);
        uint32_t after = (uint32_t)clk_time();

        EXPECT_EQ(pData_len, 505);
        EXPECT_EQ(pData[0], 0x1B);
        EXPECT_EQ(pData[1], 0x01);
        uint32_t stamp = pData[2] | pData[3] << 8 | pData[4] << 16 | (uint32_t)pData[5] << 24;
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        EXPECT_EQ(std::memcmp(pData + 6, kCurrent, 6), 0);
        EXPECT_EQ(std::memcmp(pData + 12, kNew, 6), 0);
        for (int k = 0; k < 484; ++k) ASSERT_EQ(pData[18 + k], (BYTE)(start + k)) << "offset " << 18 + k;
        EXPECT_EQ(pData[502], 0x0C);
        EXPECT_EQ(pData[503], 0x0C);
        EXPECT_EQ(pData[504], 0x0C);
        for (int k = 505; k < 512; ++k) EXPECT_EQ(pData[k], 0) << "offset " << k;
    }
    // The wrap of the counting bytes: 0xFF at 18, then 0x00 onwards.
    EXPECT_EQ(pData[18], 0xFF);
    EXPECT_EQ(pData[19], 0x00);
}
