// qcship's logic apart from any server: which address ranges share an address, and which
// connection strings are refused before use (and that the refusal never repeats a secret).
#include <gtest/gtest.h>

#include <cstring>

#include "ship/central.h"

namespace {

ShipRange range(std::vector<uint8_t> head, uint32_t low, uint32_t high, bool checked = true) {
    ShipRange r;
    r.head = std::move(head);
    r.low = {(uint8_t)(low >> 16), (uint8_t)(low >> 8), (uint8_t)low};
    r.high = {(uint8_t)(high >> 16), (uint8_t)(high >> 8), (uint8_t)high};
    r.checked = checked;
    return r;
}

struct OverlapCase {
    const char *name;
    ShipRange a, b;
    bool overlap;
};

TEST(ShipRanges, OverlapMeansSomeAddressLiesInBoth) {
    const OverlapCase cases[] = {
        {"disjoint", range({0x02, 0xA0}, 0x000000, 0x0FFFFF), range({0x02, 0xA0}, 0x100000, 0x1FFFFF), false},
        {"touching at one address", range({0x02, 0xA0}, 0x000000, 0x100000), range({0x02, 0xA0}, 0x100000, 0x1FFFFF),
         true},
        {"one inside the other", range({0x02, 0xA0}, 0x000000, 0xFFFFFF), range({0x02, 0xA0}, 0x123456, 0x123456),
         true},
        {"other heads", range({0x02, 0xA0}, 0x000000, 0xFFFFFF), range({0x02, 0xA1}, 0x000000, 0xFFFFFF), false},
        {"a head that is a prefix of the other", range({0x02}, 0x000000, 0x0FFFFF),
         range({0x02, 0xA0, 0xB1}, 0x080000, 0x1FFFFF), true},
        {"no range check takes every ending", range({0x02, 0xA0}, 0x000000, 0x000000, false),
         range({0x02, 0xA0}, 0x500000, 0x5FFFFF), true},
        // A head of five bytes fixes the top two of the last three: 02A0B1 C2D3 xx.
        {"a long head fixes the range's top bytes", range({0x02, 0xA0, 0xB1, 0xC2, 0xD3}, 0, 0, false),
         range({0x02, 0xA0, 0xB1}, 0xC2D400, 0xC2D4FF), false},
        {"a long head inside a range", range({0x02, 0xA0, 0xB1, 0xC2, 0xD3}, 0, 0, false),
         range({0x02, 0xA0, 0xB1}, 0xC2D3FF, 0xC2D4FF), true},
        {"a whole address as head", range({0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}, 0xC2D3E4, 0xC2D3E4),
         range({0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE5}, 0, 0, false), false},
        {"low above high holds nothing", range({0x02, 0xA0}, 0x200000, 0x100000), range({0x02, 0xA0}, 0, 0, false),
         false},
    };
    for (const OverlapCase &c : cases) {
        EXPECT_EQ(ship_ranges_overlap(c.a, c.b), c.overlap) << c.name;
        EXPECT_EQ(ship_ranges_overlap(c.b, c.a), c.overlap) << c.name << ", the other way round";
    }
}

TEST(ShipConninfo, APasswordOrAStringLibpqCannotReadIsRefusedWithoutRepeatingIt) {
    struct Case {
        const char *conninfo;
        bool ok;
    } cases[] = {
        {"host=db.factory dbname=qc user=qcship sslmode=verify-full", true},
        {"postgresql://qcship@db.factory:5433/qc?sslmode=require", true},
        {"host=db.factory password=s3cret dbname=qc", false},
        {"postgresql://qcship:s3cret@db.factory/qc", false},
        {"postgresql://db.factory/qc?password=s3cret", false},
        {"host=db.factory 's3cret", false},
        {"postgresql://db.factory/qc?s3cret=1", false},
        {"", false},
    };
    for (const Case &c : cases) {
        ShipError err;
        EXPECT_EQ(ship_conninfo_check(c.conninfo, &err), c.ok) << c.conninfo << ": " << err.text;
        EXPECT_EQ(strstr(err.text, "s3cret"), nullptr) << err.text;
    }
}

}  // namespace
