// Schema 2: a schema-1 store written by the program before it (tests/fixtures/store_v1.db)
// migrated with nothing lost, the rows the new rules refuse kept aside, a failed migration
// leaving the store as it was, both schemas read without migrating, and the board rule.
#include <sys/stat.h>

#include "records/reader.h"
#include "test_records_support.h"

namespace {

const std::string V1_FIXTURE = std::string(QC_SOURCE_DIR) + "/tests/fixtures/store_v1.db";

std::string fixture_copy(const RecTmp &t) {
    std::string f = t.file("store.db");
    EXPECT_EQ(rt_run_cmd("cp " + rt_quote(V1_FIXTURE) + " " + rt_quote(f) + " && echo ok"), "ok\n");
    return f;
}

std::string sha(const std::string &f) { return rt_run_cmd("sha256sum < " + rt_quote(f)); }

// Every value of the schema-1 columns of a table, as SQL literals, in a stable order;
// `except` leaves out the columns that schema 2 changes on purpose.
std::string v1_values(const std::string &db, const std::string &table, const std::string &order,
                      const std::string &except = "''") {
    std::string cols = rt_sql(V1_FIXTURE,
                              "SELECT group_concat('quote(\"' || name || '\")', ' || '','' || ') FROM "
                              "pragma_table_info('" +
                                  table + "') WHERE name NOT IN (" + except + ")");
    cols.pop_back();
    return rt_sql(db, "SELECT " + cols + " FROM " + table + " ORDER BY " + order);
}

TEST(RecordSchema2, AStoreOfSchemaOneIsMigratedInPlaceWithNothingLost) {
    RecTmp t;
    std::string f = fixture_copy(t);
    RecError err;
    int interrupted = -1;
    ASSERT_TRUE(rec_open(f.c_str(), &err, &interrupted)) << err.text;
    rec_close();
    EXPECT_EQ(interrupted, 1) << "the pass the killed station left open";
    EXPECT_EQ(rt_sql(f, "PRAGMA user_version; PRAGMA foreign_key_check; PRAGMA integrity_check;"), "2\nok\n");
    EXPECT_EQ(rt_sql(f + ".v1", ".dump") + rt_sql(f + ".v1", "SELECT rowid FROM passes"),
              rt_sql(V1_FIXTURE, ".dump") + rt_sql(V1_FIXTURE, "SELECT rowid FROM passes"))
        << "the copy beside it is the store as it was";

    // Every value of schema 1 is there, rowids of passes too (qcship's positions).
    for (const char *table : {"store", "runs"})
        EXPECT_EQ(v1_values(f, table, "1"), v1_values(V1_FIXTURE, table, "1")) << table;
    EXPECT_EQ(v1_values(f, "passes", "rowid", "'address_new', 'outcome'") + rt_sql(f, "SELECT rowid FROM passes"),
              v1_values(V1_FIXTURE, "passes", "rowid", "'address_new', 'outcome'") +
                  rt_sql(V1_FIXTURE, "SELECT rowid FROM passes"));
    EXPECT_EQ(v1_values(f, "pass_rows", "1, 2"), v1_values(V1_FIXTURE, "pass_rows", "1, 2"));
    EXPECT_EQ(v1_values(f, "pass_events", "1, 2"), v1_values(V1_FIXTURE, "pass_events", "1, 2"));
    EXPECT_EQ(v1_values(f, "steps", "1, 2", "'state'"), v1_values(V1_FIXTURE, "steps", "1, 2", "'state'"));
    EXPECT_EQ(rt_sql(f, "SELECT count(*) FROM kept_rows"), "0\n");

    // What schema 2 adds, for the shift the fixture holds (see make_store_v1.cpp): a board
    // of its own for each blank or unknown address, the board continued through the
    // address a pass left on it, two boards given 02A0B1C2D301 kept apart and the later
    // pass that carries it taken for the latest of them, marked.
    EXPECT_EQ(rt_sql(f,
                     "SELECT group_concat(board_id || iif(board_ambiguous, '?', ''), ' ') FROM "
                     "(SELECT * FROM passes ORDER BY rowid)"),
              "1 2 2 3 3 1 2 4 4 4 3 3? 5 6\n");
    EXPECT_EQ(rt_sql(f, "SELECT count(*) FROM boards"), "6\n");
    EXPECT_EQ(rt_sql(f,
                     "SELECT group_concat(ifnull(first_banner, '-') || '/' || ifnull(banner, '-') || '/' || "
                     "rework, ' ') FROM (SELECT * FROM passes ORDER BY rowid)"),
              "0/0/0 2/2/0 0/0/0 2/2/0 0/0/0 -/0/1 0/0/0 -/-/0 0/0/0 0/0/0 0/0/0 0/0/0 2/2/0 -/-/0\n")
        << "after an F1 the first banner is unknown, the rework counted";
    EXPECT_EQ(rt_sql(f, "SELECT address_new FROM passes WHERE rowid = 7"), "02A0B1C2D302\n")
        << "the address given after the refusal, not the one refused";
    EXPECT_EQ(rt_sql(f, "SELECT DISTINCT clock FROM pass_view"), "unknown\n");
    EXPECT_EQ(rt_sql(f,
                     "SELECT outcome, started_utc, model, hex(model_raw), banner FROM pass_view WHERE "
                     "record_id = (SELECT record_id FROM passes WHERE rowid = 11)"),
              "pass|2027-01-15T07:50:00.742Z|NPS\x01\xff=cmd\x1b[2J|4E5053"
              "01FF3D636D641B5B324A|OK\n");
    EXPECT_EQ(rt_sql(f, "EXPLAIN QUERY PLAN SELECT * FROM passes WHERE address_carried = '02A0B1C2D301'").find("SCAN"),
              std::string::npos);
    // A second start finds schema 2 and leaves the copy alone.
    std::string copy = sha(f + ".v1");
    ASSERT_TRUE(rec_open(f.c_str(), &err)) << err.text;
    rec_close();
    EXPECT_EQ(sha(f + ".v1"), copy);
}

TEST(RecordSchema2, RowsTheNewRulesRefuseAreKeptWholeAndTheirPassStays) {
    RecTmp t;
    std::string f = fixture_copy(t);
    (void)rt_sql(f,
                 "UPDATE passes SET banner = 5 WHERE rowid = 1; UPDATE passes SET seq = 1 WHERE rowid = 2; "
                 "UPDATE pass_rows SET state = 'x' WHERE row_no = 0 AND record_id = "
                 "(SELECT record_id FROM passes WHERE rowid = 1); "
                 "UPDATE pass_events SET kind = 'coffee' WHERE event_no = 0 AND record_id = "
                 "(SELECT record_id FROM passes WHERE rowid = 3)");
    std::string refused = rt_sql(f, "SELECT '(' || quote(record_id) FROM passes WHERE rowid IN (1, 2) ORDER BY rowid");
    RecError err;
    ASSERT_TRUE(rec_open(f.c_str(), &err)) << err.text;
    rec_close();
    EXPECT_EQ(rt_sql(f, "SELECT from_table, reason FROM kept_rows ORDER BY kept_no"),
              "passes|a banner or check code schema 2 does not name\n"
              "passes|seq used twice in its run\n"
              "pass_rows|a table row state schema 2 does not name\n"
              "pass_events|an event kind schema 2 does not name\n");
    EXPECT_EQ(rt_sql(f,
                     "SELECT substr(row_values, 1, 35) FROM kept_rows WHERE from_table = 'passes' ORDER BY "
                     "kept_no"),
              refused);
    EXPECT_NE(rt_sql(f, "SELECT row_values FROM kept_rows WHERE from_table = 'passes' LIMIT 1").find(", 5, 0, "),
              std::string::npos)
        << "the banner as it was";
    EXPECT_EQ(rt_sql(f, "SELECT count(*), sum(banner IS NULL AND rowid = 1), sum(seq IS NULL) FROM passes"),
              "14|1|1\n");
}

// The copy cannot be made (a folder stands where it goes): nothing changes, and the
// station ends with status 1 and the reason before the screen is touched.
TEST(RecordSchema2, AMigrationThatFailsLeavesTheStoreAsItWasAndEndsTheStation) {
    RecTmp t;
    std::string f = fixture_copy(t);
    ASSERT_EQ(mkdir((f + ".v1").c_str(), 0755), 0);
    std::string dump = rt_sql(f, ".dump");
    std::string before = sha(f);
    int status = -1;
    std::string out = rt_run_cmd("cd " + rt_quote(t.dir) + " && QCSTATION_RECORDS=" + rt_quote(f) +
                                     " " QCSTATION_BIN " 0 1 0 1 1 0 0 0 0 1 2>&1 </dev/null",
                                 &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("cannot keep a copy as " + f + ".v1 before migrating it"), std::string::npos) << out;
    EXPECT_NE(out.find("the store is left as it was"), std::string::npos) << out;
    EXPECT_EQ(sha(f), before);
    EXPECT_EQ(rt_sql(f, ".dump"), dump);
    EXPECT_EQ(rt_sql(f, "PRAGMA user_version"), "1\n");
}

// qcreport's and qcship's reader takes a schema-1 store as it is: no migration, no write.
TEST(RecordSchema2, BothSchemasAreReadWithoutMigrating) {
    RecTmp t;
    std::string f = fixture_copy(t);
    std::string before = sha(f);
    RecError err;
    RecReader *r = rec_read_open(f.c_str(), &err);
    ASSERT_NE(r, nullptr) << err.text;
    EXPECT_EQ(rec_read_schema(r), 1);
    std::vector<RecPass> v1;
    auto keep = [](const RecPass &p, void *ctx) {
        static_cast<std::vector<RecPass> *>(ctx)->push_back(p);
        return true;
    };
    RecQuery q;
    q.training = true;
    ASSERT_TRUE(rec_read_passes(r, q, keep, &v1, &err)) << err.text;
    rec_read_close(r);
    EXPECT_EQ(sha(f), before);
    ASSERT_EQ(v1.size(), 14u);
    EXPECT_FALSE(v1[0].board_id);
    EXPECT_FALSE(v1[0].clock_stepped) << "unknown";
    std::vector<RecPass> v2 = rt_read_all(f);  // after the station migrated it
    ASSERT_TRUE(rec_open(f.c_str(), &err)) << err.text;
    rec_close();
    v2 = rt_read_all(f);
    ASSERT_EQ(v2.size(), v1.size());
    for (size_t i = 0; i < v1.size(); i++) {
        const RecPass &a = v1[i], &b = v2[i];
        EXPECT_EQ(a.record_id, b.record_id);
        EXPECT_EQ(a.rework, b.rework) << i;
        EXPECT_EQ(a.first_banner, b.first_banner) << i;
        EXPECT_EQ(a.model, b.model);
        EXPECT_EQ(a.steps.size(), b.steps.size());
        EXPECT_EQ(a.events.size(), b.events.size());
        EXPECT_TRUE(b.board_id);
    }
}

// One case of the board rule: the passes before, then the address the new pass finds.
struct BoardCase {
    const char *name;
    std::vector<RtPass> before;
    const char *carried;
    int64_t board;  // the board of the last pass
    bool ambiguous;
};

void PrintTo(const BoardCase &c, std::ostream *os) { *os << c.name; }

class RecordBoard : public testing::TestWithParam<BoardCase> {};

TEST_P(RecordBoard, APassContinuesTheBoardThatAnEarlierPassLeftItsAddressOn) {
    RecTmp t;
    std::string f = t.file("b.db");
    RecError err;
    rec_test_clock(rt_clock);
    ASSERT_TRUE(rec_open(f.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(), &err)) << err.text;
    for (const RtPass &p : GetParam().before) ASSERT_NO_FATAL_FAILURE(rt_pass(p));
    RtPass last;
    last.carried = GetParam().carried;
    ASSERT_NO_FATAL_FAILURE(rt_pass(last));
    rec_close();
    std::vector<RecPass> all = rt_read_all(f);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().board_id, GetParam().board);
    EXPECT_EQ(all.back().board_ambiguous, GetParam().ambiguous);
    // The migration's rule is the station's: the same boards computed afresh.
    std::string stored = rt_sql(f, "SELECT group_concat(board_id || board_ambiguous) FROM passes");
    ASSERT_TRUE(rec_open(f.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_test_boards_again(&err)) << err.text;
    rec_close();
    EXPECT_EQ(rt_sql(f, "SELECT group_concat(board_id || board_ambiguous) FROM passes"), stored);
}

RtPass nothing_written(const char *carried) {
    RtPass p;
    p.carried = carried;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Rule, RecordBoard,
    testing::Values(
        BoardCase{"blank_ff", {rt_given("FFFFFFFFFFFF", "02A000000001")}, "FFFFFFFFFFFF", 2, false},
        BoardCase{"blank_zero", {rt_given("000000000000", "02A000000001")}, "000000000000", 2, false},
        BoardCase{"unknown_address", {rt_given("00FF00000001", "02A000000001")}, "00FF00000009", 2, false},
        BoardCase{"confirmed_write", {rt_given("00FF00000001", "02A000000001")}, "02A000000001", 1, false},
        BoardCase{"after_a_confirmed_write_the_old_address_is_another_board",
                  {rt_given("00FF00000001", "02A000000001")},
                  "00FF00000001",
                  2,
                  false},
        BoardCase{"write_not_confirmed_took", {rt_given("00FF00000001", "02A000000001", -2)}, "02A000000001", 1, false},
        BoardCase{"write_not_confirmed_did_not_take",
                  {rt_given("00FF00000001", "02A000000001", -3)},
                  "00FF00000001",
                  1,
                  false},
        BoardCase{
            "nothing_sent_is_never_given", {rt_given("00FF00000001", "02A000000001", -1)}, "02A000000001", 2, false},
        BoardCase{
            "nothing_written_the_board_keeps_its_address", {nothing_written("00FF00000001")}, "00FF00000001", 1, false},
        BoardCase{"through_two_addresses",
                  {rt_given("00FF00000001", "02A000000001"), rt_given("02A000000001", "02A000000002")},
                  "02A000000002",
                  1,
                  false},
        BoardCase{"one_address_given_to_two_boards_the_latest",
                  {rt_given("00FF00000001", "02A000000001"), rt_given("00FF00000002", "02A000000001")},
                  "02A000000001",
                  2,
                  true}),
    [](const auto &info) { return std::string(info.param.name); });

// A step of the wall clock within a run is told from the monotonic time the pass keeps.
TEST(RecordSchema2, AWallClockStepWithinARunIsFlaggedOnThePassItFallsIn) {
    RecTmp t;
    std::string f = t.file("c.db");
    RecError err;
    rec_test_clock(rt_clock);
    ASSERT_TRUE(rec_open(f.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(), &err)) << err.text;
    ASSERT_NO_FATAL_FAILURE(rt_pass(rt_given("00FF00000001", "02A000000001")));
    rec_test_wall_step(-3'600'000);  // an hour back, between two passes
    ASSERT_NO_FATAL_FAILURE(rt_pass(rt_given("00FF00000002", "02A000000002")));
    ASSERT_NO_FATAL_FAILURE(rt_pass(rt_given("00FF00000003", "02A000000003")));
    rec_close();
    EXPECT_EQ(rt_sql(f,
                     "SELECT clock, clock_step_ms > -3600100 AND clock_step_ms < -3599900, run_mono_ms >= 0 "
                     "FROM pass_view ORDER BY run_id, seq"),
              "steady|0|1\nstepped|1|1\nsteady|0|1\n");
    std::vector<RecPass> all = rt_read_all(f);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_LT(all[1].started_utc_ms, all[0].started_utc_ms) << "the wall clock as it was";
    EXPECT_GT(*all[1].run_mono_ms, *all[0].run_mono_ms) << "the order as it happened";
}

}  // namespace
