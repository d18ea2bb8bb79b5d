// Replies already queued when the station asks: which packets the server-name query and
// the identification of the device test take, and how several replies in one walk show.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "ipxapic/ipxapic.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "station/station.h"
#include "tests/component/test_devtest_fixture.h"

namespace {

// A node on the fixture that answers nothing, so only the queued replies are seen.
const char *kQuiet = "02A0B1C2D3E4";

// Appends a ping reply from `from` carrying `name` to the receive queue, as the
// event service routine would.
void queue_reply(const BYTE *from, const char *name, const char *model = "PS-1000", WORD sub = SUB_PING) {
    auto *n = static_cast<_InDataList *>(std::calloc(1, sizeof(_InDataList)));
    ASSERT_NE(n, nullptr);
    std::memcpy(n->immedAddress, from, 6);
    DeviceInfoReply rep{};
    put_be16(&rep.Header.Function, FUNC_NOCONN);
    put_be16(&rep.Header.SubFunction, sub);
    std::strncpy(reinterpret_cast<char *>(rep.Info.DeviceInfo.ServerName), name, 15);
    std::strncpy(reinterpret_cast<char *>(rep.Info.DeviceInfo.ServerModel), model, 32);
    std::memcpy(IPX_NodeMessage(n), &rep, sizeof rep);
    put_be16(&n->ipxdata.IpxHeader.Length, (WORD)(IPX_HEADER_LEN + sizeof rep));
    if (datalistTail) datalistTail->next = n;
    else datalistHead = n;
    datalistTail = n;
}

class QueuedReplies : public ::testing::Test {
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

TEST_F(QueuedReplies, GoodThenWrongNameFromTheUnit) {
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

TEST_F(QueuedReplies, OnlyTheUnitsRepliesCount) {
    queue_reply(other, "PS-C2D3E4");
    EXPECT_EQ(CheckServerName(unit, 0, 0), -1);
    EXPECT_EQ(dt_text(4, 21, 15), std::string(15, ' ')) << "the field stays blank";
    EXPECT_EQ(dt_count(rig, {" setmac "}), 0) << "no countdown, no request to the tester";
    EXPECT_EQ(datalistHead, nullptr);
}

TEST_F(QueuedReplies, IdentificationShowsEveryReplyOfTheUnit) {
    // A wrong model in the first reply counts even though the second one is right.
    dt_reset_settings();
    CheckModel = 1;
    std::strcpy(UsedModelName, "PS-1000");
    std::memcpy(Current_macid, unit, 6);
    std::memcpy(New_macid, unit, 6);
    show_test_stat();
    queue_reply(unit, "PS-C2D3E4", "PS-2000");
    queue_reply(unit, "PS-C2D3E4", "PS-1000");
    hl_script_key(KEY_SPACE);
    EXPECT_EQ(device_test(unit, 0), -1);
    EXPECT_EQ(dt_text(2, 21, 8), "PS-1000 ");
    EXPECT_EQ(dt_attr(2, 21), 0x70) << "the second reply drawn over the first";
    EXPECT_EQ(dt_count(rig, {" lanmedia "}), 0) << "the model failure closes the gate";
}

TEST_F(QueuedReplies, IdentificationTakesOnlyPingRepliesOfTheUnit) {
    dt_reset_settings();
    std::memcpy(Current_macid, unit, 6);
    std::memcpy(New_macid, unit, 6);
    show_test_stat();
    queue_reply(other, "PS-C2D3E4");
    queue_reply(unit, "PS-C2D3E4", "PS-1000", SUB_CONNECT);
    hl_script_key(KEY_SPACE);
    EXPECT_EQ(device_test(unit, 0), -1);
    EXPECT_EQ(dt_text(2, 21, 7), std::string(7, ' ')) << "nothing identified, nothing shown";
    EXPECT_EQ(dt_count(rig, {" lanmedia "}), 0);
    EXPECT_EQ(dt_text(16, 18, 5), "FFFFF");
}
