// The pauses after a MAC write and after a download: FDelay + SWDelay + a fixed addend,
// added without wrapping (30000 + 30000 + 20 once gave -5516, so no pause at all).
#include <gtest/gtest.h>

#include "protocol/protocol.h"
#include "settings/settings.h"

TEST(Pauses, AddedWideAndHeldToWhatACountdownTakes) {
    struct Case {
        int16_t fdelay, swdelay, addend, want;
    };
    const Case cases[] = {
        {5, 3, 20, 28},          {0, 0, 10, 10},          {30000, 30000, 20, 32767}, {32767, 32767, 12, 32767},
        {32000, 747, 20, 32767}, {32000, 746, 20, 32766}, {-5, 0, 20, 15},           {-32768, -32768, 10, -32768},
    };
    for (const Case &c : cases) {
        FDelay = c.fdelay;
        SWDelay = c.swdelay;
        EXPECT_EQ(proto_pause_seconds(c.addend), c.want) << c.fdelay << " + " << c.swdelay << " + " << c.addend;
    }
}
