// What the tests of qcship share: one throwaway cluster per test program, a fresh database
// with the central schema and ship/grants.sql for each test, stores made through the
// records API like a station's runs, the real qcship run or started in the background,
// and the records of both sides read back with a digest to compare them by.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "records/records.h"
#include "ship/central.h"
#include "tests/support/pg_cluster.h"

// The cluster of this test program, started on first use, stopped at exit.
PgCluster *sr_cluster();

struct ShipRig : ::testing::Test {
    PgCluster *pg = nullptr;
    std::string db;   // this test's database, schema made and rights granted
    std::string dir;  // a folder in /dev/shm for the stores and logs
    void SetUp() override;
    void TearDown() override;
    [[nodiscard]] std::string file(const std::string &name) const { return dir + "/" + name; }
    // The connection strings of the three roles (qcship's own through a port, e.g. a proxy).
    [[nodiscard]] std::string ship_conn(int port = 0) const { return pg_tcp(*pg, db, "qcship", port); }
    [[nodiscard]] std::string owner_conn() const { return pg_tcp(*pg, db, "qc_owner"); }
    [[nodiscard]] std::string report_conn() const { return pg_tcp(*pg, db, "qcreport"); }
    [[nodiscard]] std::string sql(const std::string &q) const { return pg_value(*pg, db, q); }
};

// ---- stores ------------------------------------------------------------------------------

// One run of a station in its store: `units` phase-2 passes that give addresses from
// `given` up to units that came with temporary addresses from `carried` up; every fifth
// fails a table row, every seventh fails its download. The run's range is head 02A0 and
// low..high. interrupt: one more pass stops inside its MAC write, as when the station is
// killed, and the next start closes it as interrupted.
struct SrRun {
    int units = 10;
    uint64_t given = 0x02A000100000, carried = 0x00FF00000001;
    const char *low = "000000", *high = "0FFFFF";
    bool training = false, interrupt = false;
    int step = 1;  // -1: the addresses given from `given` down
    int16_t phase = 2;
};
// Adds the run to the store (made when missing) and closes it again.
void sr_add_run(const std::string &path, const SrRun &r);
// Two lines' stores, a and b: 12 units on line 1 (the last left half done when
// interrupt_a), 8 on line 2 in a range of its own, whose last address is line 1's first
// (a conflict in the factory's ledger).
void sr_two_lines(const std::string &a, const std::string &b, bool interrupt_a = false);
[[nodiscard]] std::string sr_hex(uint64_t mac);

// Every non-training finished pass of the store, oldest first.
[[nodiscard]] std::vector<RecPass> sr_local(const std::string &path);
// Every pass in the central database, all stations or one, as qcreport reads them.
[[nodiscard]] std::vector<RecPass> sr_central(const std::string &conninfo, const std::string &station = "");
// A digest of records: every field of each, in record id order, so two sides compare
// whatever order they were read in.
[[nodiscard]] std::string sr_digest(std::vector<RecPass> passes);

// ---- qcship ------------------------------------------------------------------------------

// Runs qcship to its end (killed after timeout_s): its exit status; its standard error in
// *log. The password comes from the cluster's password file, as it would from ~/.pgpass.
int sr_qcship(const PgCluster &pg, const std::string &conninfo, const std::vector<std::string> &args, std::string *log,
              double timeout_s = 60, const std::vector<std::string> &env = {});
// The connection string a test's qcship ships with: one of the shared role (user=qcship)
// with a --store that exists becomes one of that store's station role, enrolled (by id
// alone) the first time; enrolled before, it stays so while the server is down. Any other
// string is returned as it is.
[[nodiscard]] std::string sr_station_conn(const PgCluster &pg, const std::string &conninfo,
                                          const std::vector<std::string> &args);
// Starts qcship in the background with its standard error going to log_path; its pid.
int sr_qcship_start(const PgCluster &pg, const std::string &conninfo, const std::vector<std::string> &args,
                    const std::string &log_path, const std::vector<std::string> &env = {});
// The environment (NAME=value) that runs qcship with its clock shifted by `seconds`, as a
// station's wrong clock is: libfaketime, the monotonic clock left alone.
[[nodiscard]] std::vector<std::string> sr_clock_env(long seconds);
// Waits for the process to end: its exit status, -1 if it still ran after timeout_s (it is
// then killed).
int sr_wait(int pid, double timeout_s);
// Waits until pred() holds, polling; false after timeout_s.
bool sr_until(double timeout_s, const std::function<bool()> &pred);
[[nodiscard]] int sr_count_lines(const std::string &text, const std::string &piece);
