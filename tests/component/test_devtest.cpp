// The whole test of one unit against qcsim: what the status table shows, which requests
// go out, the gate after identification, the network rows, the label check and the
// final factory reset by firmware version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "station/station.h"
#include "tests/component/test_devtest_fixture.h"

namespace {

// Strips trailing blanks and keeps leading ones, so a screen field that is all spaces becomes ""
// and compares equal to the cells of kEmpty.
std::string trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Send, Receive, Error and State of one table row, as shown.
struct RowView {
    std::string snd, rcv, err, state;
    // Compares the cells as text, so a count must match digit for digit as shown on the screen.
    bool operator==(const RowView &) const = default;
};
// gtest prints both sides of a failed comparison through this, for example as [1/0/1 Failure].
std::ostream &operator<<(std::ostream &o, const RowView &r) {
    return o << "[" << r.snd << "/" << r.rcv << "/" << r.err << " " << r.state << "]";
}
// The columns and widths follow the table layout on the screen. The state field is 7 wide, which
// is exactly the length of "Failure".
RowView row_view(int row) {
    return {trim(dt_text(row, 23, 10)), trim(dt_text(row, 38, 10)), trim(dt_text(row, 53, 10)),
            trim(dt_text(row, 68, 7))};
}
// What a row shows when its test was not run; a row that ran and failed has counts and a state.
const RowView kEmpty{"", "", "", ""};

// 112 is 0x70 and 135 is 0x87, the same attributes the tests below check on matching and
// mismatching fields. Each banner is recognised by both its letters and its attribute at its own
// column of row 16.
bool banner_ok() { return dt_text(16, 33, 3) == "OOO" && dt_attr(16, 33) == 112; }
bool banner_failure() { return dt_text(16, 18, 5) == "FFFFF" && dt_attr(16, 18) == 135; }

// Seconds of simulated time of a log line "[   12.345] ...".
double log_time(const std::string &line) { return std::atof(line.c_str() + 1); }

// The last six digits reappear in the name the tests expect on the screen, PS-C2D3E4.
const char *kUnit = "02A0B1C2D3E4";

class DeviceTest : public ::testing::Test {
protected:
    void start(const std::string &tester) {
        dt_start(&rig, "[tester]\n" + tester + "\n[unit]\nmac = " + kUnit + "\n");
        ASSERT_TRUE(rig.up);
        dt_set_mac(unit, kUnit);
        // Both addresses start out equal to the unit's own, so the label agrees with the unit
        // unless a test changes New_macid after start().
        std::memcpy(Current_macid, unit, 6);
        std::memcpy(New_macid, unit, 6);
        check_srvname = 1;
        phase = 2;
        ChangeUTPDelay = 2;
        factory_wait = 6;
        show_test_stat();
        prepare_test_data(0);
    }
    int16_t run(int16_t factoryreset, uint16_t key = KEY_SPACE) {
        // The key has to be queued before the call, because device_test reads it before it
        // returns. An empty queue afterwards shows that the decision was reached, on passing and
        // failing runs alike.
        hl_script_key(key);
        int16_t r = device_test(unit, factoryreset);
        EXPECT_EQ(hl_script_left(), 0) << "the decision read its key";
        return r;
    }
    // Counts over the whole log of the rig, not over the last run. A test that runs the unit
    // several times takes the count before and compares the difference.
    int requests(const char *dev, const std::string &what) { return dt_count(rig, {std::string(dev) + " RX", what}); }
    void TearDown() override { dt_stop(&rig); }
    DtRig rig;
    BYTE unit[6];
};

}  // namespace

TEST_F(DeviceTest, PassingUnitOnFastTesterWithParallelAndUsb) {
    start("fast = 1\nports = P U");
    EXPECT_EQ(run(0), 0);
    EXPECT_EQ(trim(dt_text(2, 21, 32)), "PS-1000");
    EXPECT_EQ(dt_attr(2, 21), 0x70);
    EXPECT_EQ(dt_text(3, 21, 17), "02 A0 B1 C2 D3 E4");
    EXPECT_EQ(trim(dt_text(4, 21, 20)), "PS-C2D3E4");
    EXPECT_EQ(dt_attr(4, 21), 0x70);
    EXPECT_EQ(trim(dt_text(4, 67, 8)), "1.34");
    // With ports P and U the port rows are 8 and 9, and the two network rows of the fast tester
    // follow as 10 and 11.
    EXPECT_EQ(row_view(8), (RowView{"1", "1", "0", "OK"}));
    EXPECT_EQ(row_view(9), (RowView{"16", "16", "0", "OK"}));
    EXPECT_EQ(row_view(10), (RowView{"128", "128", "0", "OK"}));
    EXPECT_EQ(row_view(11), (RowView{"128", "128", "0", "OK"}));
    // One medium selection for each network row. Both carry seq=1, so each is the first request of
    // its own connection.
    EXPECT_EQ(requests("unit1", "lanmedia seq=1 conn="), 2);
    EXPECT_EQ(requests("unit1", "printstatus"), 16);
    EXPECT_EQ(requests("unit1", "factory"), 0) << "factoryreset 0: no final reset";
    EXPECT_TRUE(banner_ok());
}

TEST_F(DeviceTest, FirmwareVersionDecidesTheFinalReset) {
    start("fast = 0\nbnc = 0\nports = none");
    struct {
        // 1.33 and 1.34 sit on either side of the limit: the reset goes out below 1.34 and not
        // from there on.
        const char *fw;
        int resets;
    } cases[] = {{"1.33", 1}, {"1.34", 0}, {"2.00", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fw);
        dt_command(&rig, std::string("set unit1 fw=") + c.fw);
        int resets = requests("unit1", " factory ");
        int asks = requests("tester", " setmac ");
        EXPECT_EQ(run(1), 0);
        EXPECT_EQ(requests("unit1", " factory ") - resets, c.resets);
        EXPECT_EQ(requests("tester", " setmac ") - asks, c.resets) << "the tester is asked only in the countdown";
        EXPECT_EQ(trim(dt_text(4, 21, 20)), "PS-C2D3E4");
        EXPECT_EQ(dt_attr(4, 21), 0x70);
        EXPECT_EQ(trim(dt_text(20, 0, 32)), "") << "progress message cleared";
        EXPECT_TRUE(banner_ok());
    }
    // The request of the 25-second countdown goes out after its tenth second: about 15
    // seconds before the unit is asked for its name.
    auto asks = sim_log_lines(&rig.sim, {"tester RX", " setmac "});
    auto pings = sim_log_lines(&rig.sim, {"unit1 RX", " ping "});
    // The log spans all three cases, and only the 1.33 case asks the tester, so one line is
    // expected in total.
    ASSERT_EQ(asks.size(), 1u);
    double asked = log_time(asks[0]), named = 0;
    // The first ping after the request is the one wanted. Without the break, pings of the later
    // cases would overwrite the time and stretch the difference.
    for (const auto &p : pings)
        if (log_time(p) > asked) {
            named = log_time(p);
            break;
        }
    // 25 seconds less the 10 already gone leaves 15; the bounds allow a few seconds either way.
    EXPECT_GE(named - asked, 12.0);
    EXPECT_LE(named - asked, 20.0);
}

TEST_F(DeviceTest, ImmediateNameCheckWhenNoAddressWasAssigned) {
    start("fast = 0\nports = P");
    // Differs from the expected name in the last digit only, which is enough for the failing
    // attribute and the result -1.
    dt_command(&rig, "fault wrong-name name=PS-C2D3E5");
    EXPECT_EQ(run(0), -1);
    EXPECT_EQ(trim(dt_text(4, 21, 20)), "PS-C2D3E5");
    EXPECT_EQ(dt_attr(4, 21), 0x87);
    EXPECT_EQ(row_view(8), (RowView{"1", "1", "0", "OK"})) << "the tests still run";
    EXPECT_EQ(row_view(9), (RowView{"128", "128", "0", "OK"}));
    EXPECT_EQ(requests("unit1", " factory "), 0);
    EXPECT_TRUE(banner_failure());
}

TEST_F(DeviceTest, ModelMismatchSkipsPortsAndNetwork) {
    start("fast = 1\nports = P U");
    CheckModel = 1;
    // The unit reports PS-1000, so a longer name with the same beginning must count as a mismatch.
    std::strcpy(UsedModelName, "PS-1000X");
    EXPECT_EQ(run(1), -1);
    EXPECT_EQ(dt_attr(2, 21), 0xF0);
    // Rows 8 to 11 are the two port rows and the two network rows of this setup.
    for (int row = 8; row <= 11; ++row) EXPECT_EQ(row_view(row), kEmpty) << row;
    EXPECT_EQ(requests("unit1", "ptstart") + requests("unit1", "printstatus") + requests("unit1", "lanmedia") +
                  requests("unit1", " factory "),
              0);
    EXPECT_TRUE(banner_failure());
}

TEST_F(DeviceTest, UnitThatReportsABadStatusIsNotTested) {
    start("fast = 0\nports = P");
    dt_command(&rig, "fault server-status");
    EXPECT_EQ(run(1), -1);
    EXPECT_EQ(row_view(8), kEmpty);
    EXPECT_TRUE(banner_failure());
}

TEST_F(DeviceTest, LabelMismatchInBarcodeMode) {
    start("fast = 0\nbnc = 0\nports = none");
    Barcode = 1;
    dt_set_mac(New_macid, "02A0B1C2D3E5");
    // A label mismatch returns 1, not the -1 of a failed test, although the failure banner is
    // shown. The network row has already passed by then.
    EXPECT_EQ(run(1, KEY_ESC), 1);
    EXPECT_EQ(row_view(8), (RowView{"128", "128", "0", "OK"}));
    EXPECT_EQ(dt_text(10, 10, 42), "MAC Address not match! (02 A0 B1 C2 D3 E5)");
    EXPECT_EQ(dt_attr(10, 10), 0x87);
    // The address starts 24 characters into the message, after "MAC Address not match! (", so at
    // column 10 + 24 = 34. It has an attribute of its own.
    EXPECT_EQ(dt_attr(10, 34), 0x70);
    EXPECT_EQ(requests("unit1", " factory "), 0);
    EXPECT_TRUE(banner_failure());
}

TEST_F(DeviceTest, DuplicateIdentificationReply) {
    start("fast = 0\nports = P");
    // The identification is answered twice with no delay. The extra reply must not be charged to
    // the port test that follows, so row 8 stays at one sent, one received, no errors.
    dt_command(&rig, "fault late-duplicate request=ping delay_ms=0 times=1");
    EXPECT_EQ(run(0), 0);
    EXPECT_EQ(row_view(8), (RowView{"1", "1", "0", "OK"}));
    EXPECT_TRUE(banner_ok());
}

TEST_F(DeviceTest, FastTesterFirstNetworkRowFails) {
    start("fast = 1\nports = none");
    dt_command(&rig, "fault ping-miss-after-media medium=1 pings=1");
    EXPECT_EQ(run(0), -1);
    // A single lost ping ends the row at 1 sent instead of 128 and fails the unit.
    EXPECT_EQ(row_view(8), (RowView{"1", "0", "1", "Failure"}));
    EXPECT_EQ(row_view(9), kEmpty) << "the UTP(10M) row is not run";
    EXPECT_EQ(requests("unit1", "lanmedia"), 1);
    EXPECT_TRUE(banner_failure());
}

TEST_F(DeviceTest, SecondNetworkRowOnlyWithBnc) {
    start("fast = 0\nbnc = 0\nports = none");
    EXPECT_EQ(run(0), 0);
    EXPECT_EQ(requests("unit1", "lanmedia"), 1);
    EXPECT_EQ(dt_text(9, 5, 70), std::string(70, '-')) << "no second row, the table ends";
    dt_command(&rig, "set tester bnc=1");
    // The tester's new setting reaches Test_info through this call. TEST_BNC is then taken from
    // bit 0x80, and the table must be drawn again before the run to get its second row.
    ASSERT_EQ(GetServerInformation(), 1);
    TEST_BNC = (Test_info.DeviceInfo.Protocol[1] & 0x80) ? 1 : 0;
    ASSERT_EQ(TEST_BNC, 1);
    show_test_stat();
    EXPECT_EQ(run(0), 0);
    EXPECT_EQ(requests("unit1", "medium=2"), 1);
    EXPECT_EQ(row_view(9), (RowView{"128", "128", "0", "OK"}));
}

TEST_F(DeviceTest, PortOfUnknownTypeHasItsOwnRow) {
    start("fast = 0\nports = X P");
    EXPECT_EQ(dt_text(8, 5, 7), "  PORT1");
    EXPECT_EQ(run(0), 0);
    EXPECT_EQ(row_view(8), (RowView{"1", "1", "0", "OK"})) << "status query, one repetition";
    EXPECT_EQ(row_view(9), (RowView{"1", "1", "0", "OK"}));
    EXPECT_EQ(requests("unit1", "printstatus"), 1);
    EXPECT_EQ(requests("unit1", "ptstart"), 1);
}

TEST_F(DeviceTest, PortCountOfTheTesterIsClamped) {
    start("fast = 0\nbnc = 0\nports = P");
    struct {
        int numofport;
        // The row is 8 plus the port count limited to 4: a count of 6 gives 8 + 4 = 12, and 0
        // gives 8 with no port rows at all.
        int net_row;  // the network row follows the port rows walked
    } cases[] = {{6, 12}, {0, 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.numofport);
        dt_command(&rig, "set tester numofport=" + std::to_string(c.numofport));
        ASSERT_EQ(GetServerInformation(), 1);
        show_test_stat();
        int before = requests("unit1", " port=5 ");
        EXPECT_EQ(run(0), 0);
        EXPECT_EQ(requests("unit1", " port=5 "), before) << "no port beyond the four records";
        EXPECT_EQ(row_view(c.net_row), (RowView{"128", "128", "0", "OK"}));
        // Runs over rows 8 to 11 for the count of 6 and not at all for 0.
        for (int row = 8; row < c.net_row; ++row) EXPECT_EQ(row_view(row).state, "OK") << row;
    }
}

// A second node that answers in the unit's place, just ahead of the unit's own refusal
// or bad printer status, passes nothing: inside a connection only the node asked answers.
TEST_F(DeviceTest, RepliesOfAnotherNodeInsideAConnectionDoNotCount) {
    struct {
        const char *what;
        std::vector<std::string> faults;
        int row;
        // A bad printer status is counted for each of the 16 queries, while a refused data block
        // or medium selection ends its row with one error.
        const char *errors;
    } cases[] = {
        {"printer status", {"printer-status value=1 port=2", "impostor request=printstatus"}, 9, "16"},
        {"data block", {"status request=ptblock value=3", "impostor request=ptblock"}, 8, "1"},
        {"medium selection", {"status request=lanmedia", "impostor request=lanmedia"}, 10, "1"},
    };
    start("fast = 0\nbnc = 0\nports = P U");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the faults of the case before, which would otherwise fail this one too.
        dt_command(&rig, "clear unit1");
        for (const std::string &f : c.faults) dt_command(&rig, "fault unit1 " + f);
        show_test_stat();
        int impostors = dt_count(rig, {"unit1 TX", "(fault impostor)"});
        EXPECT_EQ(run(0), -1);
        // Proves that the foreign reply was really sent in this run; without it the unit's own
        // refusal alone would explain the failure.
        EXPECT_GT(dt_count(rig, {"unit1 TX", "(fault impostor)"}), impostors) << "the other node answered";
        EXPECT_EQ(row_view(c.row).err, c.errors);
        EXPECT_EQ(row_view(c.row).state, "Failure");
        EXPECT_TRUE(banner_failure());
    }
}

// After a medium change the unit misses the first ping while a late copy of its previous
// ping reply comes in that window. A unit that has echoed its pings' numbers does not get
// the copy counted; one that never echoed exactly is judged as before, and one that stops
// echoing with the change fails nothing by it.
TEST_F(DeviceTest, StalePingReplyOfAnEchoingUnitIsNotCounted) {
    // The two faults belong together: the missed ping opens the window, and the late copy is then
    // the only reply that could fill it.
    const std::vector<std::string> stale = {"stale-copy medium=2", "ping-miss-after-media medium=2 pings=1"};
    const RowView passed{"128", "128", "0", "OK"};
    struct {
        const char *what, *seq_reply;
        std::vector<std::string> faults;
        RowView row;
        // Whether the number check applies at the end of the run, and how many replies it
        // rejected. The first case ends with true and 1 and the second expects false and 0, so
        // neither value may carry over between runs.
        bool in_force;
        int stale;
    } cases[] = {
        {"echoes", "echo", stale, {"1", "0", "1", "Failure"}, true, 1},
        {"echoes the other byte order", "swap", stale, passed, false, 0},
        {"answers with a constant", "7", stale, passed, false, 0},
        {"stops echoing with the change", "echo", {"seq-after-media medium=2 value=65000"}, passed, true, 0},
    };
    start("fast = 1\nports = none");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dt_command(&rig, "clear unit1");
        dt_command(&rig, std::string("set unit1 seq_reply=") + c.seq_reply);
        for (const std::string &f : c.faults) dt_command(&rig, "fault unit1 " + f);
        show_test_stat();
        int copies = dt_count(rig, {"unit1 TX", "(fault stale-copy)"});
        run(0);
        // The last case uses another fault and sends no copy, so the count is checked for the
        // others only.
        if (c.faults == stale) {
            EXPECT_EQ(dt_count(rig, {"unit1 TX", "(fault stale-copy)"}), copies + 1);
        }
        // The faults are tied to medium 2, so the first network row passes in each case and only
        // row 9 differs.
        EXPECT_EQ(row_view(8), passed);
        EXPECT_EQ(row_view(9), c.row);
        EXPECT_EQ(c.row == passed, banner_ok());
        EXPECT_EQ(proto_fresh_in_force(), c.in_force);
        EXPECT_EQ(proto_fresh_stale(), c.stale);
    }
}
