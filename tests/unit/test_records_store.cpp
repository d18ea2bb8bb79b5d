// The store as a file: what a new one is, which files are refused and left alone, the
// closing of interrupted passes, and two stations on one file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "records/reader.h"
#include "test_records_support.h"

namespace {

// Opens one file twice and then a second file, comparing the station ids: the same file must give
// the same id, another file another one.
TEST(RecordStore, NewStoreIsOursInWalModeWithARandomStationId) {
    RecTmp t;
    std::string a = t.file("a.db"), b = t.file("b.db");
    RecError err;
    ASSERT_TRUE(rec_open(a.c_str(), &err)) << err.text;
    std::string id = rec_station_id();
    // 32 lowercase hex digits, which is 128 bits.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    rec_close();
    // Asked of the closed file by the sqlite3 program, so these are settings kept in the file and
    // not just in the connection that made it.
    EXPECT_EQ(rt_sql(a, "PRAGMA journal_mode; PRAGMA application_id; PRAGMA user_version;"), "wal\n1363366740\n2\n");
    ASSERT_TRUE(rec_open(a.c_str(), &err)) << err.text;
    EXPECT_EQ(id, rec_station_id()) << "the id is the store's, kept across starts";
    // The first store is still open here; opening another path moves the station over to it
    // without a close.
    ASSERT_TRUE(rec_open(b.c_str(), &err)) << err.text;
    EXPECT_NE(id, rec_station_id()) << "another store is another station";
}

// One file that rec_open must refuse. `setup` makes it and must exit with 0.
struct RefusedCase {
    const char *name;
    const char *setup;  // shell commands on $F before the open
    // Only a part of the error text, so a case can leave out what may vary, such as the folder.
    const char *message;
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class RecordStoreRefuses : public testing::TestWithParam<RefusedCase> {};

// Hashes the file before and after the refused open and checks that no store is left open. For a
// directory `cat` gives nothing, so both hashes are of empty input.
TEST_P(RecordStoreRefuses, WithAClearMessageAndLeavesTheFileAsItWas) {
    RecTmp t;
    std::string f = t.file("store.db");
    int st = -1;
    std::string out = rt_run_cmd("F=" + rt_quote(f) + "; " + GetParam().setup + " 2>&1", &st);
    // If the file could not be made, the open might fail for a reason the case is not about.
    ASSERT_EQ(st, 0) << out;
    std::string before = rt_run_cmd("cat " + rt_quote(f) + " 2>/dev/null | sha256sum");
    RecError err;
    EXPECT_FALSE(rec_open(f.c_str(), &err));
    EXPECT_NE(std::string(err.text).find(GetParam().message), std::string::npos) << err.text;
    EXPECT_FALSE(rec_is_open());
    EXPECT_EQ(before, rt_run_cmd("cat " + rt_quote(f) + " 2>/dev/null | sha256sum"));
}

// In `text`, %.0s uses up one argument and prints nothing, so 200 arguments repeat the 25-byte
// line into 5000 bytes of plain text. `other_database` is valid SQLite without the application id.
// `newer_schema` has the right id, so only its version 7, above 2, can be the reason for refusal.
INSTANTIATE_TEST_SUITE_P(
    Files, RecordStoreRefuses,
    testing::Values(RefusedCase{"text", "printf 'model.dat is not a store\\n%.0s' $(seq 200) > $F",
                                "is not a qcstation record store"},
                    RefusedCase{"other_database", "sqlite3 $F 'CREATE TABLE t(x); INSERT INTO t VALUES(1)'",
                                "is not a qcstation record store (another SQLite database)"},
                    RefusedCase{"newer_schema",
                                "sqlite3 $F 'PRAGMA application_id=1363366740; PRAGMA user_version=7; "
                                "CREATE TABLE store(id)'",
                                "was written by a newer qcstation (schema 7; this one knows up to 2)"},
                    RefusedCase{"directory", "mkdir $F", "store.db"}),
    [](const auto &info) { return std::string(info.param.name); });

// SQLite can create a missing file but not a missing folder.
TEST(RecordStore, FolderThatDoesNotExistIsNamedInTheMessage) {
    RecTmp t;
    std::string f = t.file("none/x.db");
    RecError err;
    EXPECT_FALSE(rec_open(f.c_str(), &err));
    EXPECT_NE(std::string(err.text).find("cannot open or create record store"), std::string::npos) << err.text;
}

// Starts a run and a pass with a MAC write in progress in a child process, which then
// kills itself as a power cut would end the station.
void rt_killed_during_write(const std::string &path) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        RecError err;
        RecMac temp = rt_mac("00FF12345678"), given = rt_mac("02A0B1C2D3E4");
        // The child reports through its exit status, 3 if any call fails. Each call needs the one
        // before it: store, run, pass, step.
        if (!rec_open(path.c_str(), &err) || !rec_run_begin(rt_run(), &err) ||
            !rec_pass_begin(temp, given, false, &err) || !rec_step_begin(RecStepKind::MacWrite, given, 1, &err))
            _exit(3);
        raise(SIGKILL);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by signal proves that the child got through all its calls; an ordinary exit means the
    // step was never begun.
    ASSERT_TRUE(WIFSIGNALED(st)) << "child failed before the kill: " << WEXITSTATUS(st);
}

TEST(RecordStore, PassLeftOpenByAKilledStationIsClosedAsInterruptedAtTheNextStart) {
    RecTmp t;
    std::string f = t.file("store.db");
    rt_killed_during_write(f);

    // Reading must not close anything: pass and step still show as Open, and only the rec_open
    // further down changes them.
    std::vector<RecPass> before = rt_read_all(f);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].outcome, RecOutcome::Open);
    ASSERT_EQ(before[0].steps.size(), 1u);
    EXPECT_EQ(before[0].steps[0].state, RecStepState::Open);
    EXPECT_EQ(before[0].steps[0].address, rt_mac("02A0B1C2D3E4"));
    RecError err;
    RecReader *r = rec_read_open(f.c_str(), &err);
    ASSERT_NE(r, nullptr) << err.text;
    // The outcome alone cannot tell a dead station's pass from one in progress; asking whether its
    // run is alive does.
    EXPECT_FALSE(rec_read_run_alive(r, before[0].run_id));
    rec_read_close(r);

    int closed = -1;
    ASSERT_TRUE(rec_open(f.c_str(), &err, &closed)) << err.text;
    EXPECT_EQ(closed, 1);
    std::vector<RecPass> after = rt_read_all(f);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].outcome, RecOutcome::Interrupted);
    EXPECT_EQ(after[0].steps[0].state, RecStepState::Interrupted);
    // The pass is closed in its own row, not replaced by a new one.
    EXPECT_EQ(after[0].record_id, before[0].record_id);
    ASSERT_TRUE(rec_open(f.c_str(), &err, &closed)) << err.text;
    EXPECT_EQ(closed, 0) << "closed once";
}

// The counterpart of the test above: the pass is open, but its process lives, so a second start
// must count 0 to close. After that process ends, the next start counts 1.
TEST(RecordStore, OpenPassOfAStationStillRunningIsLeftOpen) {
    RecTmp t;
    std::string f = t.file("store.db");
    // `ready` carries the child's report to the parent, `go` the parent's leave to end.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        RecError err;
        char c = rec_open(f.c_str(), &err) && rec_run_begin(rt_run(), &err) &&
                         rec_pass_begin(rt_mac("00FF00000001"), rt_mac("02A000000001"), false, &err)
                     ? 'y'
                     : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        // Blocks until the parent writes, which keeps the process and its open pass alive during
        // the checks. It then exits without ending the pass.
        if (read(go[0], &c, 1) != 1) _exit(2);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    RecError err;
    int closed = -1;
    ASSERT_TRUE(rec_open(f.c_str(), &err, &closed)) << err.text;
    EXPECT_EQ(closed, 0);
    std::vector<RecPass> live = rt_read_all(f);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].outcome, RecOutcome::Open);
    RecReader *r = rec_read_open(f.c_str(), &err);
    ASSERT_NE(r, nullptr) << err.text;
    EXPECT_TRUE(rec_read_run_alive(r, live[0].run_id));
    rec_read_close(r);

    ASSERT_EQ(write(go[1], "x", 1), 1);
    int st = 0;
    // The child must be gone before the store is opened again, or its run could still count as
    // alive.
    waitpid(pid, &st, 0);
    ASSERT_TRUE(rec_open(f.c_str(), &err, &closed)) << err.text;
    EXPECT_EQ(closed, 1) << "its station has ended now";
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST(RecordStore, TwoStationsWritingOneFileLoseNothing) {
    RecTmp t;
    std::string f = t.file("store.db");
    constexpr int kPasses = 25;
    // Run by both processes, each opening the store for itself after the fork. The first call that
    // fails ends it with false.
    auto station = [&](const char *carried) {
        RecError err;
        if (!rec_open(f.c_str(), &err) || !rec_run_begin(rt_run(), &err)) return false;
        // Each turn is one whole pass with one step. The comma expression only sets the banner
        // between the step and the end of the pass; its value is true, so it never stops the
        // chain.
        for (int i = 0; i < kPasses; i++)
            if (!rec_pass_begin(rt_mac(carried), rt_mac(carried), false, &err) ||
                !rec_step_begin(RecStepKind::MacWrite, rt_mac(carried), 0, &err) || !rec_step_end(0, &err) ||
                !(rec_pass().banner = 0, true) || !rec_pass_end(RecOutcome::Passed, &err))
                return false;
        rec_close();
        return true;
    };
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(station("02A000000001") ? 0 : 1);
    EXPECT_TRUE(station("02A000000002"));
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // Two stations with 25 passes each make 50 passes in 2 runs, and one step per pass makes 50
    // steps.
    EXPECT_EQ(rt_sql(f,
                     "PRAGMA integrity_check; SELECT count(*), count(DISTINCT run_id) FROM "
                     "passes WHERE outcome = 'pass'; SELECT count(*) FROM steps;"),
              "ok\n50|2\n50\n");
}

TEST(RecordStore, WriteBlockedByAnotherProgramFailsAfterTheBusyTimeoutWithAMessage) {
    RecTmp t;
    std::string f = t.file("store.db");
    RecError err;
    ASSERT_TRUE(rec_open(f.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(), &err)) << err.text;
    // BEGIN IMMEDIATE takes the write lock without changing anything, and the sleep holds it for 8
    // seconds, which has to be longer than the station's busy timeout.
    FILE *holder = popen(
        ("sqlite3 " + rt_quote(f) + " 'BEGIN IMMEDIATE;' '.shell echo locked' '.shell sleep 8' 'COMMIT;'").c_str(),
        "r");
    ASSERT_NE(holder, nullptr);
    char line[32] = {};
    // Waits for the line printed after BEGIN, so the lock is held before the station tries to
    // write.
    ASSERT_NE(fgets(line, sizeof line, holder), nullptr);
    ASSERT_STREQ(line, "locked\n");
    EXPECT_FALSE(rec_pass_begin(rt_mac("00FF00000001"), rt_mac("02A000000001"), false, &err));
    EXPECT_NE(std::string(err.text).find("locked by another program"), std::string::npos) << err.text;
    // Returns only when sqlite3 has ended and the lock is gone. The same call then succeeds, so
    // the failed one left no half-begun pass in the way.
    pclose(holder);
    ASSERT_TRUE(rec_pass_begin(rt_mac("00FF00000001"), rt_mac("02A000000001"), false, &err)) << err.text;
}

}  // namespace
