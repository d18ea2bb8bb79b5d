// Benchmark of qcreport --central against a throwaway PostgreSQL server: a factory of ten
// stations with N passes made in the server with generate_series (shipping them would take
// longer than the benchmark), then each report timed beside a hand-written SQL aggregate of
// the same figures, with qcreport's peak memory and the bytes the server sent it.
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "tests/support/pg_cluster.h"

namespace {

[[noreturn]] void die(const std::string &why) {
    fprintf(stderr, "bench_central: %s\n", why.c_str());
    exit(1);
}

struct Run {
    int status = -1;
    double seconds = 0;
    long max_rss_kb = 0;
};

// Runs a program with PGPASSFILE set, standard output to /dev/null (standard error to
// errors when given): its status, wall time and peak resident memory.
Run run(const PgCluster &pg, const std::vector<std::string> &args, const std::string &errors = "") {
    fflush(stdout);  // else the child's freopen writes what this one has not yet
    double t0 = bench_now_s();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("PGPASSFILE", pg_passfile(pg).c_str(), 1);
        if (!freopen("/dev/null", "w", stdout)) _exit(127);
        if (!errors.empty() && !freopen(errors.c_str(), "w", stderr)) _exit(127);
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    Run r;
    r.seconds = bench_now_s() - t0;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.max_rss_kb = ru.ru_maxrss;
    return r;
}

// 2027-01-01T00:00Z; each station's passes 30 s apart from there.
constexpr long long T0 = 1798761600000LL;

// The factory in the server, in the central schema: per station one run, and passes of
// which every tenth fails its LPT1 row and the next is its re-test (the same board,
// carrying the address the failed pass wrote), every 97th fails its download, every 211th
// is interrupted in its MAC write; each pass with two table rows, three steps and an event.
std::string factory_sql(int stations, long long per_station) {
    char sql[8192];
    snprintf(sql, sizeof sql, R"SQL(
INSERT INTO qc.stations SELECT md5('station' || s)::uuid, %lld FROM generate_series(1, %d) s;
INSERT INTO qc.runs SELECT md5('station' || s)::uuid, 1, %lld, NULL, NULL, '2.21.0', 'host' || s, 100, '000000000001',
    '["qcstation"]', 2, 1, 5, 3, 5, 10, 1, 1, 1, 1, '02A0', '000000', 'FFFFFF', '\x', 'vde', 'ETHERNET_II', 1, false,
    NULL, NULL, NULL FROM generate_series(1, %d) s;
CREATE TEMP TABLE g AS SELECT s, i, md5('station' || s)::uuid AS st, md5(s || ':' || i)::uuid AS rid,
    %lld + i * 30000 + s * 1000 AS t,
    CASE WHEN i %% 10 = 1 THEN 'fail' WHEN i %% 97 = 0 THEN 'download_failed' WHEN i %% 211 = 0 THEN 'interrupted'
         ELSE 'pass' END AS outcome,
    CASE WHEN i %% 10 = 2 THEN i - 1 ELSE i END AS board,
    '02A0' || lpad(upper(to_hex(s * 16777216 + (CASE WHEN i %% 10 = 2 THEN i - 1 ELSE i END))), 8, '0') AS given,
    CASE WHEN i %% 10 = 2 THEN '02A0' || lpad(upper(to_hex(s * 16777216 + i - 1)), 8, '0')
         ELSE '00FF' || lpad(upper(to_hex(s * 16777216 + i)), 8, '0') END AS carried
    FROM generate_series(1, %d) s, generate_series(1::bigint, %lld) i;
INSERT INTO qc.passes SELECT st, rid, 1, i, 2, false, outcome, t, t + 25000, 25000, carried, given, given, given,
    'PS-1000', 'HW 1.0', 'ROM 2.1', 'FW 3.2', convert_to('PS-' || i, 'UTF8'), 1, 0, 0, 0, 'fw.bin', 524288, NULL,
    CASE WHEN outcome = 'pass' THEN 0 ELSE 2 END, true, i, t, board, false, CASE WHEN outcome = 'pass' THEN 0 ELSE 2
    END, 0, i * 30000, 0, false FROM g;
INSERT INTO qc.pass_rows SELECT st, rid, 0, 'LPT1', 100, 100, 0, CASE WHEN outcome = 'fail' THEN 2 ELSE 0 END FROM g;
INSERT INTO qc.pass_rows SELECT st, rid, 1, 'UTP(100M)', 128, 128, 0, 0 FROM g;
INSERT INTO qc.steps SELECT st, rid, 0, 'firmware', 'done', carried, 0,
    CASE WHEN outcome = 'download_failed' THEN -4 ELSE 0 END, t + 1000, t + 9000, 8000 FROM g;
INSERT INTO qc.steps SELECT st, rid, 1, 'mac_write', CASE WHEN outcome = 'interrupted' THEN 'interrupted' ELSE 'done'
    END, given, 1, CASE WHEN outcome = 'interrupted' THEN NULL ELSE 0 END, t + 10000, t + 11000, 1000 FROM g
    WHERE outcome <> 'download_failed';
INSERT INTO qc.steps SELECT st, rid, 2, 'factory_reset', 'done', given, 0, 0, t + 12000, t + 20000, 8000 FROM g
    WHERE outcome IN ('pass', 'fail');
INSERT INTO qc.pass_events SELECT st, rid, 0, t + 24000, 'next', NULL, 0 FROM g;
ANALYZE;
)SQL",
             T0, stations, T0, stations, T0, stations, per_station);
    return sql;
}

// The same figures as summary --by day, written by hand: passes and failing passes per
// day, and the boards by their first judged pass, passed at their last, first-pass.
const char *hand_summary_sql =
    "SELECT date_trunc('day', to_timestamp(started_utc_ms / 1000.0) AT TIME ZONE 'UTC'), count(*), count(*) FILTER "
    "(WHERE outcome IN ('fail', 'download_failed', 'interrupted')) FROM qc.passes WHERE started_utc_ms >= $1::bigint "
    "GROUP BY 1; "
    "WITH b AS (SELECT station_id, board, (array_agg(started_utc_ms ORDER BY run_id, seq))[1] AS t, "
    "(array_agg(outcome ORDER BY run_id, seq))[1] AS first, (array_agg(outcome ORDER BY run_id DESC, seq DESC))[1] "
    "AS last, count(*) AS n FROM (SELECT *, %s AS board FROM qc.passes WHERE outcome <> 'aborted') p %s GROUP BY 1, "
    "2) "
    "SELECT date_trunc('day', to_timestamp(t / 1000.0) AT TIME ZONE 'UTC'), count(*), count(*) FILTER (WHERE last = "
    "'pass'), count(*) FILTER (WHERE n = 1 AND first = 'pass') FROM b WHERE t >= $1::bigint GROUP BY 1";

// The rest of the page's figures by hand: the causes of failing passes, the addresses
// given to two boards, the interrupted passes with their journal. %s: the board column.
const char *hand_page_sql =
    "SELECT encode(r.label, 'escape'), count(*) FROM qc.passes p JOIN qc.pass_rows r USING (station_id, record_id) "
    "WHERE p.started_utc_ms >= $1::bigint AND p.outcome = 'fail' AND r.state = 2 GROUP BY 1; "
    "SELECT s.result, count(*) FROM qc.passes p JOIN qc.steps s USING (station_id, record_id) WHERE "
    "p.started_utc_ms >= $1::bigint AND p.outcome = 'download_failed' AND s.kind = 'firmware' GROUP BY 1; "
    "SELECT count(*) FILTER (WHERE ident_replies = 0), count(*) FILTER (WHERE model_check <> 0), count(*) FILTER "
    "(WHERE name_check <> 0), count(*) FILTER (WHERE label_check <> 0) FROM qc.passes WHERE started_utc_ms >= "
    "$1::bigint AND outcome = 'fail'; "
    "SELECT address FROM (SELECT DISTINCT s.address, p.station_id, p.%s FROM qc.steps s JOIN qc.passes p USING "
    "(station_id, record_id) WHERE s.kind = 'mac_write' AND s.flag = 1 AND p.phase = 2 AND s.address IN (SELECT "
    "g.address FROM qc.passes q JOIN qc.steps g USING (station_id, record_id) WHERE q.started_utc_ms >= $1::bigint "
    "AND g.kind = 'mac_write')) x GROUP BY 1 HAVING count(*) > 1; "
    "SELECT p.*, (SELECT json_agg(s) FROM qc.steps s WHERE s.station_id = p.station_id AND s.record_id = "
    "p.record_id), (SELECT json_agg(r) FROM qc.pass_rows r WHERE r.station_id = p.station_id AND r.record_id = "
    "p.record_id) FROM qc.passes p WHERE p.started_utc_ms >= $1::bigint AND p.outcome = 'interrupted'";

// Times one SQL text (statements separated by "; " at the top level) over libpq.
double time_sql(PGconn *c, const std::string &text, long long since) {
    std::string p = std::to_string(since);
    const char *v[] = {p.c_str()};
    double t0 = bench_now_s();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("; ", at);
        if (end == std::string::npos) end = text.size();
        std::string one = text.substr(at, end - at);
        PGresult *r = PQexecParams(c, one.c_str(), 1, nullptr, v, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK) die(std::string("hand-written SQL: ") + PQerrorMessage(c));
        PQclear(r);
        at = end + 2;
    }
    return bench_now_s() - t0;
}

}  // namespace

int main(int argc, char **argv) {
    long long passes = 100000;
    int stations = 10, rounds = 3;
    std::string qcreport = QCREPORT_BIN, qcship = QCSHIP_BIN, board = "board_id", only;
    int hold = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string o = argv[i], v = argv[i + 1];
        if (o == "--passes") passes = atoll(v.c_str());
        else if (o == "--rounds") rounds = atoi(v.c_str());
        else if (o == "--qcreport") qcreport = v;        // another build of it (e.g. before a change)
        else if (o == "--qcship") qcship = v;            // and the qcship that makes its schema
        else if (o == "--board") board = v;              // the board column the hand-written SQL groups by
        else if (o == "--cases") only = "," + v + ",";   // some of the reports, by key
        else if (o == "--hold") hold = atoi(v.c_str());  // keep the server this many seconds, to look at plans
        else die("unknown option " + o);
    }
    PgCluster pg;
    pg.durable = true;
    pg.parent = "/dev/shm";
    std::string err, out;
    if (!pg_start(&pg, &err)) die(err);
    std::string db = pg_new_database(&pg, &err);
    if (db.empty()) die(err);
    std::string tmp = "/tmp/qcreport-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(tmp);
    setenv("QCSHIP_DATABASE", pg_tcp(pg, db, "qc_owner").c_str(), 1);
    if (run(pg, {qcship, "--init"}, tmp + "/init.log").status != 0)
        die("qcship --init failed; see " + tmp + "/init.log");
    std::string grants;
    if (FILE *f = fopen(QC_SOURCE_DIR "/ship/grants.sql", "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) grants.append(buf, n);
        fclose(f);
    }
    if (!pg_sql(pg, db, grants, &out, &err)) die(err);
    double t0 = bench_now_s();
    if (!pg_sql(pg, db, factory_sql(stations, passes / stations), &out, &err)) die(err);
    printf("== qcreport --central: %lld passes of %d stations made in the server in %.1f s (%s) ==\n", passes, stations,
           bench_now_s() - t0, pg_value(pg, db, "SELECT pg_size_pretty(pg_database_size(current_database()))").c_str());

    if (hold > 0) {
        printf("holding: psql 'host=127.0.0.1 port=%d dbname=%s user=qcreport' with PGPASSFILE=%s\n", pg.port,
               db.c_str(), pg_passfile(pg).c_str());
        fflush(stdout);
        sleep((unsigned)hold);
    }
    long long last_t = T0 + (passes / stations) * 30000LL + stations * 1000LL;
    long long day = last_t - 86400000LL;
    char since[64];
    time_t ds = (time_t)(day / 1000);
    tm u{};
    gmtime_r(&ds, &u);
    strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%SZ", &u);
    char unit[16];
    snprintf(unit, sizeof unit, "02A0%08llX", 5 * 16777216LL + passes / stations / 2 * 10 + 1);

    std::string conn = pg_tcp(pg, db, "qcreport");
    PGconn *c = PQconnectdb((conn + " password=" + pg.report_password).c_str());
    if (PQstatus(c) != CONNECTION_OK) die(PQerrorMessage(c));
    // Over the day only the boards with a pass in it are looked at, as one would by hand.
    char hand[4096], hand_window[4096];
    snprintf(hand, sizeof hand, hand_summary_sql, board.c_str(), "");
    snprintf(hand_window, sizeof hand_window, hand_summary_sql, board.c_str(),
             ("WHERE (station_id, board) IN (SELECT station_id, " + board +
              " FROM qc.passes WHERE started_utc_ms >= $1::bigint)")
                 .c_str());

    TcpProxy proxy;
    if (!proxy_start(&proxy, pg.port, 0, &err)) die(err);
    std::string counted = pg_tcp(pg, db, "qcreport", proxy.port);
    struct Case {
        const char *key, *name;
        std::vector<std::string> args;
        bool summary;  // compared with the hand-written aggregate (the page: with the rest of it)
        bool windowed;
    };
    std::string page = tmp + "/page.html";
    std::vector<Case> cases = {
        {"summary_whole", "summary, whole history", {"--tz", "UTC", "summary"}, true, false},
        {"summary_day", "summary, the last day", {"--tz", "UTC", "--since", since, "summary"}, true, true},
        {"html_whole", "html, whole history", {"--tz", "UTC", "html", page}, true, false},
        {"html_day", "html, the last day", {"--tz", "UTC", "--since", since, "html", page}, true, true},
        {"failures_whole", "failures, whole history", {"--tz", "UTC", "failures"}, false, false},
        {"duplicates_whole", "duplicates, whole history", {"--tz", "UTC", "duplicates"}, false, false},
        {"duplicates_day", "duplicates, the last day", {"--tz", "UTC", "--since", since, "duplicates"}, false, true},
        {"failures_day", "failures, the last day", {"--tz", "UTC", "--since", since, "failures"}, false, true},
        {"interrupted_day", "interrupted, the last day", {"--tz", "UTC", "--since", since, "interrupted"}, false, true},
        {"unit", "unit, one address", {"--tz", "UTC", "unit", unit}, false, false},
    };
    char page_sql[4096];
    snprintf(page_sql, sizeof page_sql, hand_page_sql, board.c_str());
    double hand_whole = 0, hand_day = 0, page_whole = 0, page_day = 0;
    {
        std::vector<double> w, d, pw, pd;
        for (int r = 0; r < rounds; r++) {
            w.push_back(time_sql(c, hand, INT64_MIN));
            d.push_back(time_sql(c, hand_window, day));
            pw.push_back(time_sql(c, page_sql, INT64_MIN));
            pd.push_back(time_sql(c, page_sql, day));
        }
        hand_whole = bench_median(w);
        hand_day = bench_median(d);
        page_whole = hand_whole + bench_median(pw);
        page_day = hand_day + bench_median(pd);
    }
    printf(
        "hand-written SQL of the summary's figures: whole history %.1f ms, the last day %.1f ms; of the page's: "
        "%.1f ms, %.1f ms\n",
        hand_whole * 1000, hand_day * 1000, page_whole * 1000, page_day * 1000);
    printf("%-28s %10s %8s %10s %12s  %s\n", "report", "ms", "x hand", "peak MB", "from server", "target");
    for (const Case &k : cases) {
        if (!only.empty() && only.find("," + std::string(k.key) + ",") == std::string::npos) continue;
        std::vector<double> t;
        long rss = 0;
        for (int r = 0; r < rounds; r++) {
            std::vector<std::string> a{qcreport, "--central", conn};
            a.insert(a.end(), k.args.begin(), k.args.end());
            Run x = run(pg, a);
            if (x.status != 0) die(std::string(k.name) + ": qcreport failed with status " + std::to_string(x.status));
            t.push_back(x.seconds);
            rss = std::max(rss, x.max_rss_kb);
        }
        proxy.to_client = 0;
        std::vector<std::string> a{qcreport, "--central", counted};
        a.insert(a.end(), k.args.begin(), k.args.end());
        if (run(pg, a).status != 0) die(std::string(k.name) + ": qcreport through the counter failed");
        double ms = bench_median(t) * 1000;
        char ratio[32] = "";
        bool page = !strncmp(k.key, "html", 4);
        double x =
            bench_median(t) / (page ? (k.windowed ? page_day : page_whole) : (k.windowed ? hand_day : hand_whole));
        if (k.summary) snprintf(ratio, sizeof ratio, "%.2f", x);
        // The targets: summary and html at most 2x the aggregate, unit 50 ms, 64 MB.
        bool ok = (!k.summary || x <= 2) && (strcmp(k.key, "unit") || ms <= 50) && rss <= 64 * 1024;
        printf("%-28s %10.1f %8s %10.1f %9.1f kB  %s\n", k.name, ms, ratio, rss / 1024.0, proxy.to_client / 1e3,
               ok ? "ok" : "ABOVE TARGET");
        printf("RESULT central_%s_ms=%.1f peak_mb=%.1f server_kb=%.1f\n", k.key, ms, rss / 1024.0,
               proxy.to_client / 1e3);
    }
    proxy_stop(&proxy);
    PQfinish(c);
    pg_stop(&pg);
    std::filesystem::remove_all(tmp);
    return 0;
}
