// Two stations' stores shipped by the real qcship into one throwaway database: the central
// records are exactly the union of the stores' own (training ones never), a duplicate
// address lands in conflicts, shipping twice stores once, and the central queries give
// the stations, a unit's history and overlapping ranges. Also the roles, the password and
// TLS settings, and the schema's versions.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "records/reader.h"
#include "report/report.h"
#include "tests/component/test_ship_rig.h"
#include "tests/support/testenv.h"
#include "tests/unit/test_records_support.h"

namespace {

// Rig for tests over two line stores and one central database. make_two fills the stores and
// learns their station ids, ship runs qcship on a store, and report_db opens the connection the
// central queries read through. make_two and ship use ASSERT, which leaves only the helper itself,
// so tests wrap each call in ASSERT_NO_FATAL_FAILURE to stop there too.
struct CentralStations : ShipRig {
    std::string a, b;  // the two stores
    std::string ida, idb;
    RecMac dup{};  // the address both stations gave, to two different units

    void make_two() {
        a = file("line1.db");
        b = file("line2.db");
        SrRun day1;
        day1.units = 30;
        day1.interrupt = true;
        ASSERT_NO_FATAL_FAILURE(sr_add_run(a, day1));
        SrRun training;
        training.units = 4;
        training.training = true;
        training.given = 0x02A0000F0000;
        ASSERT_NO_FATAL_FAILURE(sr_add_run(a, training));
        // Line 2 has a range of its own that overlaps line 1's, and its last address is
        // the first one line 1 gave, to a unit of its own.
        SrRun day2;
        day2.units = 20;
        // Addresses count up by one per unit, so starting 19 below makes the 20th and last unit
        // get 02A000100000. Changing units without this offset loses the shared address, or moves
        // it to another unit.
        day2.given = 0x02A000100000 - 19;
        day2.carried = 0x00FF00200001;
        day2.low = "080000";
        day2.high = "1FFFFF";
        ASSERT_NO_FATAL_FAILURE(sr_add_run(b, day2));
        dup = rt_mac("02A000100000");
        RecError err;
        RecReader *r = rec_read_open(a.c_str(), &err);
        ASSERT_NE(r, nullptr) << err.text;
        // The ids are read back from the stores because the tests compare them with what the
        // database reports. This has to come after the runs are added, since the stores are opened
        // here only for reading.
        ida = rec_read_station_id(r);
        rec_read_close(r);
        r = rec_read_open(b.c_str(), &err);
        ASSERT_NE(r, nullptr) << err.text;
        idb = rec_read_station_id(r);
        rec_read_close(r);
    }
    // Ships everything pending and returns when qcship exits. The order of calls matters: the
    // station shipped first holds a shared address, the later one gets the conflict.
    void ship(const std::string &store, const char *expect_in_log = nullptr) {
        std::string log;
        ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", store}, &log), 0) << log;
        if (expect_in_log) {
            EXPECT_NE(log.find(expect_in_log), std::string::npos) << log;
        }
    }
    static ShipFilter station_filter(const std::string &id) {
        ShipFilter f;
        f.station = id;
        return f;
    }
    // The report role's connection, closed with the test.
    ShipDb *report_db() {
        // libpq finds the password through PGPASSFILE, so it is set before connecting. A function
        // that returns a value cannot use ASSERT, so a failed connection comes back as null and
        // each caller asserts on it. Call it once per test: a second call would overwrite conn and
        // leave the first connection open.
        ShipError err;
        setenv("PGPASSFILE", pg_passfile(*pg).c_str(), 1);
        conn = ship_connect(report_conn().c_str(), &err);
        EXPECT_NE(conn, nullptr) << err.text;
        return conn;
    }
    // Stays null in tests that never call report_db, and TearDown hands it to ship_disconnect in
    // that state too.
    ShipDb *conn = nullptr;
    void TearDown() override {
        // Closed before the base class takes down the rig that the connection belongs to.
        ship_disconnect(conn);
        ShipRig::TearDown();
    }
};

TEST_F(CentralStations, CentralRecordsAreTheUnionOfBothStoresAndTrainingNeverLeaves) {
    ASSERT_NO_FATAL_FAILURE(make_two());
    ASSERT_NO_FATAL_FAILURE(ship(a));
    ASSERT_NO_FATAL_FAILURE(ship(b));
    std::vector<RecPass> la = sr_local(a), lb = sr_local(b), both = la;
    both.insert(both.end(), lb.begin(), lb.end());
    ASSERT_EQ(la.size(), 31u) << "30 units and the interrupted pass; the 4 training ones stay";
    EXPECT_EQ(sr_digest(sr_central(report_conn())), sr_digest(both));
    EXPECT_EQ(sr_digest(sr_central(report_conn(), ida)), sr_digest(la));
    EXPECT_EQ(sr_digest(sr_central(report_conn(), idb)), sr_digest(lb));
    EXPECT_EQ(sql("SELECT count(*) FROM qc.runs"), "2") << "the training run stays too";

    // The stations' counts are the sums of their own stores'.
    ShipDb *d = report_db();
    ASSERT_NE(d, nullptr);
    std::vector<ShipStation> st;
    ShipError err;
    ASSERT_TRUE(ship_central_stations(d, ShipFilter{}, &st, &err)) << err.text;
    ASSERT_EQ(st.size(), 2u);
    for (const ShipStation &s : st) {
        // Each station is checked against its own store, whichever order the query lists them in.
        const std::vector<RecPass> &local = s.station_id == ida ? la : lb;
        int64_t passed = 0, failed = 0, interrupted = 0;
        for (const RecPass &p : local) {
            passed += p.outcome == RecOutcome::Passed;
            // A failed download counts as a failure here, so the central failed count has to
            // include both outcomes. The comparisons add 0 or 1 per record.
            failed += p.outcome == RecOutcome::Failed || p.outcome == RecOutcome::DownloadFailed;
            interrupted += p.outcome == RecOutcome::Interrupted;
        }
        EXPECT_EQ(s.records, (int64_t)local.size());
        EXPECT_EQ(s.passed, passed);
        EXPECT_EQ(s.failed, failed);
        EXPECT_EQ(s.interrupted, interrupted);
        EXPECT_EQ(s.backlog, 0);
        // Holds only if sr_local lists the records in the order in which they were shipped.
        EXPECT_EQ(s.last_record_id, local.back().record_id);
        EXPECT_TRUE(s.heartbeat_utc_ms.has_value());
    }
    // The central ledger is both stores' ledgers together.
    std::vector<RecLedgerEntry> central;
    ASSERT_TRUE(ship_central_ledger(d, ShipFilter{}, &central, &err)) << err.text;
    size_t local_entries = 0;
    for (const std::string &s : {a, b}) {
        RecReader *r = rec_read_open(s.c_str(), nullptr);
        std::vector<RecLedgerEntry> e;
        EXPECT_TRUE(rec_read_ledger(r, false, &e, nullptr));
        local_entries += e.size();
        rec_read_close(r);
    }
    EXPECT_EQ(central.size(), local_entries);
    // A unit's history across stations: the address both gave shows both units' passes.
    ShipFilter unit;
    unit.address = dup;
    std::vector<RecPass> hist;
    ASSERT_TRUE(ship_central_passes(
        d, unit,
        [](const RecPass &p, void *c) {
            static_cast<std::vector<RecPass> *>(c)->push_back(p);
            return true;
        },
        &hist, &err))
        << err.text;
    ASSERT_EQ(hist.size(), 2u);
    EXPECT_NE(hist[0].station_id, hist[1].station_id);
}

// What a listing of the central reports prints.
std::string printed(const std::function<void(FILE *)> &print) {
    // open_memstream allocates the buffer and updates text and len on a flush or close. The stream
    // is therefore closed before they are read, and the buffer is freed here once it is copied.
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    print(f);
    fclose(f);
    std::string s(text, len);
    free(text);
    return s;
}

// What qcreport computes its reports from: a store, or the database for one station or all.
RepData local_data(const std::string &store, const RepOptions &o) {
    // Loads through rep_load, which gets the options already at this point, while central_data
    // fills the same structure without them.
    RepData d;
    RecError err;
    std::string why;
    RecReader *r = rec_read_open(store.c_str(), &err);
    EXPECT_NE(r, nullptr) << err.text;
    // EXPECT lets the function go on after a failed open, so the load is guarded and an empty
    // RepData is returned.
    if (r) {
        EXPECT_TRUE(rep_load(r, o, &d, &why)) << why;
    }
    rec_read_close(r);
    return d;
}

// An empty station id asks for all stations. Only the passes and the ledger are filled in, the two
// inputs that the reports compared below are computed from. The lambda captures nothing so that it
// converts to a plain function pointer; the target vector travels through the void pointer.
RepData central_data(ShipDb *db, const std::string &station) {
    RepData d;
    ShipFilter f;
    f.station = station;
    ShipError err;
    EXPECT_TRUE(ship_central_passes(
        db, f,
        [](const RecPass &p, void *c) {
            static_cast<std::vector<RecPass> *>(c)->push_back(p);
            return true;
        },
        &d.passes, &err))
        << err.text;
    EXPECT_TRUE(ship_central_ledger(db, f, &d.ledger, &err)) << err.text;
    return d;
}

// Flattens one period's counts to a line of text, so that a mismatch shows up as readable numbers
// under the period's name.
std::string counts(const RepCounts &c) {
    return c.period + ": " + std::to_string(c.passes) + " passes, " + std::to_string(c.failures) + " failing, " +
           std::to_string(c.units) + " units, " + std::to_string(c.passed) + " passed, " +
           std::to_string(c.first_pass) + " first pass";
}

// Puts the total, the periods, the failure causes and the numbers of duplicates and interrupted
// passes in one string. Comparing two of them checks all these reports at once, including the
// order of periods and causes.
std::string report_text(const RepData &d, const RepOptions &o) {
    RepSummary s = rep_summary(d, o);
    std::string t = counts(s.total) + "\n";
    for (const RepCounts &c : s.periods) t += counts(c) + "\n";
    for (const RepCause &c : rep_pareto(d, o)) t += c.name + " " + std::to_string(c.count) + "\n";
    t += std::to_string(rep_duplicates(d).size()) + " duplicates, " +
         std::to_string(rep_interrupted(d, o, nullptr).size()) + " interrupted\n";
    return t;
}

TEST_F(CentralStations, TheCentralReportsAreTheSumOfTheStationsOwn) {
    ASSERT_NO_FATAL_FAILURE(make_two());
    ASSERT_NO_FATAL_FAILURE(ship(a));
    ASSERT_NO_FATAL_FAILURE(ship(b));
    RepOptions o;
    o.zone = "UTC";
    o.period = RepPeriod::Hour;
    std::string why;
    // The zone is set before any data is loaded or summed up, so both sources split the passes
    // into the same hours.
    ASSERT_TRUE(rep_zone_set(&o.zone, &why)) << why;
    ShipDb *d = report_db();
    ASSERT_NE(d, nullptr);
    RepData la = local_data(a, o), lb = local_data(b, o);
    // One station's reports from the database are its store's own, line for line.
    EXPECT_EQ(report_text(central_data(d, ida), o), report_text(la, o));
    EXPECT_EQ(report_text(central_data(d, idb), o), report_text(lb, o));
    // All stations: the sum of both (a board is a station's own), and the address the two
    // stations gave to two boards is the one duplicate the factory's report shows.
    RepData all = central_data(d, "");
    RepSummary s = rep_summary(all, o), sa = rep_summary(la, o), sb = rep_summary(lb, o);
    EXPECT_EQ(s.total.passes, sa.total.passes + sb.total.passes);
    EXPECT_EQ(s.total.failures, sa.total.failures + sb.total.failures);
    EXPECT_EQ(s.total.units, sa.total.units + sb.total.units);
    // Causes are added up by name, a missing name starting at zero. Maps make the comparison
    // independent of the order in which each report ranks its causes, which can change once two
    // stations are summed.
    std::map<std::string, int64_t> causes;
    for (const RepData *x : {&la, &lb})
        for (const RepCause &c : rep_pareto(*x, o)) causes[c.name] += c.count;
    std::map<std::string, int64_t> central_causes;
    for (const RepCause &c : rep_pareto(all, o)) central_causes[c.name] = c.count;
    EXPECT_EQ(central_causes, causes);
    EXPECT_EQ(rep_interrupted(all, o, nullptr).size(),
              rep_interrupted(la, o, nullptr).size() + rep_interrupted(lb, o, nullptr).size());
    std::vector<RepDuplicate> dups = rep_duplicates(all);
    ASSERT_EQ(dups.size(), 1u);
    EXPECT_EQ(dups[0].address, dup);
    EXPECT_EQ(dups[0].units, 2);
    // Within a single store the shared address went to one unit only, so the duplicate appears
    // only when both ledgers are seen together.
    EXPECT_TRUE(rep_duplicates(la).empty());
    EXPECT_TRUE(rep_duplicates(lb).empty());
}

TEST_F(CentralStations, AnAddressGivenOnTwoStationsLandsInConflictsAndIsReported) {
    ASSERT_NO_FATAL_FAILURE(make_two());
    ASSERT_NO_FATAL_FAILURE(ship(a));
    ASSERT_NO_FATAL_FAILURE(ship(b, "1 ledger conflicts"));
    ShipDb *d = report_db();
    ASSERT_NE(d, nullptr);
    std::vector<ShipConflict> c;
    ShipError err;
    ASSERT_TRUE(ship_central_conflicts(d, ShipFilter{}, &c, &err)) << err.text;
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].entry.address, dup);
    EXPECT_EQ(c[0].entry.station_id, idb);
    EXPECT_EQ(c[0].holder.station_id, ida);
    EXPECT_EQ(c[0].entry.previous, rt_mac("00FF00200014"));
    EXPECT_EQ(c[0].holder.previous, rt_mac("00FF00000001"));
    // The ledger keeps the first unit; the conflict names both.
    EXPECT_EQ(sql("SELECT qc.hex_id(station_id) FROM qc.ledger WHERE address = '02A000100000'"), ida);
    std::string shown = printed([&](FILE *f) { ship_print_conflicts(f, c); });
    EXPECT_NE(shown.find("02A000100000 given by station " + idb), std::string::npos) << shown;
    EXPECT_NE(shown.find("already given by station " + ida), std::string::npos) << shown;
    std::vector<ShipStation> st;
    ASSERT_TRUE(ship_central_stations(d, station_filter(idb), &st, &err)) << err.text;
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].conflicts, 1);
    // The ranges 000000..0FFFFF and 080000..1FFFFF overlap: reported, whichever station asks.
    std::vector<ShipRange> ranges;
    std::vector<ShipOverlap> over;
    ASSERT_TRUE(ship_central_ranges(d, station_filter(ida), &ranges, &over, &err)) << err.text;
    ASSERT_EQ(over.size(), 1u);
    EXPECT_NE(ranges[over[0].a].station_id, ranges[over[0].b].station_id);
}

TEST_F(CentralStations, ARetestOfTheSameUnitEntersNoConflict) {
    a = file("line1.db");
    SrRun r;
    r.units = 3;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, r));
    // The first unit again, on the next day: it carries its address now and gets it again.
    SrRun again;
    again.units = 1;
    again.carried = 0x02A000100000;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, again));
    ASSERT_NO_FATAL_FAILURE(ship(a));
    // Three units and one re-test make four writes, but only three distinct addresses. The
    // repeated write comes from the unit that already carries the address, so it is no conflict.
    EXPECT_EQ(sql("SELECT count(*) FROM qc.ledger_writes"), "4");
    EXPECT_EQ(sql("SELECT count(*) FROM qc.ledger"), "3");
    EXPECT_EQ(sql("SELECT count(*) FROM qc.ledger_conflicts"), "0");
}

TEST_F(CentralStations, ShippingTwiceStoresOnce) {
    ASSERT_NO_FATAL_FAILURE(make_two());
    ASSERT_NO_FATAL_FAILURE(ship(a));
    ASSERT_NO_FATAL_FAILURE(ship(b));
    std::string before = sr_digest(sr_central(report_conn()));
    // Four row counts joined by spaces, such as passes, then rows, steps and conflicts, so that
    // one string comparison covers them all. The name hides the helper function counts within this
    // test.
    std::string counts =
        "SELECT (SELECT count(*) FROM qc.passes) || ' ' || (SELECT count(*) FROM "
        "qc.pass_rows) || ' ' || (SELECT count(*) FROM qc.steps) || ' ' || "
        "(SELECT count(*) FROM qc.ledger_conflicts)";
    std::string n = sql(counts);
    // Once more as it stands, then from the start, as after a lost position.
    ASSERT_NO_FATAL_FAILURE(ship(a));
    // The newest heartbeat belongs to the run just made, which found nothing new to store.
    EXPECT_EQ(sql("SELECT stored FROM qc.heartbeats ORDER BY at_utc_ms DESC LIMIT 1"), "0");
    // There is no WHERE, so both stations lose their position and each next run offers its whole
    // store again: 20 records for b, 31 for a. All of them have to be recognized by their ids
    // instead.
    ASSERT_EQ(sql("UPDATE qc.ship_progress SET pass_pos = 0, pass_record_id = NULL"), "");
    ASSERT_NO_FATAL_FAILURE(ship(b, "0 records stored, 20 already there"));
    ASSERT_NO_FATAL_FAILURE(ship(a, "0 records stored, 31 already there"));
    // Also shows that offering the shared address again does not enter its conflict a second time.
    EXPECT_EQ(sql(counts), n);
    EXPECT_EQ(sr_digest(sr_central(report_conn())), before);
}

TEST_F(CentralStations, HostileBytesAndUnshippableRecordsOfAStore) {
    a = file("line1.db");
    SrRun r;
    r.units = 3;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, r));
    // Device strings and labels are any bytes a device sent; a record id that is no id of
    // ours cannot be keyed and is skipped, the rest still ship.
    std::string ids = rt_sql(a, "SELECT record_id FROM passes ORDER BY rowid");
    // The ids are 32 characters long with one separator between them, so the second starts at 33.
    std::string first = ids.substr(0, 32), second = ids.substr(33, 32);
    // Foreign keys are switched off so that the id in passes can change while the rows that refer
    // to it keep the old one. In SQL the doubled quote stands for one, which makes the new id 8
    // characters long and puts a quote inside it.
    ASSERT_EQ(rt_sql(a,
                     "UPDATE passes SET model = X'50530001FF80C3', server_name = X'00' "
                     "WHERE record_id = '" +
                         first +
                         "'; UPDATE pass_rows SET label = "
                         "X'B3C4DA00' WHERE record_id = '" +
                         first +
                         "' AND row_no = 0; "
                         "PRAGMA foreign_keys = OFF; UPDATE passes SET record_id = 'x''; DROP' "
                         "WHERE record_id = '" +
                         second + "'"),
              "");
    std::string log;
    ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", a}, &log), 0) << log;
    // A skipped record does not fail the run: the exit status is 0 and the other two of the three
    // are stored.
    EXPECT_NE(log.find("2 records stored, 0 already there, 1 skipped"), std::string::npos) << log;
    std::vector<RecPass> local;
    for (RecPass &p : sr_local(a))
        if (p.record_id.size() == 32) local.push_back(p);
    EXPECT_EQ(sr_digest(sr_central(report_conn())), sr_digest(local));
    // The length is given because the literal contains a zero byte; without it the string would
    // end after two characters. The check makes sure the local side kept all seven bytes, so that
    // the equal digests above mean something.
    EXPECT_EQ(local[0].model, std::string("PS\x00\x01\xFF\x80\xC3", 7));
}

TEST_F(CentralStations, ARunsRangeIsThereBeforeItsFirstUnitAndAnIdleStationBeats) {
    // Line 1 at work; line 2 just started with a range inside line 1's and tested nothing.
    a = file("line1.db");
    b = file("line2.db");
    SrRun r;
    r.units = 2;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, r));
    SrRun none;
    // Adds a run with a range and no passes, so the range can only have come from the run itself.
    none.units = 0;
    none.low = "0A0000";
    none.high = "0AFFFF";
    ASSERT_NO_FATAL_FAILURE(sr_add_run(b, none));
    ASSERT_NO_FATAL_FAILURE(ship(a));
    std::string path = file("idle.log");
    // Started without --once, it keeps running until it gets the signal below. The short intervals
    // make several idle heartbeats arrive quickly.
    int pid = sr_qcship_start(*pg, ship_conn(), {"--store", b, "--heartbeat", "0.1", "--interval", "0.05"}, path);
    EXPECT_TRUE(sr_until(30, [&] {
        return atoi(sql("SELECT count(*) FROM qc.heartbeats WHERE stored = 0").c_str()) >= 3;
    })) << test_read_file(path);
    kill(pid, SIGTERM);
    EXPECT_EQ(sr_wait(pid, 30), 0);
    ShipDb *d = report_db();
    ASSERT_NE(d, nullptr);
    std::vector<ShipRange> ranges;
    std::vector<ShipOverlap> over;
    ShipError err;
    ASSERT_TRUE(ship_central_ranges(d, ShipFilter{}, &ranges, &over, &err)) << err.text;
    ASSERT_EQ(ranges.size(), 2u);
    ASSERT_EQ(over.size(), 1u);
    std::string shown = printed([&](FILE *f) { ship_print_ranges(f, ranges, over); });
    EXPECT_NE(shown.find("head 02A0, last three bytes 0A0000..0AFFFF"), std::string::npos) << shown;
    EXPECT_NE(shown.find("overlapping ranges:"), std::string::npos) << shown;
    std::vector<ShipStation> st;
    ASSERT_TRUE(ship_central_stations(d, ShipFilter{}, &st, &err)) << err.text;
    ASSERT_EQ(st.size(), 2u);
    for (const ShipStation &s : st) EXPECT_TRUE(s.heartbeat_utc_ms.has_value()) << s.station_id;
}

// ---- roles, passwords, TLS, schema ---------------------------------------------------------

TEST_F(ShipRig, TheShipRoleCanNeitherChangeTheSchemaNorDeleteNorRewrite) {
    std::string a = file("s.db"), log;
    SrRun r;
    r.units = 2;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, r));
    ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", a}, &log), 0) << log;
    // Each statement needs a right the shipping role must not have. Setting station_id to itself
    // would change no value, yet PostgreSQL still demands the UPDATE privilege for it.
    const char *refused[] = {
        "DELETE FROM qc.passes",
        "DELETE FROM qc.ledger",
        "TRUNCATE qc.heartbeats",
        "UPDATE qc.passes SET outcome = 'pass'",
        "UPDATE qc.runs SET mac_low = '000000'",
        "UPDATE qc.ledger SET station_id = station_id",
        "DROP TABLE qc.ledger_conflicts",
        "ALTER TABLE qc.ledger DROP CONSTRAINT ledger_pkey",
        "CREATE TABLE qc.mine (x int)",
        "CREATE TABLE public.mine (x int)",
        "CREATE SCHEMA mine",
        "UPDATE qc.schema_version SET version = 2",
    };
    for (const char *q : refused) {
        // -X keeps a personal psql startup file from changing the outcome, and the quoting carries
        // the statements' own quotes through the shell.
        std::string cmd = "PGPASSFILE=" + pg_passfile(*pg) + " psql -X -q -v ON_ERROR_STOP=1 " + rt_quote(ship_conn()) +
                          " -c " + rt_quote(q) + " 2>&1";
        int status = 0;
        std::string out = rt_run_cmd(cmd, &status);
        EXPECT_NE(status, 0) << q << ": " << out;
        // PostgreSQL words the refusal differently for a missing privilege and for a change
        // reserved to the owner. Checking the text keeps a typing error in a statement or a failed
        // login from passing as a refusal.
        EXPECT_TRUE(out.find("permission denied") != std::string::npos ||
                    out.find("must be owner") != std::string::npos)
            << q << ": " << out;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM qc.passes"), "2");
    // --init with the shipping role: refused, the schema as it was.
    EXPECT_EQ(sr_qcship(*pg, ship_conn(), {"--init"}, &log), 1) << log;
    EXPECT_NE(log.find("owner"), std::string::npos) << log;
}

TEST_F(ShipRig, ThePasswordIsNeverInTheConnectionStringOnTheCommandLineOrInTheLog) {
    std::string a = file("s.db"), log;
    SrRun r;
    r.units = 1;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, r));
    const std::string &secret = pg->ship_password;
    // A connection string with a password is refused before any use, and not repeated.
    for (const std::string &conn :
         {ship_conn() + " password=" + secret,
          "postgresql://qcship:" + secret + "@127.0.0.1:" + std::to_string(pg->port) + "/" + db,
          "host=127.0.0.1 password='" + secret + "' dbname=" + db + " port=abc ="}) {
        // Status 2 is the refusal of the arguments themselves, as opposed to 1 for a run that
        // failed. The secret is tried as a keyword, inside a URI and in a malformed string, where
        // a parse error could easily quote the input.
        EXPECT_EQ(sr_qcship(*pg, conn, {"--once", "--store", a}, &log), 2) << conn;
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
    EXPECT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", a, "--password", secret}, &log), 2);
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    // From the password file: shipping works, the secret is neither in the process's command
    // line nor in its log; and a wrong one fails without showing either.
    std::string path = file("qcship.log");
    int pid = sr_qcship_start(*pg, ship_conn(), {"--store", a, "--interval", "0.05"}, path);
    // Once the pass is stored, the process has logged in with the password and is still running,
    // so its command line can be read from /proc.
    ASSERT_TRUE(sr_until(30, [&] { return sql("SELECT count(*) FROM qc.passes") == "1"; }));
    std::string cmdline = test_read_file("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    kill(pid, SIGTERM);
    EXPECT_EQ(sr_wait(pid, 30), 0);
    // Read after the process has ended, so the log is complete.
    log = test_read_file(path);
    EXPECT_NE(log.find("connected to st_"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    std::string wrong = file("wrong.pgpass");
    ASSERT_TRUE(test_write_file(wrong, "127.0.0.1:*:*:*:not-" + secret + "\n"));
    // libpq ignores a password file that group or others can access, and the login would then fail
    // for another reason than the wrong password.
    chmod(wrong.c_str(), 0600);
    // A copy, so only this call is pointed at the other password file while the rig's own cluster
    // keeps its directory.
    PgCluster other = *pg;
    other.dir = dir;  // pg_passfile(other) is DIR/pgpass
    rename(wrong.c_str(), pg_passfile(other).c_str());
    EXPECT_EQ(sr_qcship(other, ship_conn(), {"--once", "--store", a}, &log), 1);
    EXPECT_NE(log.find("password authentication failed"), std::string::npos) << log;
    // The wrong password contains the real one after "not-", so this one search rules out both.
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

TEST_F(ShipRig, SslmodeRequireAgainstAServerWithoutTlsFailsAndNeverFallsBack) {
    std::string a = file("s.db"), log;
    SrRun r;
    r.units = 1;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, r));
    std::string conn = pg_tcp(*pg, db, "qcship");
    // Replaces everything from sslmode to the end of the string, so any setting that must survive
    // has to stand before it.
    conn.replace(conn.find("sslmode=disable"), std::string::npos, "sslmode=require");
    EXPECT_EQ(sr_qcship(*pg, conn, {"--once", "--store", a}, &log), 1);
    EXPECT_NE(log.find("server does not support SSL, but SSL was required"), std::string::npos) << log;
    EXPECT_EQ(sql("SELECT count(*) FROM qc.passes"), "0");
    // The same server with TLS on: the same string ships, and the log says TLS.
    std::string key = pg->dir + "/data/server.key", crt = pg->dir + "/data/server.crt";
    int status = 0;
    // The server refuses a key file that others can read or that belongs to the wrong user, hence
    // the chown and chmod. A self-signed certificate is enough because sslmode=require encrypts
    // without verifying the certificate when no root certificate is set up.
    std::string out = rt_run_cmd(
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 "
        "-keyout " +
            key + " -out " + crt + " 2>&1 && chown postgres " + key + " " + crt + " && chmod 600 " + key,
        &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(sql("ALTER SYSTEM SET ssl = on"), "");
    ASSERT_EQ(sql("SELECT pg_reload_conf()"), "t");
    // pg_reload_conf only signals the server and returns before the setting takes effect, so the
    // test polls until TLS is really on.
    ASSERT_TRUE(sr_until(10, [&] { return sql("SHOW ssl") == "on"; }));
    EXPECT_EQ(sr_qcship(*pg, conn, {"--once", "--store", a}, &log), 0) << log;
    EXPECT_NE(log.find(", TLS TLSv1."), std::string::npos) << log;
    EXPECT_EQ(sql("SELECT count(*) FROM qc.passes"), "1");
    // ALTER SYSTEM applies to the whole server and not just to this test's database, so TLS is
    // switched off again and the change awaited.
    ASSERT_EQ(sql("ALTER SYSTEM RESET ssl"), "");
    ASSERT_EQ(sql("SELECT pg_reload_conf()"), "t");
    ASSERT_TRUE(sr_until(10, [&] { return sql("SHOW ssl") == "off"; }));
}

TEST_F(ShipRig, TheSchemaIsVersionedAndShippingRefusesAnyOtherVersion) {
    std::string a = file("s.db"), log;
    SrRun r;
    r.units = 1;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, r));
    // The rig's database already has the schema, so this shows that --init can be repeated: it
    // finds version 2 and leaves it at 2.
    EXPECT_EQ(sr_qcship(*pg, owner_conn(), {"--init"}, &log), 0) << log;
    EXPECT_NE(log.find("central schema at version 2 (found 2)"), std::string::npos) << log;
    std::string err;
    // A fresh database without the schema, to tell "no schema" apart from "wrong version" below.
    std::string bare = pg_new_database(pg, &err);
    ASSERT_FALSE(bare.empty()) << err;
    EXPECT_EQ(sr_qcship(*pg, pg_tcp(*pg, bare, "qcship"), {"--once", "--store", a}, &log), 1);
    EXPECT_NE(log.find("no central schema: run qcship --init"), std::string::npos) << log;
    ASSERT_EQ(sql("UPDATE qc.schema_version SET version = 3"), "");
    EXPECT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", a}, &log), 1);
    EXPECT_NE(log.find("newer than this qcship knows"), std::string::npos) << log;
    // --init must not take a newer schema back to its own version, even when the owner runs it.
    EXPECT_EQ(sr_qcship(*pg, owner_conn(), {"--init"}, &log), 1);
    EXPECT_NE(log.find("newer than this qcship knows"), std::string::npos) << log;
    // None of the refused runs got as far as storing the one record waiting in the store.
    EXPECT_EQ(sql("SELECT count(*) FROM qc.passes"), "0");
}

}  // namespace
