// qcship against the database's limits: a statement_timeout on the shipping role (the
// batch halves and grows back, a record that never fits is retried with the reason in
// stations), two stations entering one set of addresses in opposite orders at once, and
// a version-1 database made by the program before schema 2 migrated with every row kept.
#include <unistd.h>

#include "records/reader.h"
#include "tests/component/test_ship_rig.h"
#include "tests/support/testenv.h"
#include "tests/unit/test_records_support.h"

namespace {

// A server that takes `ms` for every table row and journal step it stores, as a loaded
// one does: the cost of a statement grows with the batch.
std::string slow_server(double ms) {
    char sql[768];
    snprintf(sql, sizeof sql,
             "CREATE FUNCTION public.slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
             "pg_sleep(%g); RETURN NEW; END $$; "
             "CREATE TRIGGER slow BEFORE INSERT ON qc.pass_rows FOR EACH ROW EXECUTE FUNCTION public.slow(); "
             "CREATE TRIGGER slow BEFORE INSERT ON qc.steps FOR EACH ROW EXECUTE FUNCTION public.slow()",
             ms / 1000);
    return sql;
}

// Sets the statement_timeout of the store's station role in this database (enrolling it).
std::string limit_role(ShipRig *t, const std::string &store, const std::string &timeout) {
    std::string conn = sr_station_conn(*t->pg, t->ship_conn(), {"--store", store});
    size_t at = conn.find(" user=") + 6;
    std::string role = conn.substr(at, conn.find(' ', at) - at);
    EXPECT_EQ(t->sql("ALTER ROLE " + role + " IN DATABASE " + t->db + " SET statement_timeout = '" + timeout + "'"),
              "");
    return role;
}

struct TimeoutCase {
    const char *timeout;
    int batch;
    double row_ms;  // what a stored row costs
    int units;
};

void PrintTo(const TimeoutCase &c, std::ostream *os) { *os << c.timeout << ", --batch " << c.batch; }

struct ShipTimeout : ShipRig, ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ShipTimeout, EverythingArrivesWhenTheRolesStatementTimeoutCutsBigBatches) {
    const TimeoutCase &c = GetParam();
    std::string a = file("s.db"), log;
    SrRun r;
    r.units = c.units;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, r));
    ASSERT_EQ(sql(slow_server(c.row_ms)), "");
    limit_role(this, a, c.timeout);
    ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", a, "--batch", std::to_string(c.batch)}, &log, 90), 0)
        << log;
    EXPECT_EQ(sql("SELECT count(*) FROM qc.passes"), std::to_string(c.units));
    EXPECT_EQ(sr_digest(sr_central(report_conn())), sr_digest(sr_local(a)));
    EXPECT_NE(log.find("the batch halved"), std::string::npos) << log;
    // Every batch that went through left its heartbeat, and the last says nothing is left.
    EXPECT_EQ(sql("SELECT backlog FROM qc.heartbeats ORDER BY heartbeat_id DESC LIMIT 1"), "0");
    EXPECT_NE(sql("SELECT last_error FROM qc.stations").find("statement timeout"), std::string::npos);
    EXPECT_EQ(sql("SELECT last_error_at > now() - interval '5 minutes' FROM qc.stations"), "t");
}

// 30 ms: all 120 units need some 300 ms of rows; 1 s with --batch 10000: 800 need 2.5 s.
INSTANTIATE_TEST_SUITE_P(Ship, ShipTimeout,
                         ::testing::Values(TimeoutCase{"30ms", 500, 0.5, 120}, TimeoutCase{"1s", 10000, 0.5, 800}),
                         [](const auto &info) {
                             return std::string(info.param.batch == 500 ? "Ms30" : "S1Batch10000");
                         });

TEST_F(ShipRig, ARecordThatNeverFitsIsRetriedWithItsReasonInStationsAndHeartbeatsGoOn) {
    std::string a = file("s.db"), path = file("qcship.log");
    SrRun r;
    r.units = 3;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, r));
    // One record's rows and steps take 150 ms, the role's statements may take 30.
    ASSERT_EQ(sql(slow_server(30)), "");
    std::string role = limit_role(this, a, "30ms");
    int pid = sr_qcship_start(*pg, ship_conn(), {"--store", a, "--heartbeat", "0.2", "--retry-max", "0.5"}, path);
    ASSERT_TRUE(sr_until(30, [&] { return atoi(sql("SELECT count(*) FROM qc.heartbeats").c_str()) >= 3; }))
        << test_read_file(path);
    EXPECT_EQ(sql("SELECT count(*) FROM qc.passes"), "0");
    EXPECT_NE(sql("SELECT last_error FROM qc.stations").find("statement timeout"), std::string::npos);
    std::string log = test_read_file(path);
    EXPECT_NE(log.find("the batch halved to 1 records"), std::string::npos) << log;
    // The same reason is logged once while it lasts, not once a try.
    EXPECT_EQ(sr_count_lines(log, "statement timeout") - sr_count_lines(log, "the batch halved"), 1) << log;
    // The database given more time: everything arrives without a restart.
    limit_role(this, a, "10s");
    ASSERT_EQ(sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + role + "'"), "t");
    EXPECT_TRUE(sr_until(30, [&] { return sql("SELECT count(*) FROM qc.passes") == "3"; })) << test_read_file(path);
    kill(pid, SIGTERM);
    EXPECT_EQ(sr_wait(pid, 30), 0);
    EXPECT_EQ(sr_digest(sr_central(report_conn())), sr_digest(sr_local(a)));
}

TEST_F(ShipRig, TwoStationsEnteringOneAddressSetInOppositeOrdersAtOnceNeverDeadlock) {
    // Each ledger row takes a while, so both batches are entering the set at the same time.
    ASSERT_EQ(sql("CREATE FUNCTION public.slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
                  "pg_sleep(0.004); RETURN NEW; END $$; CREATE TRIGGER slow BEFORE INSERT ON qc.ledger "
                  "FOR EACH ROW EXECUTE FUNCTION public.slow()"),
              "");
    for (int round = 0; round < 3; round++) {
        std::string a = file("a" + std::to_string(round) + ".db"), b = file("b" + std::to_string(round) + ".db");
        SrRun up, down;
        up.units = down.units = 60;
        up.given = 0x02A000100000 + (uint64_t)round * 0x1000;
        down.given = up.given + 59;
        down.step = -1;
        down.carried = 0x00FF00200001;
        ASSERT_NO_FATAL_FAILURE(sr_add_run(a, up));
        ASSERT_NO_FATAL_FAILURE(sr_add_run(b, down));
        std::string la = file("a.log"), lb = file("b.log");
        int pa = sr_qcship_start(*pg, ship_conn(), {"--once", "--store", a}, la);
        int pb = sr_qcship_start(*pg, ship_conn(), {"--once", "--store", b}, lb);
        EXPECT_EQ(sr_wait(pa, 60), 0) << test_read_file(la);
        EXPECT_EQ(sr_wait(pb, 60), 0) << test_read_file(lb);
        for (const std::string &l : {la, lb}) EXPECT_EQ(test_read_file(l).find("deadlock"), std::string::npos);
    }
    EXPECT_EQ(sql("SELECT count(*) FROM qc.passes"), "360");
    // Every write of an address is either its holder or a conflict naming the holder.
    EXPECT_EQ(sql("SELECT count(*) FROM qc.ledger_writes w WHERE NOT EXISTS (SELECT 1 FROM qc.ledger l WHERE "
                  "(l.station_id, l.record_id, l.step_no) = (w.station_id, w.record_id, w.step_no)) AND NOT EXISTS "
                  "(SELECT 1 FROM qc.ledger_conflicts c WHERE (c.station_id, c.record_id, c.step_no) = "
                  "(w.station_id, w.record_id, w.step_no))"),
              "0");
    EXPECT_NE(sql("SELECT count(*) FROM qc.ledger_conflicts"), "0");
}

TEST_F(ShipRig, PruneKeepsTheDaysAskedForAndTheLastHeartbeatOfEveryStation) {
    std::string a = file("a.db"), b = file("b.db"), log;
    SrRun r;
    r.units = 2;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, r));
    r.given = 0x02A000200000;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(b, r));
    for (const std::string &s : {a, b}) ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", s}, &log), 0);
    RecError err;
    RecReader *rd = rec_read_open(b.c_str(), &err);
    ASSERT_NE(rd, nullptr) << err.text;
    std::string idb = rec_read_station_id(rd);
    rec_read_close(rd);
    // Station a beat on each of the last 60 days; b's heartbeats are all 40 to 42 days old.
    std::string old =
        "INSERT INTO qc.heartbeats (station_id, at_utc_ms, store_pos, backlog, stored, host, version, "
        "received_at, offset_ms) SELECT station_id, 0, 0, 0, 0, 'h', 'v', now() - d * interval '1 day', "
        "0 FROM qc.stations, generate_series(DAYS) d WHERE (qc.hex_id(station_id) = '" +
        idb + "') = B";
    auto with = [&](const char *days, const char *is_b) {
        std::string q = old;
        q.replace(q.find("DAYS"), 4, days);
        q.replace(q.rfind(" B"), 2, std::string(" ") + is_b);
        return q;
    };
    ASSERT_EQ(sql("DELETE FROM qc.heartbeats WHERE qc.hex_id(station_id) = '" + idb + "'"), "");
    ASSERT_EQ(sql(with("1, 60", "false")), "");
    ASSERT_EQ(sql(with("40, 42", "true")), "");
    std::string fresh = sql("SELECT count(*) FROM qc.heartbeats WHERE received_at > now() - interval '1 hour'");
    std::string before = sql("SELECT count(*) FROM qc.heartbeats");
    // Only the owner prunes.
    EXPECT_EQ(sr_qcship(*pg, ship_conn(), {"--prune"}, &log), 1) << log;
    EXPECT_EQ(sql("SELECT count(*) FROM qc.heartbeats"), before);
    EXPECT_EQ(sr_qcship(*pg, owner_conn(), {"--prune"}, &log), 0) << log;
    EXPECT_NE(log.find("removed 33 heartbeats older than 30 days"), std::string::npos) << log;
    EXPECT_EQ(sql("SELECT count(*) FROM qc.heartbeats WHERE qc.hex_id(station_id) <> '" + idb + "'"),
              std::to_string(29 + atoi(fresh.c_str())));
    EXPECT_EQ(sql("SELECT count(*) || ' ' || bool_and(received_at < now() - interval '39 days') FROM qc.heartbeats "
                  "WHERE qc.hex_id(station_id) = '" +
                  idb + "'"),
              "1 true");
    EXPECT_EQ(sr_qcship(*pg, owner_conn(), {"--prune", "--keep-days", "7"}, &log), 0) << log;
    EXPECT_EQ(sql("SELECT count(*) FROM qc.heartbeats WHERE qc.hex_id(station_id) <> '" + idb + "'"),
              std::to_string(6 + atoi(fresh.c_str())));
    EXPECT_EQ(sr_qcship(*pg, owner_conn(), {"--prune", "--keep-days", "0"}, &log), 2);
}

// ---- what schema 2 shows -------------------------------------------------------------------

TEST_F(ShipRig, ABoardTestedInPhase1OnOneStationAndPhase2OnAnotherIsOneBoard) {
    std::string a = file("phase1.db"), b = file("phase2.db"), log;
    SrRun one, two;
    one.phase = 1;
    one.units = two.units = 3;
    one.given = 0x02A000500000;
    two.carried = one.given;
    two.given = 0x02A000600000;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, one));
    ASSERT_NO_FATAL_FAILURE(sr_add_run(b, two));
    // Phase 2 ships first: the join does not depend on the order things arrive in.
    for (const std::string &s : {b, a}) ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", s}, &log), 0);
    EXPECT_EQ(sql("SELECT count(*) || ' ' || count(DISTINCT board) || ' ' || count(DISTINCT station) FROM "
                  "qc.pass_view"),
              "6 3 2");
    // Each phase-2 pass is on the board of the phase-1 pass that gave the address it found.
    EXPECT_EQ(sql("SELECT count(*) FROM qc.pass_view p2 JOIN qc.pass_view p1 ON p1.phase = 1 AND p1.address_new = "
                  "p2.address_carried AND p1.board = p2.board WHERE p2.phase = 2"),
              "3");
    EXPECT_EQ(sql("SELECT count(*) FROM qc.boards WHERE factory_station_id <> station_id"), "3");
}

TEST_F(ShipRig, DeviceStringsReadAsTextWhateverTheirBytes) {
    const std::pair<const char *, const char *> cases[] = {
        {R"('PS-1000')", "PS-1000"},
        {R"('\xc3a9')", "\xc3\xa9"},           // UTF-8 as itself
        {R"('\x41004200')", R"(A\000B\000)"},  // NUL: the escape form
        {R"('\x41e942')", R"(A\351B)"},        // not UTF-8: the escape form
        {R"('\xc0af')", R"(\300\257)"},        // an overlong form is not UTF-8
        {R"('\xeda080')", R"(\355\240\200)"},  // nor a surrogate
        {R"('\x5ce9')", R"(\\\351)"},          // in the escape form a backslash doubles
        {R"('\x615c62')", R"(a\b)"},           // in UTF-8 it stays one
        {R"('')", ""},
    };
    for (const auto &[bytes, text] : cases) {
        std::string want = text;
        EXPECT_EQ(sql(std::string("SELECT qc.bytes_text(") + bytes + "::bytea)"), want) << bytes;
    }
}

// ---- schema 1 to 2 ------------------------------------------------------------------------

// What of each table is not a record: every column as text, the ids in the store's form
// (id_form: "%s" for text ids, "qc.hex_id(%s)" for uuid), one digest a table.
std::string tables_digest(ShipRig *t, const std::string &database, const char *id_form) {
    auto id = [&](const char *col) {
        char b[96];
        snprintf(b, sizeof b, id_form, col);
        return std::string(b);
    };
    const std::pair<const char *, std::string> tables[] = {
        {"stations", id("station_id") + ", first_shipped_utc_ms"},
        {"runs", id("station_id") + ", run_id, started_utc_ms, ended_utc_ms, exit_status, version, host, pid, node, "
                                    "argv, mac_head, mac_low, mac_high, encode(model_chosen, 'hex'), tester_node"},
        {"passes", id("station_id") + ", " + id("record_id") + ", store_pos, shipped_utc_ms"},
        {"ledger", "address, " + id("station_id") + ", " + id("record_id") +
                       ", step_no, previous_address, label, written_utc_ms, result"},
        {"ledger_conflicts", id("station_id") + ", " + id("record_id") +
                                 ", step_no, address, previous_address, label, written_utc_ms, result, " +
                                 id("holder_station_id") + ", " + id("holder_record_id") + ", found_utc_ms"},
        {"heartbeats",
         id("station_id") + ", at_utc_ms, " + id("last_record_id") + ", store_pos, backlog, stored, host, version"},
        {"ship_progress", id("station_id") + ", pass_pos, " + id("pass_record_id") + ", updated_utc_ms"}};
    std::string all;
    for (const auto &[table, cols] : tables) {
        std::string out, err;
        std::string q =
            "SELECT count(*) || ' ' || md5(coalesce(string_agg(x, '|' ORDER BY x), '')) FROM (SELECT "
            "concat_ws(',', " +
            cols + ") x FROM qc." + table + ") s";
        EXPECT_TRUE(pg_sql(*t->pg, database, q, &out, &err)) << err;
        all += std::string(table) + " " + out;
    }
    return all;
}

// What a schema-1 database cannot hold: the store's schema-2 fields, left as unknown.
std::vector<RecPass> without_schema2(std::vector<RecPass> passes) {
    for (RecPass &p : passes) {
        p.board_id = p.first_banner = std::nullopt;
        p.board_ambiguous = false;
        p.rework = 0;
        p.run_mono_ms = p.clock_step_ms = std::nullopt;
        p.clock_stepped = std::nullopt;
    }
    return passes;
}

TEST_F(ShipRig, AVersion1DatabaseMigratesInPlaceWithEveryRowKept) {
    // tests/fixtures/central_v1.sql: two stores (central_v1_a.db, _b.db) shipped by the
    // qcship of schema 1, with a conflict, an interrupted pass and idle heartbeats.
    std::string a = file("a.db"), b = file("b.db"), err, log;
    ASSERT_TRUE(test_write_file(a, test_read_file(QC_SOURCE_DIR "/tests/fixtures/central_v1_a.db")));
    ASSERT_TRUE(test_write_file(b, test_read_file(QC_SOURCE_DIR "/tests/fixtures/central_v1_b.db")));
    std::string v1 = pg_new_database(pg, &err);
    ASSERT_FALSE(v1.empty()) << err;
    int status = 0;
    std::string out = rt_run_cmd("PGPASSFILE=" + pg_passfile(*pg) + " psql -X -q -v ON_ERROR_STOP=1 " +
                                     rt_quote(pg_tcp(*pg, v1, "qc_owner")) + " -f " +
                                     QC_SOURCE_DIR "/tests/fixtures/central_v1.sql 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << out;
    std::string before = tables_digest(this, v1, "%s");
    EXPECT_NE(before.find("passes 51 "), std::string::npos) << before;
    EXPECT_NE(before.find("ledger_conflicts 1 "), std::string::npos) << before;
    ASSERT_EQ(sr_qcship(*pg, pg_tcp(*pg, v1, "qc_owner"), {"--init"}, &log), 0) << log;
    EXPECT_NE(log.find("central schema at version 2 (found 1)"), std::string::npos) << log;
    ASSERT_TRUE(pg_sql(*pg, v1, test_read_file(QC_SOURCE_DIR "/ship/grants.sql"), &out, &err)) << err;
    EXPECT_EQ(tables_digest(this, v1, "qc.hex_id(%s)"), before);
    std::vector<RecPass> local = sr_local(a), lb = sr_local(b);
    local.insert(local.end(), lb.begin(), lb.end());
    EXPECT_EQ(sr_digest(sr_central(pg_tcp(*pg, v1, "qcreport"))), sr_digest(without_schema2(local)));
    EXPECT_EQ(pg_value(*pg, v1, "SELECT count(*) FROM qc.passes WHERE received_at IS NULL OR board_id IS NOT NULL"),
              "0");
    // Shipping goes on from where schema 1 left it: only the new records travel.
    SrRun more;
    more.units = 5;
    more.given = 0x02A000300000;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, more));
    ASSERT_EQ(sr_qcship(*pg, pg_tcp(*pg, v1, "qcship"), {"--once", "--store", a}, &log), 0) << log;
    EXPECT_NE(log.find("5 records stored, 0 already there"), std::string::npos) << log;
    EXPECT_EQ(pg_value(*pg, v1, "SELECT count(*) FROM qc.passes WHERE board_id IS NOT NULL"), "5");
}

}  // namespace
