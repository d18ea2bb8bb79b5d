// qcreport --central: the reports of a store, run by the real program over the factory's
// database, give back what the stores hold; the reports only the factory has list both
// stations and the ranges that overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "records/reader.h"
#include "station/station.h"
#include "tests/component/test_ship_rig.h"
#include "tests/unit/test_records_support.h"

namespace {

// qcreport's standard output and exit status.
std::string run_report(const std::string &args, int *status) {
    std::string out;
    FILE *p = popen((std::string(QCREPORT_BIN) + " " + args + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string station_of(const std::string &store) {
    RecError err;
    RecReader *r = rec_read_open(store.c_str(), &err);
    std::string id = r ? rec_read_station_id(r) : "";
    rec_read_close(r);
    return id;
}

std::string read_file(const std::string &path) {
    std::string text;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

struct ReportCentral : ShipRig {};

}  // namespace

TEST_F(ReportCentral, TheStoresReportsRunOverTheFactorysDatabase) {
    const std::string a = file("line1.db"), b = file("line2.db");
    ASSERT_NO_FATAL_FAILURE(sr_two_lines(a, b));
    for (const std::string *s : {&a, &b}) {
        std::string log;
        ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", *s}, &log), 0) << log;
    }
    setenv("PGPASSFILE", pg_passfile(*pg).c_str(), 1);
    const std::string central = "--central '" + report_conn() + "'";
    int st = -1;

    // Every record, exported from the database, is the record each store exports.
    std::string all = run_report(central + " export --jsonl", &st);
    ASSERT_EQ(st, 0) << all;
    std::string la = run_report("--store " + a + " export --jsonl", &st);
    std::string lb = run_report("--store " + b + " export --jsonl", &st);
    EXPECT_EQ(sorted_lines(all), sorted_lines(la + lb));
    std::string one_station = run_report(central + " --station " + station_of(b) + " export --jsonl", &st);
    EXPECT_EQ(sorted_lines(one_station), sorted_lines(lb));

    // One station's summary from the database is its store's own.
    std::string sa = run_report(central + " --station " + station_of(a) + " --tz UTC summary", &st);
    EXPECT_EQ(st, 0) << sa;
    EXPECT_EQ(sa, run_report("--store " + a + " --tz UTC summary", &st));

    std::string stations = run_report(central + " stations", &st);
    EXPECT_EQ(st, 0) << stations;
    EXPECT_NE(stations.find(station_of(a)), std::string::npos) << stations;
    EXPECT_NE(stations.find(station_of(b)), std::string::npos) << stations;
    std::string ranges = run_report(central + " ranges", &st);
    EXPECT_EQ(st, 0) << ranges;
    EXPECT_NE(ranges.find("overlap"), std::string::npos) << ranges;
    std::string conflicts = run_report(central + " conflicts", &st);
    EXPECT_EQ(st, 0) << conflicts;
    EXPECT_NE(conflicts.find("02A000100000"), std::string::npos) << conflicts;

    // The password never goes on the command line.
    std::string refused = run_report("--central 'host=127.0.0.1 password=secret dbname=x' stations", &st);
    EXPECT_EQ(st, 1) << refused;
    EXPECT_EQ(refused.find("secret"), std::string::npos) << refused;
}

// One definition, two dialects: the shift of 40 boards counted by hand, shipped, reads the
// same from its store (SQLite) and from the factory's database (PostgreSQL), report by
// report and period by period.
TEST_F(ReportCentral, TheShiftOf40BoardsReadsTheSameFromItsStoreAndFromTheDatabase) {
    const std::string store = file("shift.db");
    ASSERT_NO_FATAL_FAILURE(rt_shift_store(store));
    station_reset();
    std::string log;
    ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", store}, &log), 0) << log;
    setenv("PGPASSFILE", pg_passfile(*pg).c_str(), 1);
    const std::string central = "--central '" + report_conn() + "' --station " + station_of(store) + " --tz UTC ";
    const std::string local = "--store " + store + " --tz UTC ";
    int st = -1;
    std::string summary = run_report(central + "summary", &st);
    ASSERT_EQ(st, 0) << summary;
    // 44 passes, 7 failing, 40 boards, 35 passed, 31 at their first pass.
    EXPECT_NE(summary.find("total                                 44       7      40      35    87.5%    77.5%"),
              std::string::npos)
        << summary;
    const char *const reports[] = {
        "summary",
        "--by hour summary",
        "--by shift --shifts 07:00,09:30,19:00 summary",
        "--since 2027-01-15T06:40Z --until 2027-01-15T07:10Z --by hour summary",
        "--tz Europe/Berlin --by hour summary",
        "--tz America/St_Johns --by shift summary",  // half an hour off UTC
        "--since 2030-01-01 summary",                // nothing in the window
        "failures",
        "--since 2027-01-15T06:40Z failures",
        "duplicates",
        "--since 2027-01-15T06:50Z duplicates",
        "interrupted",
        "unit 00FF00000105",  // a phase-1 board re-tested under the address its first pass wrote
        "unit 00FF00000107",  // green after F1
        "unit 02A000000022",  // one label on two boards, the later re-test ambiguous
        "unit 02A000000030",  // the clock stepped back before its failing re-test
        "unit 02A0000000FF",  // no such unit
        "--since 2027-01-15T06:40Z interrupted",
    };
    for (const char *r : reports) {
        std::string here = run_report(local + r, &st);
        EXPECT_EQ(st, 0) << r << ": " << here;
        std::string there = run_report(central + r, &st);
        EXPECT_EQ(st, 0) << r << ": " << there;
        EXPECT_EQ(there, here) << r;
    }
    // The page: the same text, whichever source.
    std::string a = file("store.html"), b = file("central.html");
    EXPECT_EQ(run_report(local + "--by hour html " + a, &st), "");
    EXPECT_EQ(run_report(central + "--by hour html " + b, &st), "");
    std::string page = read_file(a);
    EXPECT_NE(page.find("<h2>Summary</h2>"), std::string::npos) << page;
    EXPECT_EQ(read_file(b), page);
}

// The summary's total line as numbers: passes, failing passes, boards, passed.
std::vector<long> totals_of(const std::string &summary) {
    size_t at = summary.find("\ntotal ");
    long v[4] = {-1, -1, -1, -1};
    if (at != std::string::npos) sscanf(summary.c_str() + at + 7, "%ld %ld %ld %ld", &v[0], &v[1], &v[2], &v[3]);
    return {v[0], v[1], v[2], v[3]};
}

// A board that passes phase 1 on one station and phase 2 on another, found there by the
// address the first gave it, is one board of the factory; each station keeps its own.
TEST_F(ReportCentral, ABoardOfPhase1OnOneStationAndPhase2OnAnotherIsOneBoardOfTheFactory) {
    const std::string one = file("phase1.db"), two = file("phase2.db");
    RecError err;
    rec_test_clock(rt_clock);
    rt_now_ms = rt_at(6, 0);
    ASSERT_TRUE(rec_open(one.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(1), &err)) << err.text;
    ASSERT_NO_FATAL_FAILURE(rt_pass(rt_given("FFFFFFFFFFFF", "00FF00000001")));
    ASSERT_NO_FATAL_FAILURE(rt_pass(rt_given("FFFFFFFFFFFF", "00FF00000002")));
    ASSERT_TRUE(rec_run_end(0, &err)) << err.text;
    station_reset();
    rec_test_clock(rt_clock);
    rt_now_ms = rt_at(7, 0);
    ASSERT_TRUE(rec_open(two.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(2), &err)) << err.text;
    ASSERT_NO_FATAL_FAILURE(rt_pass(rt_given("00FF00000001", "02A000000001")));  // station one's first board
    ASSERT_NO_FATAL_FAILURE(rt_pass(rt_given("00FF00000009", "02A000000002")));  // no phase 1 gave it
    ASSERT_TRUE(rec_run_end(0, &err)) << err.text;
    station_reset();
    rec_test_clock(nullptr);
    std::string log;
    for (const std::string *s : {&one, &two})
        ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", *s}, &log), 0) << log;
    setenv("PGPASSFILE", pg_passfile(*pg).c_str(), 1);
    const std::string central = "--central '" + report_conn() + "' --tz UTC ";
    int st = -1;
    std::string all = run_report(central + "summary", &st);
    EXPECT_EQ(st, 0) << all;
    EXPECT_EQ(totals_of(all), (std::vector<long>{4, 0, 3, 3})) << all;
    for (const std::string *s : {&one, &two}) {
        std::string mine = run_report(central + "--station " + station_of(*s) + " summary", &st);
        EXPECT_EQ(totals_of(mine), (std::vector<long>{2, 0, 2, 2})) << mine;
        EXPECT_EQ(mine, run_report("--store " + *s + " --tz UTC summary", &st));
    }
}

// A station whose clock runs 3 h ahead: its passes fall in the periods of the server's
// clock, 3 h before those of its store; what is counted stays the same.
TEST_F(ReportCentral, PassesFallInPeriodsByTheServersClock) {
    const std::string store = file("ahead.db");
    ASSERT_NO_FATAL_FAILURE(rt_shift_store(store));
    std::string log;
    ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", store}, &log, 60, sr_clock_env(3 * 3600)), 0) << log;
    setenv("PGPASSFILE", pg_passfile(*pg).c_str(), 1);
    int st = -1;
    std::string here = run_report("--store " + store + " --tz UTC --by hour summary", &st);
    std::string there = run_report(
        "--central '" + report_conn() + "' --station " + station_of(store) + " --tz UTC --by hour summary", &st);
    EXPECT_EQ(st, 0) << there;
    EXPECT_NE(here.find("\n2027-01-15 06:00 +0000 "), std::string::npos) << here;
    EXPECT_NE(there.find("\n2027-01-15 03:00 +0000 "), std::string::npos) << there;
    EXPECT_EQ(there.find("\n2027-01-15 06:00 +0000 "), std::string::npos) << there;
    EXPECT_EQ(totals_of(there), totals_of(here)) << there;
    // --since and --until are the server's clock too.
    std::string early = run_report("--central '" + report_conn() + "' --station " + station_of(store) +
                                       " --tz UTC --until 2027-01-15T05:00Z summary",
                                   &st);
    EXPECT_EQ(totals_of(early), totals_of(here)) << early;
}
