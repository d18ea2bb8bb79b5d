// Each station's rows are its own, by the database's rule: as one station's role, every
// write of another station's rows is refused by the server; one shipper per station (the
// second waits for the lock, then gives up with status 3); a copied store is refused until
// it is re-bound; enrollment and the messages of the connection.
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/ship_reader.h"
#include "tests/component/test_ship_rig.h"
#include "tests/support/testenv.h"

namespace {

std::string station_of(const std::string &store) {
    RecError err;
    RecShipReader *r = rec_ship_open(store.c_str(), &err);
    EXPECT_NE(r, nullptr) << err.text;
    std::string id = r ? rec_ship_station_id(r) : "";
    rec_ship_close(r);
    return id;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// A program's standard output and error, and its exit status.
std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = p ? pclose(p) : -1;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

struct ShipSecurity : ShipRig {
    std::string a, b, ida, idb;
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ShipRig::SetUp());
        a = file("a.db");
        b = file("b.db");
        SrRun ra, rb;
        ra.units = 8;
        rb.units = 8;
        rb.given = ra.given + 4;  // addresses of A given again on B: conflicts of B
        rb.carried = ra.carried + 100;
        ASSERT_NO_FATAL_FAILURE(sr_add_run(a, ra));
        ASSERT_NO_FATAL_FAILURE(sr_add_run(b, rb));
        ida = station_of(a);
        idb = station_of(b);
        std::string log;
        ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", a}, &log), 0) << log;
        ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", b}, &log), 0) << log;
        ASSERT_NE(sql("SELECT count(*) FROM qc.ledger_conflicts"), "0");
    }
    // Everything the database holds of a station, as its owner sees it.
    std::string all_of(const std::string &id) {
        std::string out;
        for (const char *t : {"stations", "runs", "passes", "pass_rows", "pass_events", "steps", "ledger",
                              "ledger_conflicts", "heartbeats", "ship_progress"})
            out += sql(std::string("SELECT md5(coalesce(string_agg(t::text, ',' ORDER BY t::text), '')) FROM qc.") + t +
                       " t WHERE qc.station_hex(station_id) = '" + id + "'") +
                   "\n";
        return out + sql("SELECT count(*) FROM qc.ledger WHERE qc.station_hex(station_id) <> '" + id + "'");
    }
};

// Statements as station A's role; {A} and {B} are the station ids, {BR} a record of B.
// Each copies a row A may read and changes what makes it another's, so the statements
// hold whatever columns a table has.
struct Attack {
    const char *what;
    const char *sql;
};
const Attack attacks[] = {
    {"a station row as B",
     "INSERT INTO qc.stations SELECT (jsonb_populate_record(NULL::qc.stations, to_jsonb(t) || "
     "'{\"station_id\": \"{B}\"}')).* FROM qc.stations t"},
    {"a run as B",
     "INSERT INTO qc.runs SELECT (jsonb_populate_record(NULL::qc.runs, to_jsonb(t) || "
     "'{\"station_id\": \"{B}\", \"run_id\": 77}')).* FROM qc.runs t"},
    {"a failing pass as B",
     "INSERT INTO qc.passes SELECT (jsonb_populate_record(NULL::qc.passes, to_jsonb(t) || "
     "jsonb_build_object('station_id', '{B}', 'record_id', md5(t.record_id::text), "
     "'outcome', 'fail'))).* FROM qc.passes t"},
    {"table rows as B",
     "INSERT INTO qc.pass_rows SELECT (jsonb_populate_record(NULL::qc.pass_rows, to_jsonb(t) || "
     "'{\"station_id\": \"{B}\", \"record_id\": \"{BR}\", \"row_no\": 90}')).* FROM qc.pass_rows t"},
    {"events as B",
     "INSERT INTO qc.pass_events SELECT (jsonb_populate_record(NULL::qc.pass_events, to_jsonb(t) || "
     "'{\"station_id\": \"{B}\", \"record_id\": \"{BR}\", \"event_no\": 90}')).* FROM qc.pass_events t"},
    {"a journal step as B",
     "INSERT INTO qc.steps SELECT (jsonb_populate_record(NULL::qc.steps, to_jsonb(t) || "
     "'{\"station_id\": \"{B}\", \"record_id\": \"{BR}\", \"step_no\": 90}')).* FROM qc.steps t"},
    {"a ledger entry as B",
     "INSERT INTO qc.ledger SELECT (jsonb_populate_record(NULL::qc.ledger, to_jsonb(t) || "
     "jsonb_build_object('station_id', '{B}', 'address', s.address))).* FROM qc.ledger t, "
     "qc.steps s WHERE s.kind = 'firmware' LIMIT 1"},
    {"a ledger entry through A's own firmware step",
     "INSERT INTO qc.ledger SELECT (jsonb_populate_record(NULL::qc.ledger, to_jsonb(t) || "
     "jsonb_build_object('address', s.address, 'record_id', s.record_id, 'step_no', s.step_no))).* "
     "FROM qc.ledger t JOIN qc.steps s ON s.station_id = t.station_id AND s.kind = 'firmware' LIMIT 1"},
    {"a forged conflict naming B's record as holder",
     "INSERT INTO qc.ledger_conflicts SELECT (jsonb_populate_record(NULL::qc.ledger_conflicts, to_jsonb(t) || "
     "jsonb_build_object('holder_station_id', '{B}', 'holder_record_id', '{BR}', 'found_utc_ms', 0))).* "
     "FROM qc.ledger t"},
    {"a heartbeat as B",
     "INSERT INTO qc.heartbeats OVERRIDING SYSTEM VALUE SELECT (jsonb_populate_record(NULL::qc.heartbeats, to_jsonb(t) "
     "|| '{\"station_id\": \"{B}\", \"backlog\": 0}')).* FROM qc.heartbeats t"},
    {"a shipping position as B",
     "INSERT INTO qc.ship_progress SELECT (jsonb_populate_record(NULL::qc.ship_progress, "
     "to_jsonb(t) || '{\"station_id\": \"{B}\"}')).* FROM qc.ship_progress t"},
    {"B's run ended otherwise", "UPDATE qc.runs SET exit_status = 99 WHERE qc.station_hex(station_id) = '{B}'"},
    {"B's position moved", "UPDATE qc.ship_progress SET pass_pos = 0 WHERE qc.station_hex(station_id) = '{B}'"},
    {"A's run moved to B", "UPDATE qc.runs SET station_id = ( SELECT station_id FROM qc.stations LIMIT 1)"},
    {"B's pass rewritten", "UPDATE qc.passes SET outcome = 'fail' WHERE qc.station_hex(station_id) = '{B}'"},
    {"the ledger handed to A", "UPDATE qc.ledger SET station_id = (SELECT station_id FROM qc.stations LIMIT 1)"},
    {"B's passes deleted", "DELETE FROM qc.passes WHERE qc.station_hex(station_id) = '{B}'"},
    {"B's heartbeats deleted", "DELETE FROM qc.heartbeats"},
    {"B's conflicts deleted", "DELETE FROM qc.ledger_conflicts"},
    {"the ledger truncated", "TRUNCATE qc.ledger CASCADE"},
    {"the bindings rewritten", "UPDATE qc.station_roles SET station_id = '{B}'"},
};

TEST_F(ShipSecurity, AsOneStationsRoleEveryWriteOfAnothersRowsIsRefusedAndShippingStillWorks) {
    std::string before = all_of(idb);
    std::string role = "st_" + ida;
    setenv("PGPASSFILE", pg_passfile(*pg).c_str(), 1);
    PGconn *c = PQconnectdb(pg_tcp(*pg, db, role).c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    std::string br = sql("SELECT record_id FROM qc.passes WHERE qc.station_hex(station_id) = '" + idb + "' LIMIT 1");
    // The reading side: only A's own records, the ledger whole (its conflicts need it).
    PGresult *r = PQexec(c, "SELECT count(*) FROM qc.passes WHERE qc.station_hex(station_id) <> qc.my_station()");
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "0");
    PQclear(r);
    r = PQexec(c, "SELECT count(DISTINCT station_id) FROM qc.ledger_writes");
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "1") << "the view shows the reader's rights";
    PQclear(r);
    for (const Attack &t : attacks) {
        std::string q = replace_all(replace_all(replace_all(t.sql, "{A}", ida), "{BR}", br), "{B}", idb);
        r = PQexec(c, q.c_str());
        ExecStatusType st = PQresultStatus(r);
        std::string msg = PQresultErrorMessage(r), rows = PQcmdTuples(r);
        PQclear(r);
        if (st == PGRES_COMMAND_OK) {
            EXPECT_EQ(rows, "0") << t.what << ": " << q;
        } else {
            EXPECT_TRUE(msg.find("row-level security") != std::string::npos ||
                        msg.find("permission denied") != std::string::npos)
                << t.what << ": " << msg;
        }
    }
    PQfinish(c);
    EXPECT_EQ(all_of(idb), before);
    // A's shipping is untouched: a second run arrives whole.
    SrRun more;
    more.units = 3;
    more.given = 0x02A000200000;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, more));
    std::string log;
    ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", a}, &log), 0) << log;
    EXPECT_EQ(sr_digest(sr_central(report_conn(), ida)), sr_digest(sr_local(a)));
}

TEST_F(ShipSecurity, TheSharedRoleAndARoleOfAnotherStationAreRefused) {
    // The group role itself is bound to no station (quoted, the rig leaves the string be).
    std::string log;
    EXPECT_EQ(sr_qcship(*pg, replace_all(ship_conn(), "user=qcship", "user='qcship'"), {"--once", "--store", a}, &log),
              3);
    EXPECT_NE(log.find("the role qcship is bound to no station"), std::string::npos) << log;
    // B's role shipping A's store.
    EXPECT_EQ(sr_qcship(*pg, pg_tcp(*pg, db, "st_" + idb), {"--once", "--store", a}, &log), 3);
    EXPECT_NE(log.find("bound to station " + idb + ", not to this store's station " + ida), std::string::npos) << log;
}

TEST_F(ShipSecurity, EnrollmentByIdMakesTheRoleWithoutAPasswordAndPrintsItsSettings) {
    int st = 0;
    std::string out = run(std::string(QCSHIP_BIN) + " --store " + a + " --station-id", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, ida + "\n");
    std::string c = file("c.db");
    SrRun r;
    r.units = 2;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(c, r));
    std::string idc = station_of(c), log;
    // Roles are the cluster's: a name of its own for each time the test runs in the process.
    static int runs = 0;
    std::string role = "line_c_" + std::to_string(getpid()) + "_" + std::to_string(++runs);
    std::string env = "PGPASSFILE=" + pg_passfile(*pg) + " QCSHIP_DATABASE='" + owner_conn() + "' ";
    log = run(env + QCSHIP_BIN + " --enroll " + role + " --station-id " + idc, &st);
    ASSERT_EQ(st, 0) << log;
    EXPECT_NE(log.find("created the login role " + role + " (no password)"), std::string::npos) << log;
    EXPECT_NE(log.find("QCSHIP_DATABASE=\"dbname=" + db + " host=127.0.0.1 port=" + std::to_string(pg->port) +
                       " sslmode=disable user=" + role + "\""),
              std::string::npos)
        << log;
    EXPECT_EQ(pg_value(*pg, "postgres",
                       "SELECT rolcanlogin::text || (rolpassword IS NULL)::text || pg_has_role(oid, 'qcship', "
                       "'MEMBER')::text FROM pg_authid WHERE rolname = '" +
                           role + "'"),
              "truetruetrue");
    // Again: nothing new. Another station for the role, or the station for another role: refused.
    ASSERT_EQ(sr_qcship(*pg, owner_conn(), {"--enroll", role, "--station-id", idc}, &log), 0) << log;
    EXPECT_NE(log.find("was bound to station " + idc + " already"), std::string::npos) << log;
    EXPECT_EQ(sr_qcship(*pg, owner_conn(), {"--enroll", role, "--station-id", ida}, &log), 1) << log;
    EXPECT_NE(log.find("the role " + role + " is bound to station " + idc), std::string::npos) << log;
    EXPECT_EQ(sr_qcship(*pg, owner_conn(), {"--enroll", role + "_2", "--station-id", idc}, &log), 1) << log;
    EXPECT_NE(log.find("station " + idc + " is bound to the role " + role), std::string::npos) << log;
    // The shipping role cannot enroll anything, nor can it with a hostile name.
    EXPECT_EQ(sr_qcship(*pg, pg_tcp(*pg, db, "st_" + ida), {"--enroll", "x", "--station-id", idc}, &log), 1);
    EXPECT_NE(log.find("permission denied"), std::string::npos) << log;
    EXPECT_EQ(sr_qcship(*pg, owner_conn(), {"--enroll", "a\"; DROP SCHEMA qc; --", "--station-id", idc}, &log), 1);
    EXPECT_NE(log.find("is not one of lower-case letters"), std::string::npos) << log;
    EXPECT_EQ(sql("SELECT count(*) FROM qc.passes"), "16");
}

// The second shipper of a station finds the lock, says who holds it, waits as long as the
// server takes to drop a dead session's lock, and then ends with status 3; once the first
// has gone, a waiting one takes over.
TEST_F(ShipSecurity, TwoShippersOfOneStoreTheSecondWaitsThenIsRefused) {
    // Short server keepalives, so the wait is short: 1 + 1 x (1 + 1) s, and a second more.
    std::string quick = ship_conn() +
                        " options='-c tcp_keepalives_idle=1 -c tcp_keepalives_interval=1 -c "
                        "tcp_keepalives_count=1'";
    std::string first_log = file("first.log");
    int first = sr_qcship_start(*pg, quick, {"--store", a, "--interval", "0.05"}, first_log);
    ASSERT_TRUE(sr_until(30, [&] { return test_read_file(first_log).find("connected to") != std::string::npos; }))
        << test_read_file(first_log);
    std::string log;
    EXPECT_EQ(sr_qcship(*pg, quick, {"--once", "--store", a}, &log), 3) << log;
    EXPECT_NE(log.find("station " + ida + " is being shipped by another qcship (server process "), std::string::npos)
        << log;
    EXPECT_NE(log.find("of a connection from 127.0.0.1 made at "), std::string::npos) << log;
    EXPECT_NE(log.find("waiting up to 4 s"), std::string::npos) << log;
    EXPECT_NE(log.find("two shippers for one station"), std::string::npos) << log;
    EXPECT_EQ(sr_count_lines(log, "is being shipped by another"), 2) << "one line waiting, one giving up";
    // A second one that waits takes over when the first is gone.
    std::string second_log = file("second.log");
    // Its wait is long enough (10 + 1 x 2 + 1 s) that the first's end surely falls in it.
    std::string patient = replace_all(quick, "tcp_keepalives_idle=1 ", "tcp_keepalives_idle=10 ");
    int second = sr_qcship_start(*pg, patient, {"--store", a, "--interval", "0.05"}, second_log);
    ASSERT_TRUE(sr_until(30, [&] { return test_read_file(second_log).find("waiting up to") != std::string::npos; }));
    kill(first, SIGKILL);
    EXPECT_EQ(sr_wait(first, 10), 128 + SIGKILL);
    ASSERT_TRUE(sr_until(30, [&] { return test_read_file(second_log).find("connected to") != std::string::npos; }))
        << test_read_file(second_log);
    SrRun more;
    more.units = 2;
    more.given = 0x02A000300000;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, more));
    ASSERT_TRUE(sr_until(30, [&] { return sr_central(report_conn(), ida).size() == sr_local(a).size(); }));
    kill(second, SIGTERM);
    EXPECT_EQ(sr_wait(second, 30), 0) << test_read_file(second_log);
}

TEST_F(ShipSecurity, ACopiedStoreIsRefusedUntilItIsReBound) {
    std::string before = all_of(ida);
    std::string copy = file("copy.db");
    std::filesystem::copy_file(a, copy);
    SrRun more;
    more.units = 2;
    more.given = 0x02A000400000;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(copy, more));
    std::string log;
    EXPECT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", copy}, &log), 3) << log;
    std::string real_a = std::filesystem::canonical(a), real_copy = std::filesystem::canonical(copy);
    EXPECT_NE(log.find("station " + ida + " is bound to the store " + real_a + " (inode"), std::string::npos) << log;
    EXPECT_NE(log.find("this is the store " + real_copy + " (inode"), std::string::npos) << log;
    EXPECT_NE(log.find("qcship --enroll --move st_" + ida), std::string::npos) << log;
    EXPECT_EQ(all_of(ida), before) << "nothing of the copy is merged";
    // Enrolling again without --move keeps the binding; with it, the copy ships.
    EXPECT_EQ(sr_qcship(*pg, owner_conn(), {"--enroll", "st_" + ida, "--store", copy}, &log), 1) << log;
    EXPECT_NE(log.find("after a move or restore: qcship --enroll --move"), std::string::npos) << log;
    ASSERT_EQ(sr_qcship(*pg, owner_conn(), {"--enroll", "--move", "st_" + ida, "--store", copy}, &log), 0) << log;
    EXPECT_NE(log.find("re-bound"), std::string::npos) << log;
    EXPECT_NE(log.find("re-bound st_" + ida + " to station " + ida + " and the store " + real_copy), std::string::npos)
        << log;
    ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", copy}, &log), 0) << log;
    EXPECT_EQ(sr_digest(sr_central(report_conn(), ida)), sr_digest(sr_local(copy)));
    // And now the original is the stranger.
    EXPECT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", a}, &log), 3) << log;
}

TEST_F(ShipSecurity, TheDatabaseRefusesConnectionsOfOtherRolesAndTheirTemporaryTables) {
    std::string out, err;
    ASSERT_TRUE(pg_sql(*pg, "postgres", "DROP ROLE IF EXISTS qc_stranger; CREATE ROLE qc_stranger LOGIN", &out, &err))
        << err;
    EXPECT_EQ(pg_value(*pg, db,
                       "SELECT has_database_privilege('qc_stranger', current_database(), 'CONNECT')::text || "
                       "has_database_privilege('qc_stranger', current_database(), 'TEMP')::text || "
                       "has_database_privilege('st_" +
                           ida + "', current_database(), 'CONNECT')::text"),
              "falsefalsetrue");
    EXPECT_TRUE(pg_sql(*pg, "postgres", "DROP ROLE qc_stranger", &out, &err)) << err;
}

// The server's notices reach the log as the program's own lines.
TEST_F(ShipSecurity, NoticesOfTheServerCarryTheProgramsName) {
    std::string out, err, log;
    ASSERT_TRUE(pg_sql(*pg, db,
                       "CREATE FUNCTION qc.shout() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$ BEGIN RAISE WARNING 'the disk is nearly full'; RETURN NEW; END $$; "
                       "CREATE TRIGGER shout AFTER INSERT ON qc.heartbeats FOR EACH ROW EXECUTE FUNCTION qc.shout()",
                       &out, &err))
        << err;
    SrRun more;
    more.units = 1;
    more.given = 0x02A000500000;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, more));
    ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", a}, &log), 0) << log;
    EXPECT_NE(log.find("\nqcship: WARNING:  the disk is nearly full\n"), std::string::npos) << log;
    // A second --init: whatever the server says, every line is qcship's.
    ASSERT_EQ(sr_qcship(*pg, owner_conn(), {"--init"}, &log), 0) << log;
    for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1)
        EXPECT_EQ(log.compare(at, 8, "qcship: "), 0) << log;
}

// qcreport's messages: the connection string is its own, an unknown station is an error.
TEST_F(ShipSecurity, QcreportNamesItsOwnConnectionStringAndRefusesAnUnknownStation) {
    int st = 0;
    std::string env = "PGPASSFILE=" + pg_passfile(*pg) + " ";
    std::string out = run(env + QCREPORT_BIN + " --central '" + report_conn() + " password=x' summary", &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(out.find("the connection string of --central carries a password"), std::string::npos) << out;
    EXPECT_EQ(out.find("QCSHIP_DATABASE"), std::string::npos) << out;
    std::string unknown(32, 'e');
    out = run(env + QCREPORT_BIN + " --central '" + report_conn() + "' --station " + unknown + " summary", &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(out.find("no station " + unknown + " in the database"), std::string::npos) << out;
    out = run(env + QCREPORT_BIN + " --central '" + report_conn() + "' --station " + ida + " summary", &st);
    EXPECT_EQ(st, 0) << out;
    // Enrolled and not yet shipped: a station with nothing, no error.
    std::string fresh(32, 'c'), log;
    ASSERT_EQ(sr_qcship(*pg, owner_conn(), {"--enroll", "st_" + fresh, "--station-id", fresh}, &log), 0) << log;
    out = run(env + QCREPORT_BIN + " --central '" + report_conn() + "' --station " + fresh + " summary", &st);
    EXPECT_EQ(st, 0) << out;
}

// The owner's --init over the server's own Unix-domain socket, sslmode left to libpq's
// default: such a socket never carries TLS, and that is no reason to refuse it (prefer's
// first try asks for require, which once made the check refuse every local connection).
TEST_F(ShipSecurity, TheOwnersInitOverTheLocalSocketNeedsNoTls) {
    std::string local = "host=" + pg->dir + " port=" + std::to_string(pg->port) + " user=postgres dbname=" + db;
    std::string log;
    EXPECT_EQ(sr_qcship(*pg, local, {"--init"}, &log), 0) << log;
    EXPECT_EQ(log.find("asks for TLS"), std::string::npos) << log;
}

// With sslmode prefer (libpq's default), a wrong password is offered once: the server
// logs one failure, not two, whether it has TLS or not.
TEST_F(ShipSecurity, AWrongPasswordUnderSslmodePreferIsOneAttempt) {
    std::string wrong = file("wrong.pgpass");
    ASSERT_TRUE(test_write_file(wrong, "127.0.0.1:*:*:*:wrong\n"));
    chmod(wrong.c_str(), 0600);
    PgCluster other = *pg;
    other.dir = dir;
    std::filesystem::rename(wrong, pg_passfile(other));
    std::string server_log = pg->dir + "/server.log";
    std::string conn =
        replace_all(replace_all(ship_conn(), "sslmode=disable", "sslmode=prefer"), "user=qcship", "user=qc_nobody");
    auto failures = [&] {
        return sr_count_lines(test_read_file(server_log), "password authentication failed for user \"qc_nobody\"");
    };
    std::string key = pg->dir + "/data/server.key", crt = pg->dir + "/data/server.crt";
    int st = 0;
    std::string out = run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                              " -out " + crt + " && chown postgres " + key + " " + crt + " && chmod 600 " + key,
                          &st);
    ASSERT_EQ(st, 0) << out;
    for (const char *ssl : {"off", "on"}) {
        ASSERT_EQ(sql(std::string("ALTER SYSTEM SET ssl = ") + ssl), "");
        ASSERT_EQ(sql("SELECT pg_reload_conf()"), "t");
        ASSERT_TRUE(sr_until(10, [&] { return sql("SHOW ssl") == ssl; }));
        int before = failures();
        std::string log;
        EXPECT_EQ(sr_qcship(other, conn, {"--once", "--store", a}, &log), 1) << log;
        EXPECT_NE(log.find("password authentication failed"), std::string::npos) << log;
        EXPECT_EQ(sr_count_lines(log, "password authentication failed"), 1) << log;
        ASSERT_TRUE(sr_until(5, [&] { return failures() > before; })) << ssl;
        usleep(300000);  // a second attempt would follow at once
        EXPECT_EQ(failures(), before + 1) << "ssl " << ssl;
    }
    // Where pg_hba.conf takes a role without TLS alone, prefer still connects, without it.
    std::string hba = pg->dir + "/data/pg_hba.conf", hba_was = test_read_file(hba);
    ASSERT_TRUE(test_write_file(hba, "hostssl all st_" + ida + " 127.0.0.1/32 reject\n" + hba_was));
    ASSERT_EQ(sql("SELECT pg_reload_conf()"), "t");
    std::string plain = replace_all(pg_tcp(*pg, db, "st_" + ida), "sslmode=disable", "sslmode=prefer");
    std::string l;
    bool plain_ok = sr_until(10, [&] {
        return sr_qcship(*pg, plain, {"--once", "--store", a}, &l) == 0 && l.find("without TLS") != std::string::npos;
    });
    ASSERT_TRUE(test_write_file(hba, hba_was));
    ASSERT_EQ(sql("SELECT pg_reload_conf()"), "t");
    EXPECT_TRUE(plain_ok) << l;
    ASSERT_EQ(sql("ALTER SYSTEM RESET ssl"), "");
    ASSERT_EQ(sql("SELECT pg_reload_conf()"), "t");
    ASSERT_TRUE(sr_until(10, [&] { return sql("SHOW ssl") == "off"; }));
}

}  // namespace
