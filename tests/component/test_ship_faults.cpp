// qcship against the faults of a factory network, with the real program, a real server and
// a delaying proxy between them: the server killed in the middle of a batch, the database
// down at start, SIGTERM while a batch waits for its commit, a store that grew while qcship
// was down, a slow network, and a station that writes while qcship waits on the network.
// Every record ends up in the database exactly once: count and digest of both sides.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/component/test_ship_rig.h"
#include "tests/support/testenv.h"
#include "tests/unit/test_records_support.h"

namespace {

struct ShipFaults : ShipRig {
    std::string store, log_path;
    TcpProxy proxy;
    int pid = -1;

    void SetUp() override {
        ShipRig::SetUp();
        store = file("line.db");
        log_path = file("qcship.log");
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            sr_wait(pid, 10);
        }
        proxy_stop(&proxy);
        ShipRig::TearDown();
    }
    void units(int n) {
        SrRun r;
        r.units = n;
        r.given = 0x02A000100000 + (uint64_t)count_local();
        r.carried = 0x00FF00000001 + (uint64_t)count_local();
        ASSERT_NO_FATAL_FAILURE(sr_add_run(store, r));
    }
    [[nodiscard]] int count_local() { return access(store.c_str(), F_OK) == 0 ? (int)sr_local(store).size() : 0; }
    [[nodiscard]] int central() { return atoi(sql("SELECT count(*) FROM qc.passes").c_str()); }
    // qcship in its loop through the proxy, quick to retry.
    void start(int batch, int delay_ms = 2) {
        std::string err;
        ASSERT_TRUE(proxy_start(&proxy, pg->port, delay_ms, &err)) << err;
        pid = sr_qcship_start(
            *pg, ship_conn(proxy.port),
            {"--store", store, "--batch", std::to_string(batch), "--interval", "0.05", "--retry-max", "0.2"}, log_path);
    }
    [[nodiscard]] bool running() { return waitpid(pid, nullptr, WNOHANG) == 0; }
    void stop_qcship() {
        kill(pid, SIGTERM);
        EXPECT_EQ(sr_wait(pid, 30), 0) << test_read_file(log_path);
        pid = -1;
    }
    void expect_all_there_once() {
        int n = count_local();
        EXPECT_TRUE(sr_until(90, [&] { return central() == n; })) << central() << " of " << n << "\n"
                                                                  << test_read_file(log_path);
        EXPECT_EQ(sr_digest(sr_central(report_conn())), sr_digest(sr_local(store)));
    }
};

TEST_F(ShipFaults, ServerKilledInTheMiddleOfABatchAndRestarted) {
    ASSERT_NO_FATAL_FAILURE(units(1200));
    ASSERT_NO_FATAL_FAILURE(start(200));
    ASSERT_TRUE(sr_until(60, [&] { return central() >= 200; })) << test_read_file(log_path);
    // A later batch has sent its records and waits for its COMMIT: the server goes down
    // the way a crash takes it, then comes back on the same port.
    proxy_hold_on(&proxy, "COMMIT");
    ASSERT_TRUE(proxy_wait_held(&proxy, 60)) << test_read_file(log_path);
    int before = central();
    EXPECT_EQ(before % 200, 0) << "only whole batches are stored";
    pg_kill(pg);
    proxy_release(&proxy);
    std::string err;
    ASSERT_TRUE(pg_resume(pg, &err)) << err;
    EXPECT_GE(central(), before);
    ASSERT_NO_FATAL_FAILURE(expect_all_there_once());
    EXPECT_EQ(sql("SELECT backlog FROM qc.heartbeats ORDER BY at_utc_ms DESC LIMIT 1"), "0");
    ASSERT_TRUE(running());
    stop_qcship();
    std::string log = test_read_file(log_path);
    EXPECT_GE(sr_count_lines(log, "connected to st_"), 2) << log;
}

TEST_F(ShipFaults, DatabaseDownAtStart) {
    ASSERT_NO_FATAL_FAILURE(units(50));
    ASSERT_NE(sr_station_conn(*pg, ship_conn(), {"--store", store}), ship_conn()) << "enrolled";
    pg_halt(pg);
    std::string log;
    EXPECT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", store}, &log), 1);
    EXPECT_NE(log.find("cannot connect to the database 127.0.0.1:" + std::to_string(pg->port) + "/" + db),
              std::string::npos)
        << log;
    ASSERT_NO_FATAL_FAILURE(start(500));
    ASSERT_TRUE(sr_until(30, [&] { return test_read_file(log_path).find("cannot connect") != std::string::npos; }));
    usleep(600000);  // several retries
    ASSERT_TRUE(running());
    std::string err;
    ASSERT_TRUE(pg_resume(pg, &err)) << err;
    ASSERT_NO_FATAL_FAILURE(expect_all_there_once());
    stop_qcship();
    // The same trouble is logged once while it lasts (a server still starting up is
    // another trouble, and may show once more).
    std::string text = test_read_file(log_path);
    size_t at = text.find("qcship: cannot connect");
    ASSERT_NE(at, std::string::npos) << text;
    std::string first = text.substr(at, text.find('\n', at) - at + 1);
    EXPECT_EQ(sr_count_lines(text, first), 1) << text;
}

struct TermCase {
    const char *name;
    bool commit_reaches_server;  // the held COMMIT is let through, or the connection cut
    int stored;
};
void PrintTo(const TermCase &c, std::ostream *os) { *os << c.name; }

struct SigtermMidBatch : ShipFaults, ::testing::WithParamInterface<TermCase> {};

TEST_P(SigtermMidBatch, TheBatchInFlightIsCommittedOrRolledBackNeverHalfStored) {
    const TermCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(units(600));
    std::string err;
    ASSERT_TRUE(proxy_start(&proxy, pg->port, 2, &err)) << err;
    proxy_hold_on(&proxy, "COMMIT");
    pid = sr_qcship_start(*pg, ship_conn(proxy.port), {"--store", store, "--batch", "200"}, log_path);
    ASSERT_TRUE(proxy_wait_held(&proxy, 60)) << test_read_file(log_path);
    kill(pid, SIGTERM);
    usleep(300000);
    ASSERT_TRUE(running()) << "qcship waits for the batch in flight";
    if (c.commit_reaches_server) proxy_release(&proxy);
    else proxy_cut(&proxy);
    EXPECT_EQ(sr_wait(pid, 30), 0) << test_read_file(log_path);
    pid = -1;
    EXPECT_EQ(central(), c.stored);
    // What is there is whole, and the position says exactly that much.
    std::vector<RecPass> there = sr_central(report_conn()), local;
    for (const RecPass &p : sr_local(store))
        for (const RecPass &q : there)
            if (q.record_id == p.record_id) local.push_back(p);
    EXPECT_EQ(sr_digest(there), sr_digest(local));
    EXPECT_EQ(sql("SELECT count(*) FROM qc.ship_progress"), c.stored ? "1" : "0");
    std::string log;
    ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", store}, &log), 0) << log;
    EXPECT_EQ(sr_count_lines(log, "already there"), sr_count_lines(log, " 0 already there")) << log;
    EXPECT_EQ(sr_digest(sr_central(report_conn())), sr_digest(sr_local(store)));
}

INSTANTIATE_TEST_SUITE_P(Ship, SigtermMidBatch,
                         ::testing::Values(TermCase{"CommitReachesTheServer", true, 200},
                                           TermCase{"ConnectionCutBeforeCommit", false, 0}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(ShipFaults, StoreGrowsByADayWhileQcshipIsDownThenShipsOverASlowNetwork) {
    ASSERT_NO_FATAL_FAILURE(units(100));
    std::string log;
    ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", store}, &log), 0) << log;
    // A day of a line: a unit every half minute for two shifts.
    ASSERT_NO_FATAL_FAILURE(units(1900));
    ASSERT_NO_FATAL_FAILURE(start(500, 20));
    ASSERT_NO_FATAL_FAILURE(expect_all_there_once());
    stop_qcship();
    EXPECT_EQ(sql("SELECT count(*) FROM qc.heartbeats WHERE stored > 0"), "5");
}

TEST_F(ShipFaults, TheStationWritesAndCheckpointsWhileQcshipWaitsOnTheNetwork) {
    ASSERT_NO_FATAL_FAILURE(units(300));
    std::string err;
    ASSERT_TRUE(proxy_start(&proxy, pg->port, 2, &err)) << err;
    proxy_hold_on(&proxy, "COMMIT");
    pid = sr_qcship_start(*pg, ship_conn(proxy.port), {"--store", store, "--interval", "0.05"}, log_path);
    ASSERT_TRUE(proxy_wait_held(&proxy, 60)) << test_read_file(log_path);
    // qcship has read its batch and waits for the server: it holds nothing of the store,
    // so the station's commits go through and a checkpoint can empty the whole WAL.
    ASSERT_NO_FATAL_FAILURE(units(20));
    EXPECT_EQ(rt_sql(store, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0\n");
    proxy_release(&proxy);
    ASSERT_NO_FATAL_FAILURE(expect_all_there_once());
    stop_qcship();
}

}  // namespace
