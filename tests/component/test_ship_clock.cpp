// Time from the server: a station whose clock is hours off shows its heartbeat's age and
// its clock's offset by the database's clock, and a conflict between two stations whose
// clocks disagree by hours names the write that came first by the clock that was right.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "records/ship_reader.h"
#include "tests/component/test_ship_rig.h"
#include "tests/unit/test_records_support.h"

namespace {

std::string station_of(const std::string &store) {
    RecError err;
    RecShipReader *r = rec_ship_open(store.c_str(), &err);
    EXPECT_NE(r, nullptr) << err.text;
    std::string id = r ? rec_ship_station_id(r) : "";
    rec_ship_close(r);
    return id;
}

std::vector<ShipStation> stations(const std::string &conninfo, std::string *shown) {
    std::vector<ShipStation> out;
    ShipError err;
    setenv("PGPASSFILE", pg_passfile(*sr_cluster()).c_str(), 1);
    ShipDb *db = ship_connect(conninfo.c_str(), &err);
    EXPECT_NE(db, nullptr) << err.text;
    if (!db) return out;
    EXPECT_TRUE(ship_central_stations(db, ShipFilter{}, &out, &err)) << err.text;
    ship_disconnect(db);
    char *buf = nullptr;
    size_t n = 0;
    FILE *f = open_memstream(&buf, &n);
    ship_print_stations(f, out);
    fclose(f);
    *shown = std::string(buf, n);
    free(buf);
    return out;
}

int64_t now_ms() { return (int64_t)time(nullptr) * 1000; }

struct Skew {
    const char *name;
    long seconds;  // the station's clock minus the right time
};
void PrintTo(const Skew &s, std::ostream *os) { *os << s.name; }

struct ShipClock : ShipRig, ::testing::WithParamInterface<Skew> {};

TEST_P(ShipClock, HeartbeatAgeAndOffsetAreByTheServersClock) {
    const Skew &k = GetParam();
    std::string a = file("a.db"), log;
    SrRun r;
    r.units = 3;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, r));
    ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", a}, &log, 60, sr_clock_env(k.seconds)), 0) << log;
    int64_t shipped = now_ms();
    sleep(2);
    std::string shown;
    std::vector<ShipStation> st = stations(report_conn(), &shown);
    ASSERT_EQ(st.size(), 1u);
    ASSERT_TRUE(st[0].heartbeat_utc_ms && st[0].offset_ms) << shown;
    // The heartbeat arrived when it did by the server's clock, two seconds ago, whatever the
    // station's clock said; the offset is the station's error, to within a second.
    EXPECT_NEAR((double)*st[0].heartbeat_utc_ms, (double)shipped, 2000) << shown;
    EXPECT_GE(st[0].heartbeat_age_s, 1.5) << shown;
    EXPECT_LT(st[0].heartbeat_age_s, 30) << shown;
    EXPECT_NEAR((double)*st[0].offset_ms, k.seconds * 1000.0, 1000) << shown;
    EXPECT_NE(shown.find(k.seconds > 0 ? "clock +10" : "clock -10"), std::string::npos) << shown;
    EXPECT_NE(shown.find("warning: the station's clock is wrong"), std::string::npos) << shown;
    EXPECT_EQ(sql("SELECT count(*) FROM qc.heartbeats WHERE received_at > now() - interval '1 minute'"), "1");
}

INSTANTIATE_TEST_SUITE_P(Ship, ShipClock,
                         ::testing::Values(Skew{"ThreeHoursAhead", 3 * 3600}, Skew{"ThreeHoursBehind", -3 * 3600}),
                         [](const auto &i) { return std::string(i.param.name); });

// B's clock is right and B writes an address first; an hour later A, whose clock is 5 h
// behind, writes the same address to another unit and ships first. By the stations' own
// clocks A wrote 4 h before B, and A took the ledger row; by the server's clock B is the
// earlier, and holds it.
TEST_F(ShipRig, AConflictAcrossAFiveHourSkewNamesTheEarlierWriter) {
    std::string a = file("a.db"), b = file("b.db"), log;
    const int64_t hour = 3600 * 1000;
    int64_t real_b = now_ms() - 3 * hour;  // B's write, by the right clock
    SrRun rb;
    rb.units = 1;
    rb.carried = 0x00FF00000100;
    rt_now_ms = real_b;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(b, rb));
    SrRun ra;
    ra.units = 1;
    rt_now_ms = real_b + hour - 5 * hour;  // A's write an hour later, on A's clock
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, ra));
    std::string ida = station_of(a), idb = station_of(b);
    ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", a}, &log, 60, sr_clock_env(-5 * 3600)), 0) << log;
    ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", b}, &log), 0) << log;
    ASSERT_EQ(sql("SELECT qc.hex_id(station_id) FROM qc.ledger"), ida) << "A shipped first and took the row";

    setenv("PGPASSFILE", pg_passfile(*pg).c_str(), 1);
    ShipError err;
    ShipDb *d = ship_connect(report_conn().c_str(), &err);
    ASSERT_NE(d, nullptr) << err.text;
    std::vector<ShipConflict> c;
    ASSERT_TRUE(ship_central_conflicts(d, ShipFilter{}, &c, &err)) << err.text;
    ship_disconnect(d);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].holder.station_id, idb);
    EXPECT_EQ(c[0].entry.station_id, ida);
    EXPECT_NEAR((double)c[0].holder_corrected_utc_ms, (double)real_b, 1000);
    EXPECT_NEAR((double)c[0].entry_corrected_utc_ms, (double)(real_b + hour), 1000);
    EXPECT_LT(c[0].entry.written_utc_ms, c[0].holder.written_utc_ms) << "by the stations' clocks A looks earlier";
    char *buf = nullptr;
    size_t n = 0;
    FILE *f = open_memstream(&buf, &n);
    ship_print_conflicts(f, c);
    fclose(f);
    std::string shown(buf, n);
    free(buf);
    EXPECT_NE(shown.find("given by station " + ida), std::string::npos) << shown;
    EXPECT_NE(shown.find("already given by station " + idb), std::string::npos) << shown;
}

}  // namespace
