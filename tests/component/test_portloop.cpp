// The print port test against qcsim: loopback through the tester, the status query of
// USB and unknown ports, and how each failure maps onto the four results.
#include <gtest/gtest.h>

#include <cstring>

#include "devicetest/devicetest.h"
#include "station/station.h"
#include "tests/component/test_devtest_fixture.h"

namespace {

const char *kScenario = R"(
[tester]
ports = P P U X
fault = noreply request=printrcv port=2
[unit]
mac = 02A0B1C2D3E4
)";

class PortLoop : public ::testing::Test {
protected:
    void SetUp() override {
        dt_start(&rig, kScenario);
        ASSERT_TRUE(rig.up);
        dt_unit_for_ports(unit, "02A0B1C2D3E4");
    }
    void TearDown() override { dt_stop(&rig); }
    int16_t test_port(int16_t port) { return PrintPortTest(unit, Test_netaddr.Node, port); }
    int requests(const char *dev, const char *req, int wire_port) {
        return dt_count(
            rig, {std::string(dev) + " RX", std::string(" ") + req + " ", " port=" + std::to_string(wire_port) + " "});
    }
    DtRig rig;
    BYTE unit[6];
};

}  // namespace

TEST_F(PortLoop, LoopbackComparesPatternBytesTwoTo501) {
    EXPECT_EQ(test_port(0), 0);
    EXPECT_EQ(requests("unit1", "ptblock", 1), 1);
    EXPECT_EQ(dt_count(rig, {"unit1 RX", "ptblock", "len=506 flag=1"}), 1) << "one even-length block";
    // The tester's data start at pattern byte 2: the unit does not put out the two bytes
    // that open the pattern. Offsets below are into what the tester received.
    struct {
        int offset;
        int16_t result;
    } cases[] = {{0, 2}, {250, 2}, {499, 2}, {500, 0}, {502, 0}, {503, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        dt_command(&rig, "fault loopback-corrupt request=ptblock times=1 offset=" + std::to_string(c.offset));
        EXPECT_EQ(test_port(0), c.result);
    }
}

TEST_F(PortLoop, SilentTesterAndAnotherPortEchoed) {
    EXPECT_EQ(test_port(1), 3);
    EXPECT_EQ(requests("tester", "printrcv", 2), 4) << "four requests to a silent tester";
    dt_command(&rig, "fault tester wrong-port request=printrcv times=1");
    EXPECT_EQ(test_port(0), 3);
}

TEST_F(PortLoop, RefusedConnectionAndPrinterStatus) {
    dt_command(&rig, "fault status request=connect times=4");
    EXPECT_EQ(test_port(0), 1);
    EXPECT_EQ(requests("tester", "printrcv", 1), 0) << "the tester is not asked";
    dt_command(&rig, "fault status request=connect times=4");
    EXPECT_EQ(test_port(2), 3);

    EXPECT_EQ(test_port(2), 0);
    dt_command(&rig, "fault printer-status value=1 times=1");
    EXPECT_EQ(test_port(2), 2);
    dt_command(&rig, "fault wrong-port request=printstatus times=1");
    EXPECT_EQ(test_port(2), 3);
}

TEST_F(PortLoop, PortOfUnknownTypeIsAskedForItsStatus) {
    ASSERT_EQ(printtype(3), 0);
    EXPECT_EQ(test_port(3), 0);
    EXPECT_EQ(requests("unit1", "printstatus", 4), 1);
    EXPECT_EQ(requests("unit1", "ptstart", 4), 0);
    dt_command(&rig, "fault printer-status value=3 times=1");
    EXPECT_EQ(test_port(3), 2);
}
