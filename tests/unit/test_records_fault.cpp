// A store that cannot be written: every failing call returns a reason, and what was
// committed before stays, so the pass in progress is found journaled at the next start.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "records/faultvfs.h"
#include "records/reader.h"
#include "test_records_support.h"
#include "station/station.h"

namespace {

// The points of a pass at which the station commits, in order.
enum class At { PassBegin, StepBegin, StepEnd, PassEnd };

// One row of the table below: the operation that fails, the point where the fault is armed, and
// the states the store may show afterwards.
struct FaultCase {
    const char *name;
    RecFaultOp op;
    At at;
    // How the pass may be found at the next start: as the last commit before the fault
    // left it, or, when only the sync failed, with the failed commit on the disk too.
    std::vector<std::string> found;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

// "none", or the outcome followed by each step's kind and state.
std::string rt_describe(const std::vector<RecPass> &all) {
    // A pass whose begin was never committed has no record, so an empty store is a result of its
    // own. Beyond that only the first pass is described, which is enough because each case starts
    // just one.
    if (all.empty()) return "none";
    std::string d = rec_outcome_name(all[0].outcome);
    for (const RecStep &s : all[0].steps)
        d += std::string(" ") + rec_step_kind_name(s.kind) + "/" + rec_step_state_name(s.state);
    return d;
}

class RecordFault : public testing::TestWithParam<FaultCase> {
protected:
    RecTmp t;
    // Built from t, so it has to be declared after it: members are initialised in the order of
    // declaration.
    std::string path = t.file("store.db");
    void SetUp() override { rec_fault_install(); }
    // Runs also when an ASSERT has left the test body early, so an armed fault cannot reach the
    // next case.
    void TearDown() override { rec_fault_disarm(); }
};

TEST_P(RecordFault, FailsWithAReasonAndKeepsWhatWasCommitted) {
    const FaultCase &c = GetParam();
    RecError err;
    ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(), &err)) << err.text;
    RecMac temp = rt_mac("00FF12345678"), given = rt_mac("02A0B1C2D3E4");
    auto arm = [&](At at) {
        if (at == c.at) rec_fault_arm(c.op, 1, true);
        return true;
    };
    bool ok = arm(At::PassBegin) && rec_pass_begin(temp, given, false, &err) && arm(At::StepBegin) &&
              rec_step_begin(RecStepKind::MacWrite, given, 1, &err) && arm(At::StepEnd) && rec_step_end(0, &err) &&
              arm(At::PassEnd) && (rec_pass().banner = 0, rec_pass_end(RecOutcome::Passed, &err));
    ASSERT_FALSE(ok);
    EXPECT_NE(std::string(err.text).find("disk I/O error"), std::string::npos) << err.text;
    EXPECT_GE(rec_fault_calls(c.op), 1);

    // The station ends; the disk is back at its next start.
    station_reset();
    rec_fault_disarm();
    ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    EXPECT_EQ(rt_sql(path, "PRAGMA integrity_check"), "ok\n");
    std::string found = rt_describe(rt_read_all(path));
    EXPECT_NE(std::find(c.found.begin(), c.found.end(), found), c.found.end()) << found;
}

// A failed write leaves one possible state, the last commit. A failed sync leaves two: at StepEnd
// the step may read "interrupted", its end being lost, or "done", its end having reached the file
// unsynced.
INSTANTIATE_TEST_SUITE_P(
    Points, RecordFault,
    testing::Values(
        FaultCase{"sync_at_pass_begin", RecFaultOp::Sync, At::PassBegin, {"none", "interrupted"}},
        FaultCase{"sync_at_step_begin",
                  RecFaultOp::Sync,
                  At::StepBegin,
                  {"interrupted", "interrupted mac_write/interrupted"}},
        FaultCase{"sync_at_step_end",
                  RecFaultOp::Sync,
                  At::StepEnd,
                  {"interrupted mac_write/interrupted", "interrupted mac_write/done"}},
        FaultCase{
            "sync_at_pass_end", RecFaultOp::Sync, At::PassEnd, {"interrupted mac_write/done", "pass mac_write/done"}},
        FaultCase{"write_at_pass_begin", RecFaultOp::Write, At::PassBegin, {"none"}},
        FaultCase{"write_at_step_begin", RecFaultOp::Write, At::StepBegin, {"interrupted"}},
        FaultCase{"write_at_step_end", RecFaultOp::Write, At::StepEnd, {"interrupted mac_write/interrupted"}},
        FaultCase{"write_at_pass_end", RecFaultOp::Write, At::PassEnd, {"interrupted mac_write/done"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RecordFaultOnce, OneFailedSyncFailsThatCallOnlyAndTheNextPassIsKept) {
    rec_fault_install();
    RecTmp t;
    std::string path = t.file("store.db");
    RecError err;
    ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(), &err)) << err.text;
    RecMac m = rt_mac("02A000000001");
    rec_fault_arm(RecFaultOp::Sync, 1, false);
    EXPECT_FALSE(rec_pass_begin(m, m, false, &err));
    ASSERT_TRUE(rec_pass_begin(m, m, false, &err)) << err.text;
    ASSERT_TRUE(rec_pass_end(RecOutcome::Aborted, &err)) << err.text;
    rec_fault_disarm();
    station_reset();
    EXPECT_EQ(rt_sql(path, "PRAGMA integrity_check; SELECT count(*), min(outcome) FROM passes"), "ok\n1|aborted\n");
}

TEST(RecordFaultFileSize, FullDiskEndsWritesWithAReasonAndLosesNoCommittedPass) {
    RecTmp t;
    std::string path = t.file("store.db");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The size limit and the ignored signal apply to a whole process, so they are set in a child
    // and the parent can still write to the store afterwards.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        RecError err;
        if (!rec_open(path.c_str(), &err) || !rec_run_begin(rt_run(), &err)) _exit(3);
        // The default action of SIGXFSZ ends the process. Ignored, a write past the limit returns
        // an error instead, which the store can report.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{256 * 1024, 256 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(4);
        int done = 0;
        std::string model(2000, 'M');  // makes each record large, so the limit comes soon
        // The count rises only after both calls succeed. If the begin or the end of the 40th pass
        // fails, done stays at 39.
        for (; done < 5000; done++) {
            RecMac m = rt_mac("02A000000001");
            if (!rec_pass_begin(m, m, false, &err)) break;
            rec_pass().model = model;
            if (!rec_pass_end(RecOutcome::Aborted, &err)) break;
        }
        dprintf(fds[1], "%d %s\n", done, err.text);
        // Status 5 means that 5000 passes went in without meeting the limit, so nothing was
        // tested.
        _exit(done < 5000 ? 0 : 5);
    }
    // The parent must drop its own write end, or the read below would wait forever if the child
    // ended without writing.
    close(fds[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
    ASSERT_EQ(WEXITSTATUS(st), 0);
    char buf[600] = {};
    ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
    close(fds[0]);
    // atoi stops at the space after the count, so the reason that follows does not matter here.
    int ended = atoi(buf);
    EXPECT_GT(ended, 0);
    EXPECT_NE(std::string(buf).find("record store"), std::string::npos) << buf;

    RecError err;
    ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    EXPECT_EQ(rt_sql(path, "PRAGMA integrity_check"), "ok\n");
    // The pass that met the limit was not ended as aborted, so the filter leaves it out and the
    // number must match the child's count exactly.
    EXPECT_EQ(rt_sql(path, "SELECT count(*) FROM passes WHERE outcome = 'aborted'"), std::to_string(ended) + "\n")
        << "every pass that ended is there";
}

TEST(RecordFaultRemoved, StoreFileRemovedUnderTheStationFailsTheNextWrite) {
    RecTmp t;
    std::string path = t.file("store.db");
    RecError err;
    ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(), &err)) << err.text;
    // An open file stays usable after its name is gone, so writes could go on succeeding into a
    // file that nobody can open again. The store has to notice this itself.
    ASSERT_EQ(unlink(path.c_str()), 0);
    RecMac m = rt_mac("02A000000001");
    EXPECT_FALSE(rec_pass_begin(m, m, false, &err));
    EXPECT_NE(std::string(err.text).find("removed or renamed"), std::string::npos) << err.text;
}

}  // namespace
