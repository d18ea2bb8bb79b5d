// Replies cut short: a reader takes a reply only when it arrived as far as the fields it
// looks at, so a missing field can never read as zero and zero as good.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "ipxapic/ipxapic.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "station/station.h"
#include "tests/component/test_devtest_fixture.h"

namespace {

const char *kQuiet = "02A0B1C2D3E4";  // a node on the fixture that answers nothing

// Queues a device-info reply from `from` with the codes, as the event service routine
// would, of which only the first `len` message bytes arrived (the IPX Length says so).
void queue_cut(const BYTE *from, WORD sub, const DeviceInfoReply &rep, uint16_t len) {
    auto *n = static_cast<_InDataList *>(std::calloc(1, sizeof(_InDataList)));
    ASSERT_NE(n, nullptr);
    std::memcpy(n->immedAddress, from, 6);
    std::memcpy(n->ipxdata.IpxHeader.Source.Node, from, 6);
    std::memcpy(n->ipxdata.IpxHeader.Source.Socket, NPC_DEVICE_SOCKET, 2);
    DeviceInfoReply r = rep;
    put_be16(&r.Header.Function, FUNC_NOCONN);
    put_be16(&r.Header.SubFunction, sub);
    std::memcpy(IPX_NodeMessage(n), &r, len);
    put_be16(&n->ipxdata.IpxHeader.Length, (WORD)(IPX_HEADER_LEN + len));
    if (datalistTail) datalistTail->next = n;
    else datalistHead = n;
    datalistTail = n;
}

DeviceInfoReply unit_reply(const char *name) {
    DeviceInfoReply rep{};
    std::strncpy(reinterpret_cast<char *>(rep.Info.DeviceInfo.ServerModel), "PS-1000", 32);
    std::strncpy(reinterpret_cast<char *>(rep.Info.DeviceInfo.ServerName), name, 15);
    return rep;
}

class ShortReplies : public ::testing::Test {
protected:
    void SetUp() override {
        dt_start(&rig, "[tester]\nports = none\n[unit]\nmac = 020000000001\n");
        ASSERT_TRUE(rig.up);
        dt_set_mac(quiet, kQuiet);
    }
    void TearDown() override { dt_stop(&rig); }
    DtRig rig;
    BYTE quiet[6];
};

}  // namespace

// The identification reads up to ServerStatus: a ping reply of the header alone (a blank
// model, versions 0.00, status "good") identifies nothing and the unit is not tested on.
TEST_F(ShortReplies, IdentificationNeedsTheReplyThroughServerStatus) {
    struct Case {
        uint16_t len;
        bool identified;
    };
    for (Case c : {Case{20, false}, Case{135, false}, Case{136, true}}) {
        SCOPED_TRACE(c.len);
        dt_reset_settings();
        std::memcpy(Current_macid, quiet, 6);
        std::memcpy(New_macid, quiet, 6);
        show_test_stat();
        int before = dt_count(rig, {"IGNORE", " connect "});
        queue_cut(quiet, SUB_PING, unit_reply("PS-C2D3E4"), c.len);
        hl_script_key(KEY_SPACE);
        EXPECT_EQ(device_test(quiet, 0), -1);  // the quiet unit fails its network row anyway
        EXPECT_EQ(dt_count(rig, {"IGNORE", " connect "}) > before, c.identified) << "tested on after identification";
        EXPECT_EQ(dt_text(2, 21, 7) == "PS-1000", c.identified);
    }
}

TEST_F(ShortReplies, ServerNameCheckNeedsTheTwentyNameBytes) {
    for (uint16_t len : {91, 92}) {
        SCOPED_TRACE(len);
        queue_cut(quiet, SUB_PING, unit_reply("PS-C2D3E4"), len);
        EXPECT_EQ(CheckServerName(quiet, 0, 0), len >= 92 ? 0 : -1);
    }
}

// The tester reports the unit's address in the first six bytes of Location; a reply cut
// before their end is not counted, so the station keeps asking instead of writing a
// half-read address.
TEST_F(ShortReplies, AddressReportNeedsTheSixLocationBytes) {
    std::memcpy(Test_netaddr.Node, quiet, 6);
    DeviceInfoReply rep{};
    const BYTE reported[6] = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
    std::memcpy(rep.Info.DeviceInfo.Location, reported, 6);
    for (uint16_t len : {92, 93}) {
        SCOPED_TRACE(len);
        BYTE got[6] = {};
        queue_cut(quiet, SUB_PING, rep, len);
        EXPECT_EQ(get_current_macid(got), len >= 93 ? 1 : 0);
        if (len >= 93) {
            EXPECT_EQ(0, std::memcmp(got, reported, 6));
        }
    }
}

// A discovery reply counts its ports only as far as their records arrived; one cut
// before NumOfPort is no tester's reply, and the real tester behind it is taken.
TEST_F(ShortReplies, DiscoveryCountsOnlyThePortRecordsThatArrived) {
    DeviceInfoReply rep{};
    std::memcpy(rep.Info.DeviceInfo.ServerName, "RIRIDU970", 9);
    put_le16(&rep.Info.NumOfPort, 4);
    for (PortInformation &p : rep.Info.PortInfo) p.PrinterName[10] = 'P';
    struct Case {
        uint16_t len;
        bool ours;
        int16_t ports;
    };
    for (Case c : {Case{140, false, 0}, Case{141, true, 0}, Case{141 + 48, true, 1}, Case{141 + 4 * 48, true, 4}}) {
        SCOPED_TRACE(c.len);
        queue_cut(quiet, SUB_DISCOVER, rep, c.len);
        ASSERT_EQ(GetServerInformation(), 1);
        EXPECT_EQ(std::memcmp(Test_netaddr.Node, quiet, 6) == 0, c.ours);
        EXPECT_EQ(station_port_count(), c.ports);
    }
}

// The port queries through qcsim, whose `cut` fault shortens a reply on the wire.
class ShortPortReplies : public ::testing::Test {
protected:
    void SetUp() override {
        dt_start(&rig, "[tester]\nports = P U\n[unit]\nmac = 02A0B1C2D3E4\n");
        ASSERT_TRUE(rig.up);
        dt_unit_for_ports(unit, "02A0B1C2D3E4");
    }
    void TearDown() override { dt_stop(&rig); }
    DtRig rig;
    BYTE unit[6];
};

// A printer status of 1 in a reply cut after the port number once read as status 0 and
// passed the USB row ("USB 16 16 0 OK"); the status word must have arrived.
TEST_F(ShortPortReplies, PrinterStatusNeedsItsStatusWord) {
    struct Case {
        int cut;
        int16_t status;
        int16_t want;
    };
    const Case cases[] = {
        {22, 1, 3}, {23, 1, 3}, {22, 0, 3},  // cut before the status word: no usable answer
        {24, 1, 2}, {0, 1, 2},               // the status arrived: a wrong answer
        {24, 0, 0}, {0, 0, 0},               // the status arrived and is good
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("cut " + std::to_string(c.cut) + " status " + std::to_string(c.status));
        dt_command(&rig, "clear unit1");
        if (c.status != 0) dt_command(&rig, "fault unit1 printer-status value=" + std::to_string(c.status));
        if (c.cut != 0) dt_command(&rig, "fault unit1 cut value=" + std::to_string(c.cut) + " request=printstatus");
        EXPECT_EQ(PrintPortTest(unit, Test_netaddr.Node, 1), c.want);
    }
}

// The tester's report of the data it received is compared only as far as it arrived: a
// report cut short is no answer, never a match of the bytes that came.
TEST_F(ShortPortReplies, ReceivedPrintDataNeedsEveryComparedByte) {
    for (int cut : {20, 22, 300, 521}) {
        SCOPED_TRACE(cut);
        dt_command(&rig, "clear tester");
        dt_command(&rig, "fault tester cut value=" + std::to_string(cut) + " request=printrcv");
        EXPECT_EQ(PrintPortTest(unit, Test_netaddr.Node, 0), 3);
    }
    dt_command(&rig, "clear tester");
    EXPECT_EQ(PrintPortTest(unit, Test_netaddr.Node, 0), 0);
}
