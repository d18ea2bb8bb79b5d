// Benchmark of qcship against a throwaway PostgreSQL server (with fsync, as a real one;
// its files on tmpfs, as the factory's server is another machine whose disk the station
// does not share): records shipped per second for a backlog of 10,000 records, and the
// station's time per unit with and without qcship running beside it. The station's side
// is a loop of exactly the commits a station makes for a unit (a pass with three
// journaled steps, eight synced commits to a store on disk), a unit every pace_ms:
// qcship meets the station only in the store and on the machine's CPUs and disk, and
// without the pass's device waits (seconds of simulated time) any difference shows
// instead of drowning in their noise.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "records/records.h"
#include "records/ship_reader.h"
#include "bench/bench_util.h"
#include "tests/support/pg_cluster.h"
#include "station/station.h"

namespace {

[[noreturn]] void die(const std::string &why) {
    fprintf(stderr, "bench_ship: %s\n", why.c_str());
    exit(1);
}

pid_t qcship_start(const PgCluster &pg, const std::string &conn, const std::vector<std::string> &args,
                   const std::string &log) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    FILE *f = freopen(log.c_str(), "w", stderr);
    (void)f;
    setenv("QCSHIP_DATABASE", conn.c_str(), 1);
    setenv("PGPASSFILE", pg_passfile(pg).c_str(), 1);
    std::vector<char *> argv{const_cast<char *>(QCSHIP_BIN)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

int wait_status(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The connection of the store's station role, enrolled in the database as an admin would.
static std::string station_conn(PgCluster &pg, const std::string &db, const std::string &store) {
    RecError rerr;
    RecShipReader *r = rec_ship_open(store.c_str(), &rerr);
    if (!r) die(rerr.text);
    std::string station = rec_ship_station_id(r), err;
    rec_ship_close(r);
    std::string role = pg_enroll(pg, db, station, &err);
    if (role.empty()) die("enrolling the station: " + err);
    return pg_tcp(pg, db, role);
}

// A database with the central schema and the rights of ship/grants.sql.
std::string fresh_database(PgCluster *pg, const std::string &dir) {
    std::string err, out;
    std::string db = pg_new_database(pg, &err);
    if (db.empty()) die(err);
    if (wait_status(qcship_start(*pg, pg_tcp(*pg, db, "qc_owner"), {"--init"}, dir + "/init.log")) != 0)
        die("qcship --init failed; see " + dir + "/init.log");
    std::string grants;
    FILE *f = fopen(QC_SOURCE_DIR "/ship/grants.sql", "r");
    if (!f) die("no ship/grants.sql");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) grants.append(buf, n);
    fclose(f);
    if (!pg_sql(*pg, db, grants, &out, &err)) die(err);
    return db;
}

// ---- the plain COPY beside qcship --------------------------------------------------------

const char *const copy_tables[] = {"passes", "pass_rows", "steps", "pass_events"};
constexpr int copy_chunk = 500;  // records a transaction, as qcship's batches

PGconn *connect_or_die(const std::string &conninfo) {
    PGconn *c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) die(std::string("connecting: ") + PQerrorMessage(c));
    return c;
}

void exec_or_die(PGconn *c, const std::string &sql) {
    PGresult *r = PQexec(c, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) die(sql + ": " + PQerrorMessage(c));
}

std::string copy_out(PGconn *c, const std::string &query) {
    exec_or_die(c, "SELECT 1");
    PGresult *r = PQexec(c, ("COPY (" + query + ") TO STDOUT").c_str());
    if (PQresultStatus(r) != PGRES_COPY_OUT) die(PQerrorMessage(c));
    PQclear(r);
    std::string out;
    char *buf = nullptr;
    int n;
    while ((n = PQgetCopyData(c, &buf, 0)) > 0) {
        out.append(buf, n);
        PQfreemem(buf);
    }
    while ((r = PQgetResult(c))) PQclear(r);
    return out;
}

void copy_in(PGconn *c, const std::string &table, const std::string &data) {
    PGresult *r = PQexec(c, ("COPY qc." + table + " FROM STDIN").c_str());
    if (PQresultStatus(r) != PGRES_COPY_IN) die(PQerrorMessage(c));
    PQclear(r);
    if (PQputCopyData(c, data.data(), (int)data.size()) != 1 || PQputCopyEnd(c, nullptr) != 1) die(PQerrorMessage(c));
    bool ok = true;
    while ((r = PQgetResult(c))) {
        ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
    }
    if (!ok) die("COPY qc." + table + ": " + PQerrorMessage(c));
}

// What qcship stored, as COPY text: the stations and runs whole, and each table of records
// cut into chunks of copy_chunk records (chunks[table][k]).
struct Exported {
    std::string stations, runs;
    std::vector<std::vector<std::string>> chunks;
};

Exported export_records(const PgCluster &pg, const std::string &db) {
    PGconn *c = connect_or_die(pg_tcp(pg, db, "qc_owner"));
    Exported e;
    e.stations = copy_out(c, "SELECT * FROM qc.stations");
    e.runs = copy_out(c, "SELECT * FROM qc.runs");
    for (const char *t : copy_tables) {
        std::string data = copy_out(c, std::string("SELECT (row_number() OVER (ORDER BY p.store_pos) - 1) / ") +
                                           std::to_string(copy_chunk) + ", c.* FROM qc." + t +
                                           " c JOIN qc.passes p USING (station_id, record_id)");
        std::vector<std::string> chunks;
        for (size_t at = 0; at < data.size();) {
            size_t tab = data.find('\t', at), end = data.find('\n', at);
            size_t k = std::stoul(data.substr(at, tab - at));
            if (chunks.size() <= k) chunks.resize(k + 1);
            chunks[k].append(data, tab + 1, end - tab);
            at = end + 1;
        }
        e.chunks.push_back(chunks);
    }
    PQfinish(c);
    return e;
}

// The same records by plain COPY into a fresh database of the same schema, as its owner
// (COPY FROM is not open to a role under row-level security), copy_chunk records a
// transaction; the seconds it took.
double plain_copy(PgCluster *pg, const std::string &tmp, const Exported &e) {
    std::string db = fresh_database(pg, tmp);
    PGconn *c = connect_or_die(pg_tcp(*pg, db, "qc_owner"));
    // As qcship's sessions plan: a foreign-key check's plan kept from a table still empty
    // would scan the whole table for every row after.
    exec_or_die(c, "SET plan_cache_mode = force_custom_plan");
    copy_in(c, "stations", e.stations);
    copy_in(c, "runs", e.runs);
    double t0 = bench_now_s();
    for (size_t k = 0; k < e.chunks[0].size(); k++) {
        exec_or_die(c, "BEGIN");
        for (size_t t = 0; t < e.chunks.size(); t++)
            if (k < e.chunks[t].size()) copy_in(c, copy_tables[t], e.chunks[t][k]);
        exec_or_die(c, "COMMIT");
    }
    double took = bench_now_s() - t0;
    PQfinish(c);
    return took;
}

// An older qcship (BENCH_SHIP_BEFORE: a folder with its qcship and grants.sql) on the same
// backlog, into a database made by it, shipping as the shared role of its time.
double ship_before(PgCluster *pg, const std::string &tmp, const std::string &before, const std::string &store) {
    std::string err, out;
    std::string db = pg_new_database(pg, &err);
    if (db.empty()) die(err);
    std::string bin = before + "/qcship";
    auto run = [&](const std::string &conn, std::vector<std::string> args, const std::string &log) {
        pid_t pid = fork();
        if (pid == 0) {
            FILE *f = freopen(log.c_str(), "w", stderr);
            (void)f;
            setenv("QCSHIP_DATABASE", conn.c_str(), 1);
            setenv("PGPASSFILE", pg_passfile(*pg).c_str(), 1);
            std::vector<char *> argv{const_cast<char *>(bin.c_str())};
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return wait_status(pid);
    };
    if (run(pg_tcp(*pg, db, "qc_owner"), {"--init"}, tmp + "/before-init.log") != 0) die("the older qcship --init");
    std::ifstream g(before + "/grants.sql");
    std::string grants((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
    if (!pg_sql(*pg, db, grants, &out, &err)) die(err);
    double t0 = bench_now_s();
    if (run(pg_tcp(*pg, db, "qcship"), {"--once", "--store", store}, tmp + "/before.log") != 0)
        die("the older qcship failed; see " + tmp + "/before.log");
    return bench_now_s() - t0;
}

// One unit's commits as the station makes them. false on a store error.
bool station_unit(int i) {
    RecError err;
    RecMac carried{0x00, 0xFF, 0x00, (uint8_t)(i >> 16), (uint8_t)(i >> 8), (uint8_t)i};
    RecMac given{0x02, 0xA0, 0x10, (uint8_t)(i >> 16), (uint8_t)(i >> 8), (uint8_t)i};
    if (!rec_pass_begin(carried, given, false, &err)) return false;
    rec_pass().fw_file = "fw.bin";
    rec_pass().fw_size = 524288;
    const RecStepKind kinds[] = {RecStepKind::Firmware, RecStepKind::MacWrite, RecStepKind::FactoryReset};
    for (RecStepKind k : kinds)
        if (!rec_step_begin(k, k == RecStepKind::MacWrite ? given : carried, k == RecStepKind::MacWrite, &err) ||
            !rec_step_end(0, &err))
            return false;
    RecPass &p = rec_pass();
    p.tested = p.label = given;
    p.model = "PS-1000";
    p.ident_replies = 1;
    rec_pass_row(0, "LPT1", 100, 100, 0, 0);
    rec_pass_row(1, "UTP(100M)", 3, 3, 0, 0);
    p.banner = 0;
    rec_pass_event(RecEventKind::Next);
    return rec_pass_end(RecOutcome::Passed, &err);
}

RecRun bench_run() {
    RecRun r;
    r.argv = {"qcstation", "1", "5", "3", "5", "10", "1", "02A0", "000000", "FFFFFF", "2"};
    r.phase = 2;
    r.barcode = 1;
    r.check_range = 1;
    r.mac_head = {0x02, 0xA0};
    r.mac_high = {0xFF, 0xFF, 0xFF};
    r.net = "vde:///tmp/qcnet";
    r.frame = "ETHERNET_II";
    return r;
}

void open_store(const std::string &path) {
    RecError err;
    if (!rec_open(path.c_str(), &err) || !rec_run_begin(bench_run(), &err)) die(err.text);
}

void close_store() {
    RecError err;
    if (!rec_run_end(0, &err)) die(err.text);
    station_reset();
}

}  // namespace

int main(int argc, char **argv) {
    int backlog = 10000, rounds = 3, units = 100, unit_rounds = 5, pace_ms = 25;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        int v = atoi(argv[i + 1]);
        if (o == "--write-backlog") {  // only the backlog's store, at the path given
            open_store(argv[i + 1]);
            for (int k = 0; k < backlog; k++)
                if (!station_unit(k)) die("writing the backlog failed");
            close_store();
            return 0;
        }
        if (o == "--backlog") backlog = v;
        else if (o == "--rounds") rounds = v;
        else if (o == "--units") units = v;
        else if (o == "--unit-rounds") unit_rounds = v;
        else if (o == "--pace-ms") pace_ms = v;
    }
    PgCluster pg;
    pg.durable = true;
    pg.parent = "/dev/shm";
    std::string err;
    if (!pg_start(&pg, &err)) die(err);
    std::string tmp = "/tmp/qcship-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(tmp);

    // ---- records shipped per second ----
    // The backlog's store is written once (on tmpfs, so making it is quick) and shipped
    // into a fresh database each round.
    std::string shm = "/dev/shm/qcship-bench-" + std::to_string(getpid()) + ".db";
    open_store(shm);
    for (int i = 0; i < backlog; i++)
        if (!station_unit(i)) die("writing the backlog failed");
    close_store();
    std::vector<double> rate, copy_rate, before_rate;
    const char *before = getenv("BENCH_SHIP_BEFORE");
    setenv("PGPASSFILE", pg_passfile(pg).c_str(), 1);
    Exported shipped;
    for (int r = 0; r < rounds; r++) {
        std::string db = fresh_database(&pg, tmp);
        double t0 = bench_now_s();
        int st =
            wait_status(qcship_start(pg, station_conn(pg, db, shm), {"--once", "--store", shm}, tmp + "/ship.log"));
        double t = bench_now_s() - t0;
        std::string n = pg_value(pg, db, "SELECT count(*) FROM qc.passes");
        if (st != 0 || n != std::to_string(backlog)) die("shipping the backlog failed: " + n);
        rate.push_back(backlog / t);
        if (r == 0) shipped = export_records(pg, db);
        copy_rate.push_back(backlog / plain_copy(&pg, tmp, shipped));
        if (before && *before) before_rate.push_back(backlog / ship_before(&pg, tmp, before, shm));
    }
    printf(
        "== qcship: a backlog of %d records (median of %d rounds, batch 500), beside a plain COPY of the same "
        "records into the same schema, %d records a transaction ==\n",
        backlog, rounds, copy_chunk);
    printf("RESULT ship_records_per_s=%.0f (%.2f s for the backlog) copy_records_per_s=%.0f ratio=%.2f\n",
           bench_median(rate), backlog / bench_median(rate), bench_median(copy_rate),
           bench_median(rate) / bench_median(copy_rate));
    if (!before_rate.empty())
        printf("RESULT before_records_per_s=%.0f (%s) speedup=%.2f\n", bench_median(before_rate), before,
               bench_median(rate) / bench_median(before_rate));

    // ---- the station's unit time with and without qcship beside it ----
    std::string db = fresh_database(&pg, tmp);
    std::vector<double> without, with;
    for (int r = 0; r < 2 * unit_rounds; r++) {
        bool beside = r % 2 == 1;
        std::string store = tmp + "/station-" + std::to_string(r) + ".db";
        open_store(store);
        std::string log = tmp + "/beside-" + std::to_string(r) + ".log";
        pid_t ship = beside ? qcship_start(pg, station_conn(pg, db, store), {"--store", store}, log) : -1;
        // Timed from when qcship is connected and at work, as it is on a line all day.
        for (double until = bench_now_s() + 30; beside && bench_now_s() < until; usleep(10000)) {
            FILE *f = fopen(log.c_str(), "r");
            char line[512] = {};
            bool up = f && fgets(line, sizeof line, f) && strstr(line, "connected to");
            if (f) fclose(f);
            if (up) break;
        }
        std::vector<double> per;
        for (int i = 0; i < units; i++) {
            double t0 = bench_now_s();
            if (!station_unit(r * units + i)) die("a station commit failed");
            per.push_back((bench_now_s() - t0) * 1000);
            usleep((useconds_t)pace_ms * 1000);
        }
        close_store();
        if (ship > 0) {
            kill(ship, SIGTERM);
            if (wait_status(ship) != 0) die("qcship beside the station did not stop cleanly");
        }
        (beside ? with : without).push_back(bench_median(per));
    }
    double a = bench_median(without), b = bench_median(with);
    printf(
        "== the station's commits for one unit (8 synced commits to a store on disk), a unit "
        "every %d ms, %d units a round, %d rounds each, in turns ==\n",
        pace_ms, units, unit_rounds);
    printf("RESULT unit_ms_without=%.3f unit_ms_with=%.3f ratio=%.3f\n", a, b, b / a);
    printf("shipped beside the station: %s records\n", pg_value(pg, db, "SELECT count(*) FROM qc.passes").c_str());
    pg_stop(&pg);
    std::filesystem::remove_all(tmp);
    std::filesystem::remove(shm);
    std::filesystem::remove(shm + "-wal");
    std::filesystem::remove(shm + "-shm");
    std::filesystem::remove(shm + "-live");
    return 0;
}
