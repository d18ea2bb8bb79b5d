// The server-name query of CheckServerName over replies already queued: which packets
// count, and how a good and a wrong name in one walk show on the status screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "devicetest/devicetest.h"
#include "ipxapic/ipxapic.h"
#include "tests/component/test_devtest_fixture.h"

namespace {

// A node on the fixture that answers nothing, so only the queued replies are seen.
const char *kQuiet = "02A0B1C2D3E4";

// Appends a ping reply from `from` carrying `name` to the receive queue, as the
// event service routine would.
void queue_reply(const BYTE *from, const char *name) {
    auto *n = static_cast<_InDataList *>(std::calloc(1, sizeof(_InDataList)));
    ASSERT_NE(n, nullptr);
    std::memcpy(n->immedAddress, from, 6);
    DeviceInfoReply rep{};
    put_be16(&rep.Header.Function, FUNC_NOCONN);
    put_be16(&rep.Header.SubFunction, SUB_PING);
    std::strncpy(reinterpret_cast<char *>(rep.Info.DeviceInfo.ServerName), name, 15);
    std::memcpy(IPX_NodeMessage(n), &rep, sizeof rep);
    if (datalistTail)
        datalistTail->next = n;
    else
        datalistHead = n;
    datalistTail = n;
}

class ServerNameQuery : public ::testing::Test {
protected:
    void SetUp() override {
        dt_start(&rig, "[tester]\nports = none\n[unit]\nmac = 020000000001\n");
        ASSERT_TRUE(rig.up);
        dt_set_mac(unit, kQuiet);
        dt_set_mac(other, "02A0B1C2D3E5");
    }
    void TearDown() override { dt_stop(&rig); }
    DtRig rig;
    BYTE unit[6], other[6];
};

}  // namespace

TEST_F(ServerNameQuery, GoodThenWrongNameFromTheUnit) {
    queue_reply(unit, "ps-c2d3e4");
    queue_reply(unit, "PS-WRONG");
    EXPECT_EQ(CheckServerName(unit, 0, 0), 0) << "a later failing reply does not undo the pass";
    // The wrong name is written over the good one ("ps-C2D3E4", its last six turned to
    // upper case when it passed), whose last character stays.
    EXPECT_EQ(dt_text(4, 21, 9), "PS-WRONG4");
    EXPECT_EQ(dt_attr(4, 21), 0x87);
    EXPECT_EQ(dt_attr(4, 29), 0x70);
    EXPECT_EQ(datalistHead, nullptr);
}

TEST_F(ServerNameQuery, OnlyTheUnitsRepliesCount) {
    queue_reply(other, "PS-C2D3E4");
    EXPECT_EQ(CheckServerName(unit, 0, 0), -1);
    EXPECT_EQ(dt_text(4, 21, 15), std::string(15, ' ')) << "the field stays blank";
    EXPECT_EQ(dt_count(rig, {" setmac "}), 0) << "no countdown, no request to the tester";
    EXPECT_EQ(datalistHead, nullptr);
}
