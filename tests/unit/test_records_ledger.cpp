// The MAC-address ledger: which writes it counts, and the guard's answer for each kind of
// unit that comes to the fixture after an address was given.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "records/reader.h"
#include "test_records_support.h"
#include "station/station.h"

namespace {

// The address the tests give out. The ledger test below also spells it out as 02A0B1C2D3E4 in its
// expected rows, so a change here has to be made there too.
constexpr const char *kA = "02A0B1C2D3E4";

// One history and one question: a unit carrying `first` was given kA with this phase, flag and
// result, and now a unit carrying `present` asks for kA.
struct GuardCase {
    // Becomes the last part of the generated test name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char *name;
    int16_t phase;                  // of the run that wrote kA
    int16_t flag;                   // of that write
    std::optional<int16_t> result;  // none: the station was killed during the write
    const char *first;              // what that unit carried before
    const char *present;            // what the unit at the fixture now carries
    RecGuard expected;
};

// GoogleTest finds this by argument lookup and prints the name of a failing case instead of the
// bytes of the struct.
void PrintTo(const GuardCase &c, std::ostream *os) { *os << c.name; }

class RecordGuard : public testing::TestWithParam<GuardCase> {};

// Gives kA to one unit in a pass of its own, then asks the guard about the unit now attached, with
// no pass open. In `another_unit`, 00FF00000001 got kA with result 0 and 00FF00000002 asks, so the
// answer is Refused and `other` names the first pass.
TEST_P(RecordGuard, AnswersByWhichUnitIsAttached) {
    const GuardCase &c = GetParam();
    RecTmp t;
    std::string path = t.file("store.db");
    RecError err;
    ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(c.phase), &err)) << err.text;
    RecMac a = rt_mac(kA);
    ASSERT_TRUE(rec_pass_begin(rt_mac(c.first), a, false, &err)) << err.text;
    // Copied while that pass is still the current one; a refusal has to name it later.
    std::string given_by = rec_pass().record_id;
    ASSERT_TRUE(rec_step_begin(RecStepKind::MacWrite, a, c.flag, &err)) << err.text;
    // The pass ends as Passed even for results -1, -2 and -3, so where the answers of these rows
    // differ it is not because of the pass outcome.
    if (c.result) {
        ASSERT_TRUE(rec_step_end(*c.result, &err)) << err.text;
        ASSERT_TRUE(rec_pass_end(RecOutcome::Passed, &err)) << err.text;
    } else {
        station_reset();  // as a kill leaves it: the step stays open, then interrupted
        ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
        ASSERT_TRUE(rec_run_begin(rt_run(c.phase), &err)) << err.text;
    }
    std::string other;
    EXPECT_EQ(rec_ledger_allows(a, rt_mac(c.present), &other, &err), c.expected) << err.text;
    // The id of the earlier pass is checked only with a refusal; the other answers promise nothing
    // about `other`.
    if (c.expected == RecGuard::Refused) {
        EXPECT_EQ(other, given_by);
    }
}

// After result 0 a unit still showing 00FF00000001 cannot be the one written, so it is refused.
// After -2, -3 or a kill the write may not have taken, so the same previous address passes for the
// same unit, but a different one does not. FFFFFFFFFFFF is no proof of identity, so a blank unit
// is refused even when the earlier one was blank too. Result -1, flag 0 and phase 1 do not count
// as giving the address.
INSTANTIATE_TEST_SUITE_P(
    Units, RecordGuard,
    testing::Values(
        GuardCase{"another_unit", 2, 1, 0, "00FF00000001", "00FF00000002", RecGuard::Refused},
        GuardCase{"unit_that_carries_it", 2, 1, 0, "00FF00000001", kA, RecGuard::Allowed},
        GuardCase{"same_previous_after_confirmed_write", 2, 1, 0, "00FF00000001", "00FF00000001", RecGuard::Refused},
        GuardCase{"same_previous_after_unanswered_write", 2, 1, -2, "00FF00000001", "00FF00000001", RecGuard::Allowed},
        GuardCase{"same_previous_after_refused_write", 2, 1, -3, "00FF00000001", "00FF00000001", RecGuard::Allowed},
        GuardCase{"same_previous_after_a_kill", 2, 1, std::nullopt, "00FF00000001", "00FF00000001", RecGuard::Allowed},
        GuardCase{"another_unit_after_a_kill", 2, 1, std::nullopt, "00FF00000001", "00FF00000009", RecGuard::Refused},
        GuardCase{"another_unit_after_unanswered_write", 2, 1, -2, "00FF00000001", "00FF00000002", RecGuard::Refused},
        GuardCase{"blank_unit_after_unanswered_write", 2, 1, -2, "FFFFFFFFFFFF", "FFFFFFFFFFFF", RecGuard::Refused},
        GuardCase{"no_connection_nothing_written", 2, 1, -1, "00FF00000001", "00FF00000002", RecGuard::Allowed},
        GuardCase{"kept_address_flag_0", 2, 0, 0, "00FF00000001", "00FF00000002", RecGuard::Allowed},
        GuardCase{"phase_1_write", 1, 1, 0, "00FF00000001", "00FF00000002", RecGuard::Allowed}),
    [](const auto &info) { return std::string(info.param.name); });

// Two training passes give two addresses, and the result is looked at in three ways: by SQL from
// outside, through the guard, and through the reader with and without training entries.
TEST(RecordLedger, IsQueryableFromTheStoreAndCountsTrainingToo) {
    RecTmp t;
    std::string path = t.file("store.db");
    RecError err;
    ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    RecRun training = rt_run();
    training.training = true;
    ASSERT_TRUE(rec_run_begin(training, &err)) << err.text;
    // The -2 makes this row differ from the next, whose write is recorded with 0.
    rt_pass(rt_given("00FF00000001", kA, -2));
    rt_pass(rt_given("00FF00000002", "02A0B1C2D3E5"));
    // The text returned ends with the newline that sqlite3 prints. The query below therefore adds
    // char(10) to record_id before comparing; without it both rows would give 0 instead of 1 and
    // 0.
    std::string first = rt_sql(path, "SELECT record_id FROM passes ORDER BY seq LIMIT 1");

    EXPECT_EQ(rt_sql(path,
                     "SELECT address, previous_address, label, result, training, "
                     "record_id || char(10) = '" +
                         first + "' FROM ledger ORDER BY address"),
              "02A0B1C2D3E4|00FF00000001|02A0B1C2D3E4|-2|1|1\n"
              "02A0B1C2D3E5|00FF00000002|02A0B1C2D3E5|0|1|0\n");
    std::string other;
    EXPECT_EQ(rec_ledger_allows(rt_mac(kA), rt_mac("00FF00000003"), &other, &err), RecGuard::Refused)
        << "a training write may have reached a real unit";

    // The station still has the store open here, so this also shows that a reader can work beside
    // it.
    RecReader *r = rec_read_open(path.c_str(), &err);
    ASSERT_NE(r, nullptr) << err.text;
    std::vector<RecLedgerEntry> without, with;
    // The flag asks for training entries as well. Both writes were made in training, so false must
    // give an empty list and true must give two.
    ASSERT_TRUE(rec_read_ledger(r, false, &without, &err));
    ASSERT_TRUE(rec_read_ledger(r, true, &with, &err));
    rec_read_close(r);
    EXPECT_TRUE(without.empty());
    ASSERT_EQ(with.size(), 2u);
    EXPECT_EQ(with[0].result, -2);
    EXPECT_EQ(with[0].previous, rt_mac("00FF00000001"));
}

// A unit that already carries kA is the case the table above allows, so only the lack of an open
// store can turn the answer into Error.
TEST(RecordLedger, GuardWithoutAStoreIsAnErrorNotAnAnswer) {
    station_reset();
    RecError err;
    std::string other;
    EXPECT_EQ(rec_ledger_allows(rt_mac(kA), rt_mac(kA), &other, &err), RecGuard::Error);
}

// The guard's check reserves the address for the pass in the same write transaction: a
// second station sharing the store is refused it until the pass ends without writing it,
// the write takes the reservation over, and a killed station's reservation is released
// at the next start.
TEST(RecordLedger, AnAddressAllowedIsReservedUntilItsWriteOrTheEndOfThePass) {
    RecTmp t;
    std::string f = t.file("g.db");
    RecError err;
    rec_test_clock(rt_clock);
    ASSERT_TRUE(rec_open(f.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(), &err)) << err.text;
    // Another station's view, from a process of its own: may it give kA to its unit?
    auto other_station = [&] {
        // A separate process sees only what has been committed, which the station's own connection
        // could not prove. With no ledger row for kA the output is an empty string.
        return rt_run_cmd("sqlite3 -readonly " + rt_quote(f) +
                          " \"SELECT state, previous_address FROM ledger WHERE address = '" + kA + "'\"");
    };
    std::string who;
    ASSERT_TRUE(rec_pass_begin(rt_mac("00FF00000001"), rt_mac(kA), false, &err)) << err.text;
    ASSERT_EQ(rec_ledger_allows(rt_mac(kA), rt_mac("00FF00000001"), &who, &err), RecGuard::Allowed) << err.text;
    EXPECT_EQ(other_station(), "reserved|00FF00000001\n") << "committed before the call returns";
    pid_t pid = fork();
    if (pid == 0) {  // a second station on the same store, checking the same address
        RecError e;
        std::string o;
        bool ok = rec_open(f.c_str(), &e) && rec_run_begin(rt_run(), &e) &&
                  rec_pass_begin(rt_mac("00FF00000002"), rt_mac(kA), false, &e);
        // A failed setup makes `ok` false and gives status 1, so it cannot pass for a refusal.
        // `_exit` keeps the child from running the test program's own exit handlers.
        _exit(ok && rec_ledger_allows(rt_mac(kA), rt_mac("00FF00000002"), &o, &e) == RecGuard::Refused ? 0 : 1);
    }
    int st = -1;
    // The child must have its answer before the pass below is aborted, because that releases the
    // reservation it is meant to run into.
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the second station is refused the reserved address";
    rec_pass_event(RecEventKind::Esc);
    ASSERT_TRUE(rec_pass_end(RecOutcome::Aborted, &err)) << err.text;
    EXPECT_EQ(other_station(), "") << "released with the pass that never wrote it";

    ASSERT_TRUE(rec_pass_begin(rt_mac("00FF00000003"), rt_mac(kA), false, &err)) << err.text;
    ASSERT_EQ(rec_ledger_allows(rt_mac(kA), rt_mac("00FF00000003"), &who, &err), RecGuard::Allowed) << err.text;
    // This step concerns the unit's own address, not kA, and must leave the reservation alone.
    ASSERT_TRUE(rec_step_begin(RecStepKind::Firmware, rt_mac("00FF00000003"), 0, &err)) << err.text;
    ASSERT_TRUE(rec_step_end(0, &err)) << err.text;
    EXPECT_EQ(other_station(), "reserved|00FF00000003\n") << "held through the download";
    // The same address now gets a MacWrite step. One line of output afterwards shows that the
    // reserved row became the done row, with no second row beside it.
    ASSERT_TRUE(rec_step_begin(RecStepKind::MacWrite, rt_mac(kA), 1, &err)) << err.text;
    ASSERT_TRUE(rec_step_end(0, &err)) << err.text;
    ASSERT_TRUE(rec_pass_end(RecOutcome::Passed, &err)) << err.text;
    EXPECT_EQ(other_station(), "done|00FF00000003\n") << "the write took it over";
    // The aborted pass was seq 1 of this run and the child's only pass was seq 1 of its own, so
    // seq 2 picks out this pass alone. The inner SELECT sorts the steps before they are joined.
    EXPECT_EQ(rt_sql(f,
                     "SELECT group_concat(kind || ':' || state) FROM (SELECT * FROM steps WHERE record_id = "
                     "(SELECT record_id FROM passes WHERE seq = 2) ORDER BY step_no)"),
              "firmware:done,mac_write:done\n")
        << "in the order they ran";

    // Killed between the check and the write: the next start releases the address.
    rec_close();
    pid = fork();
    if (pid == 0) {
        RecError e;
        std::string o;
        bool ok = rec_open(f.c_str(), &e) && rec_run_begin(rt_run(), &e) &&
                  rec_pass_begin(rt_mac("00FF00000004"), rt_mac("02A0B1C2D3E5"), false, &e) &&
                  rec_ledger_allows(rt_mac("02A0B1C2D3E5"), rt_mac("00FF00000004"), &o, &e) == RecGuard::Allowed;
        // SIGKILL cannot be caught, so nothing is closed or released on the way out. If the setup
        // failed, the child exits with 1 instead and WIFSIGNALED is false.
        if (ok) kill(getpid(), SIGKILL);
        _exit(1);
    }
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(st)) << "the child got as far as the reservation";
    // The reservation was committed, so it outlives its process until a station opens the store
    // again.
    EXPECT_EQ(rt_sql(f, "SELECT state FROM ledger WHERE address = '02A0B1C2D3E5'"), "reserved\n");
    ASSERT_TRUE(rec_open(f.c_str(), &err)) << err.text;
    rec_close();
    // Counted in steps whatever their state: the row has to be gone, not just marked as
    // interrupted.
    EXPECT_EQ(rt_sql(f, "SELECT count(*) FROM steps WHERE address = '02A0B1C2D3E5'"), "0\n");
}

}  // namespace
