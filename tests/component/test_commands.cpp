// The configuration commands against qcsim: each in a connection of its own, with its
// result and the pause that follows the close.
#include <gtest/gtest.h>

#include <cstring>

#include "console/console.h"
#include "ipxapic/ipxapic.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "station/station.h"
#include "tests/component/test_exchange_rig.h"

namespace {

const BYTE kNewMac[6] = {0x00, 0xFF, 0x00, 0x00, 0xAB, 0xCD};
const std::string kNewMacHex = "00FF0000ABCD";

// Text the commands must leave alone when no pause runs, and that a pause clears.
void mark_rows() {
    put_string(20, 0, "MARK20", ATTR_NORMAL);
    put_string(24, 0, "MARK24", ATTR_NORMAL);
}

std::string blank_row() { return std::string(VID_COLS, ' '); }

// The connection was closed with the number after the command's. The command's reply is
// still queued when the close goes out, so the close's first wait ends at once and the
// close is normally sent a second time; on a slow machine a confirmation can come too
// late for its wait and more attempts follow, all with the same number.
void expect_closed(ExRig *rig, const char *device) {
    const std::string tag = std::string(device) + " RX 0801/0004 close";
    const size_t all = ex_lines(rig, {tag}).size();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, 4u);
    EXPECT_EQ(ex_lines(rig, {tag + " seq=2"}).size(), all);
}

struct MacPauseCase {
    int16_t flag, fdelay, swdelay;
    int wireflag;
    int32_t seconds;  // length of the countdown
};

class MacWritePause : public ::testing::TestWithParam<MacPauseCase> {};

}  // namespace

// The countdown after a MAC write. The call starts right after a change of the seconds
// count, so the exchange and the countdown end exactly `seconds` later, or one later on
// a slow machine.
TEST_P(MacWritePause, CountsDownAfterTheClose) {
    const MacPauseCase c = GetParam();
    ExRig rig;
    ex_start(&rig, ex_scenario(nullptr, ""));
    ASSERT_TRUE(rig.up);
    FDelay = c.fdelay;
    SWDelay = c.swdelay;
    mark_rows();
    const int32_t t0 = ex_align_second();
    EXPECT_EQ(Modify_macid(EX_TESTER, kNewMac, c.flag), 0);
    const int32_t elapsed = clk_time() - t0;
    EXPECT_GE(elapsed, c.seconds);
    EXPECT_LE(elapsed, c.seconds + 1);
    EXPECT_EQ(ex_dump_row(rig, 24).substr(78), " 1") << "last second of the countdown";
    EXPECT_EQ(ex_row(20), blank_row());
    EXPECT_EQ(ex_row(24), blank_row());
    const std::string fields = "flag=" + std::to_string(c.wireflag) + " mac=" + kNewMacHex;
    EXPECT_EQ(ex_received(&rig, {"tester", "0802/0064 setmac seq=1", fields}), 1);
    expect_closed(&rig, "tester");
    EXPECT_EQ(connID, 0);
    ex_stop(&rig);
}

INSTANTIATE_TEST_SUITE_P(Commands, MacWritePause,
                         ::testing::Values(MacPauseCase{1, 5, 3, 1, 20}, MacPauseCase{0, 5, 3, 0, 18},
                                           MacPauseCase{1, 0, 0, 1, 12}),
                         [](const ::testing::TestParamInfo<MacPauseCase> &i) {
                             return "Flag" + std::to_string(i.param.flag) + "For" + std::to_string(i.param.seconds) +
                                    "s";
                         });

// Flag 2 (the server-name check's countdown) sends TargetMacFlag 0 and no pause of its own.
TEST(Commands, MacWriteWithoutPause) {
    ExRig rig;
    ex_start(&rig, ex_scenario(nullptr, ""));
    ASSERT_TRUE(rig.up);
    FDelay = 5;
    SWDelay = 3;
    mark_rows();
    EXPECT_EQ(Modify_macid(EX_TESTER, kNewMac, 2), 0);
    EXPECT_EQ(ex_row(20).substr(0, 6), "MARK20");
    EXPECT_EQ(ex_row(24).substr(0, 6), "MARK24");
    EXPECT_EQ(ex_received(&rig, {"tester", "setmac seq=1", "flag=0 mac=" + kNewMacHex}), 1);
    expect_closed(&rig, "tester");
    ex_stop(&rig);
}

// No connection: nothing else is sent and no pause or message follows.
TEST(Commands, ConnectionRefusedMeansNothingElse) {
    ExRig rig;
    ex_start(&rig, ex_scenario("fault = silent request=connect\n", "fault = silent request=connect\n"));
    ASSERT_TRUE(rig.up);
    FDelay = 5;
    factory_wait = 5;
    mark_rows();
    EXPECT_EQ(Modify_macid(EX_TESTER, kNewMac, 1), -1);
    EXPECT_EQ(FactoryReset(EX_UNIT), -1);
    EXPECT_EQ(Modify_LAN(EX_UNIT, 1), -1);
    EXPECT_EQ(ex_row(20).substr(0, 6), "MARK20");
    EXPECT_EQ(ex_row(24).substr(0, 6), "MARK24");
    EXPECT_EQ(ex_received(&rig, {"connect seq=0"}), 12);
    EXPECT_EQ(ex_received(&rig, {"0802/"}), 0);
    EXPECT_EQ(ex_received(&rig, {"close"}), 0);
    ex_stop(&rig);
}

namespace {

struct LanCase {
    const char *fault;
    int sends;  // medium selections sent
    int16_t result;
};

}  // namespace

// Resends only while nothing arrives; a packet that is not the reply ends the exchange.
// Whatever the command's result, the connection is closed with the next number.
TEST(Commands, SelectMedium) {
    const LanCase cases[] = {
        {"", 1, 0},
        {"fault = noreply request=lanmedia times=2\n", 3, 0},
        {"fault = noreply request=lanmedia\n", 4, -2},
        {"fault = stray request=lanmedia\n", 1, -2},
        {"fault = status request=lanmedia value=9\n", 1, -3},
    };
    for (const LanCase &c : cases) {
        SCOPED_TRACE(c.fault);
        ExRig rig;
        ex_start(&rig, ex_scenario(nullptr, c.fault));
        ASSERT_TRUE(rig.up);
        EXPECT_EQ(Modify_LAN(EX_UNIT, 2), c.result);
        EXPECT_EQ(connID, 0);
        EXPECT_EQ(seqno, 3);
        EXPECT_EQ(datalistHead, nullptr);
        std::vector<std::string> opened = ex_lines(&rig, {"unit1 TX 0800/0003 connect seq=0"});
        ASSERT_EQ(opened.size(), 1u);
        const size_t at = opened[0].find("conn=");
        ASSERT_NE(at, std::string::npos);
        const std::string conn = opened[0].substr(at, 9);  // "conn=XXXX", as the unit gave it
        EXPECT_EQ(ex_received(&rig, {"unit1", "0802/0066 lanmedia seq=1", conn, "medium=2"}), c.sends);
        EXPECT_EQ(ex_received(&rig, {"unit1", "lanmedia"}), c.sends);
        expect_closed(&rig, "unit1");
        EXPECT_EQ(ex_received(&rig, {"unit1", "close", conn}), ex_received(&rig, {"unit1", "close"}));
        ex_stop(&rig);
    }
}

TEST(Commands, FactoryResetWithoutWait) {
    ExRig rig;
    ex_start(&rig, ex_scenario(nullptr, ""));
    ASSERT_TRUE(rig.up);
    factory_wait = 0;
    mark_rows();
    const int32_t t0 = clk_time();
    EXPECT_EQ(FactoryReset(EX_UNIT), 0);
    EXPECT_LT(clk_time() - t0, 5) << "no countdown";
    // The message is written and cleared again with rows 20 and 24 at once.
    EXPECT_EQ(ex_row(20), blank_row());
    EXPECT_EQ(ex_row(24), blank_row());
    EXPECT_EQ(ex_received(&rig, {"unit1", "0802/0001 factory seq=1"}), 1);
    expect_closed(&rig, "unit1");
    ex_stop(&rig);
}

// An unconfirmed reset still shows its message and waits factory_wait.
TEST(Commands, FactoryResetPauseRunsWhenTheCommandFails) {
    struct {
        const char *fault;
        int sends;
        int16_t result;
    } const cases[] = {
        {"fault = noreply request=factory\n", 4, -2},
        {"fault = status request=factory value=4\n", 1, -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        ExRig rig;
        ex_start(&rig, ex_scenario(nullptr, c.fault));
        ASSERT_TRUE(rig.up);
        factory_wait = 2;
        EXPECT_EQ(FactoryReset(EX_UNIT), c.result);
        // The dump holds the screen of the countdown's last second.
        EXPECT_EQ(ex_dump_row(rig, 20).substr(20, 16), "Factory Reset...");
        EXPECT_EQ(ex_dump_row(rig, 24).substr(78), " 1");
        EXPECT_EQ(ex_row(20), blank_row());
        EXPECT_EQ(ex_row(24), blank_row());
        EXPECT_EQ(vid_attr_at(20, 20), ATTR_NORMAL);
        EXPECT_EQ(ex_received(&rig, {"unit1", "factory seq=1"}), c.sends);
        expect_closed(&rig, "unit1");
        ex_stop(&rig);
    }
}
