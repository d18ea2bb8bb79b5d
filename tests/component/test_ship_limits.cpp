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

}  // namespace
