// The exchange procedure against qcsim: opening and closing a connection, the
// reachability ping, and the tester's report of the attached unit's address.
#include <gtest/gtest.h>

#include <cstring>

#include "console/console.h"
#include "ipxapic/ipxapic.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "station/station.h"
#include "tests/component/test_exchange_rig.h"

namespace {

struct ConnectCase {
    const char *fault;  // unit fault line
    int opens;          // open requests expected
    int16_t result;
};

}  // namespace

// Refusals, foreign replies and silence are each retried; the sequence number of every
// attempt is the same and goes up once for the whole open.
TEST(Exchange, ConnectServerAttempts) {
    const ConnectCase cases[] = {
        {"", 1, 0},
        {"fault = silent request=connect\n", 4, -1},
        {"fault = status request=connect value=5\n", 4, -1},
        {"fault = othernode request=connect\n", 4, -1},
        {"fault = othernode request=connect times=1\n", 2, 0},
        {"fault = status request=connect value=1 times=3\n", 4, 0},
    };
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.fault);
        ExRig rig;
        ex_start(&rig, ex_scenario(nullptr, c.fault));
        ASSERT_TRUE(rig.up);
        seqno = 7;
        EXPECT_EQ(ConnectServer(EX_UNIT), c.result);
        EXPECT_EQ(seqno, 8);
        EXPECT_EQ(datalistHead, nullptr);
        if (c.result == 0) EXPECT_NE(connID, 0);
        else EXPECT_EQ(connID, 0);
        EXPECT_EQ(ex_received(&rig, {"unit1", "0800/0003 connect seq=7 conn=0000"}), c.opens);
        EXPECT_EQ(ex_received(&rig, {"unit1", "connect"}), c.opens) << "every attempt repeats the number";
        ex_stop(&rig);
    }
}

// Each attempt waits its 2-tick pause before the open and then up to 2 seconds.
TEST(Exchange, ConnectServerPacesItsAttempts) {
    ExRig rig;
    ex_start(&rig, ex_scenario(nullptr, "fault = status request=connect value=2\n"));
    ASSERT_TRUE(rig.up);
    uint32_t t0 = clk_ticks();
    EXPECT_EQ(ConnectServer(EX_UNIT), -1);
    EXPECT_GE(ex_ticks_since(t0), 4u * 2u) << "refusals come at once, the pauses remain";
    ex_stop(&rig);

    ex_start(&rig, ex_scenario(nullptr, "fault = silent\n"));
    ASSERT_TRUE(rig.up);
    t0 = clk_ticks();
    EXPECT_EQ(ConnectServer(EX_UNIT), -1);
    // A 2-second wait lasts at least one full second: 18 ticks, plus the pause.
    EXPECT_GE(ex_ticks_since(t0), 4u * (18u + 2u));
    EXPECT_EQ(ex_received(&rig, {"unit1", "connect"}), 4);
    ex_stop(&rig);
}

TEST(Exchange, DisconnectServer) {
    ExRig rig;
    ex_start(&rig, ex_scenario(nullptr, ""));
    ASSERT_TRUE(rig.up);

    // Without a connection nothing goes out and the number stays.
    seqno = 4;
    connID = 0;
    EXPECT_EQ(DisconnectServer(EX_UNIT), -1);
    EXPECT_EQ(seqno, 4);
    EXPECT_EQ(ex_received(&rig, {"close"}), 0);

    // A confirmed close: one request carrying the connection's number as it arrived.
    seqno = 0;
    ASSERT_EQ(ConnectServer(EX_UNIT), 0);
    BYTE id[2];
    std::memcpy(id, &connID, 2);
    char hex[5];
    std::snprintf(hex, sizeof hex, "%02X%02X", id[0], id[1]);
    EXPECT_EQ(DisconnectServer(EX_UNIT), 0);
    EXPECT_EQ(connID, 0);
    EXPECT_EQ(seqno, 2);
    EXPECT_EQ(ex_received(&rig, {"unit1", "0801/0004 close seq=1 conn=" + std::string(hex)}), 1);
    ex_stop(&rig);
}

// A refused close stays at the head of the queue, so every further attempt finds it at
// its first poll: four sends in quick succession, then -1 with everything cleared.
TEST(Exchange, DisconnectServerRefused) {
    ExRig rig;
    ex_start(&rig, ex_scenario(nullptr, "fault = status request=close value=3\n"));
    ASSERT_TRUE(rig.up);
    seqno = 0;
    ASSERT_EQ(ConnectServer(EX_UNIT), 0);
    const int32_t t0 = clk_time();
    EXPECT_EQ(DisconnectServer(EX_UNIT), -1);
    // Waits that ran their length would take three seconds or more after the first reply.
    EXPECT_LT(clk_time() - t0, 3);
    EXPECT_EQ(connID, 0);
    EXPECT_EQ(datalistHead, nullptr);
    EXPECT_EQ(seqno, 2);
    EXPECT_EQ(ex_received(&rig, {"unit1", "close seq=1"}), 4);
    ex_stop(&rig);
}

TEST(Exchange, PingDevice) {
    struct {
        const char *fault;
        int16_t result;
    } const cases[] = {
        {"", 1},
        {"fault = silent\n", 0},
        {"fault = othernode request=ping\n", 0},
        {"fault = stray request=ping\n", 0},  // other codes from the right node
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        ExRig rig;
        ex_start(&rig, ex_scenario(nullptr, c.fault));
        ASSERT_TRUE(rig.up);
        EXPECT_EQ(Ping_device(EX_UNIT), c.result);
        EXPECT_EQ(datalistHead, nullptr);
        EXPECT_EQ(ex_received(&rig, {"unit1", "0800/0002 ping", "conn=0000"}), 1);
        ex_stop(&rig);
    }
}

TEST(Exchange, CurrentMacFromTheTester) {
    ExRig rig;
    ex_start(&rig, ex_scenario(nullptr, ""));
    ASSERT_TRUE(rig.up);
    BYTE mac[6] = {};
    const std::string seq = "seq=" + std::to_string(m_discoverseqno) + " conn=0000";
    EXPECT_EQ(get_current_macid(mac), 1);
    EXPECT_EQ(std::memcmp(mac, EX_UNIT, 6), 0);
    EXPECT_EQ(datalistHead, nullptr);
    EXPECT_EQ(ex_received(&rig, {"tester", "0800/0002 ping", seq}), 1);
    ex_stop(&rig);
}

TEST(Exchange, CurrentMacWithoutReply) {
    ExRig rig;
    ex_start(&rig, ex_scenario("fault = noreply request=ping\n", ""));
    ASSERT_TRUE(rig.up);
    BYTE mac[6] = {1, 2, 3, 4, 5, 6};
    const BYTE before[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(get_current_macid(mac), 0);
    EXPECT_EQ(std::memcmp(mac, before, 6), 0);
    ex_stop(&rig);
}

// A late reply of the tester to a connection request carries no address where the
// report stands; taking its bytes would make the station test and write address zero.
// qcsim delays the tester's requests and replies by 400 ms each way, and the late copy of
// the open reply by 400 ms more: it ends the ping's wait about 400 ms before the ping
// reply would come.
TEST(Exchange, CurrentMacIgnoresLateRepliesOfOtherRequests) {
    ExRig rig;
    ex_start(&rig, ex_scenario("delay_ms = 400\nfault = late-duplicate request=connect delay_ms=400\n", ""), 2);
    ASSERT_TRUE(rig.up);
    seqno = 0;
    ASSERT_EQ(ConnectServer(EX_TESTER), 0);
    BYTE mac[6] = {1, 2, 3, 4, 5, 6};
    const BYTE before[6] = {1, 2, 3, 4, 5, 6};
    const int16_t count = get_current_macid(mac);
    EXPECT_EQ(datalistHead, nullptr);
    const BYTE zero[6] = {};
    EXPECT_NE(std::memcmp(mac, zero, 6), 0) << "address taken from a connection reply";
    // Normally the late copy alone is caught; a slow machine may catch the ping reply too.
    if (count == 0) EXPECT_EQ(std::memcmp(mac, before, 6), 0);
    else EXPECT_EQ(std::memcmp(mac, EX_UNIT, 6), 0);
    EXPECT_LE(count, 1);
    EXPECT_GE(ex_lines(&rig, {"tester TX 0800/0003", "late-duplicate"}).size(), 1u);
    ex_stop(&rig);
}
