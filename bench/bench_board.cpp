// Benchmark of qcboard on a factory's worth of records: a throwaway PostgreSQL server on
// this machine with 1,000,000 passes (made by the server itself with generate_series in
// the central schema), a real qcboard reading it with the reporting role, and 50 clients
// each loading the factory page every 2 s. Prints the latency of the loads (median, p99,
// largest), qcboard's peak memory and its processor time per load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "tests/support/pg_cluster.h"

namespace {

// Ends the benchmark with status 1 from wherever it stands. Being [[noreturn]], it lets main go on
// after a failed check without an else branch.
[[noreturn]] void die(const std::string &why) {
    fprintf(stderr, "bench_board: %s\n", why.c_str());
    exit(1);
}

// 20 stations of 50,000 passes each over the last 60 days up to now, a run per station and
// day; every twelfth pass fails a table row, every fortieth a download; each passing
// phase-2 pass gives its own address (the ledger holds them all), every pass has its two
// table rows, and each station leaves a heartbeat a minute for the last day.
const char *k_generate = R"SQL(
SET synchronous_commit = off;
BEGIN;
CREATE TEMP TABLE k AS SELECT 20::bigint AS stations, 50000::bigint AS per_station, 60::bigint AS days,
    (extract(epoch FROM clock_timestamp()) * 1000)::bigint AS now_ms;
INSERT INTO qc.stations SELECT md5('station' || s)::uuid, (SELECT now_ms FROM k) - 61 * 86400000::bigint
    FROM generate_series(1, (SELECT stations FROM k)) s;
INSERT INTO qc.runs (station_id, run_id, started_utc_ms, ended_utc_ms, exit_status, version, host, pid, node, argv,
                     phase, barcode, fdelay, swdelay, utp_delay, factory_wait, check_srvname, download,
                     check_model, check_range, mac_head, mac_low, mac_high, model_chosen, net, frame, clock_rate,
                     guard, line)
    SELECT md5('station' || s)::uuid, d, k.now_ms - (k.days - d + 1) * 86400000,
           CASE WHEN d < k.days THEN k.now_ms - (k.days - d) * 86400000 - 60000 END, CASE WHEN d < k.days THEN 0 END,
           '2.21.0', 'line' || s,
           1000 + s, '0251430000' || lpad(to_hex(s), 2, '0'),
           '["qcstation","1","5","3","5","10","1","02A0","000000","FFFFFF","2"]'::jsonb,
           2, 1, 5, 3, 5, 10, 1, 1, 1, 1, '02A0' || upper(lpad(to_hex(s), 2, '0')), '000000', 'FFFFFF',
           'PS-1000', 'vde:///run/qcnet', 'ETHERNET_II', 1, false, 'line' || s
    FROM k, generate_series(1, (SELECT stations FROM k)) s, generate_series(1, (SELECT days FROM k)) d;
CREATE TEMP TABLE g AS
    SELECT s, i, md5('station' || s)::uuid AS station_id, md5('pass' || s || '/' || i)::uuid AS record_id,
           k.now_ms - (k.days * 86400000 * (k.per_station - i) / k.per_station) - 60000 AS at_ms,
           ((i - 1) * k.days / k.per_station) + 1 AS run_id,
           '02A0' || upper(lpad(to_hex(s), 2, '0')) || upper(lpad(to_hex(i), 6, '0')) AS given,
           '00FF' || upper(lpad(to_hex(s), 2, '0')) || upper(lpad(to_hex(i), 6, '0')) AS carried,
           i % 12 = 0 AS fails, i % 40 = 0 AS dl_fails
    FROM k, generate_series(1, (SELECT stations FROM k)) s, generate_series(1, (SELECT per_station FROM k)) i;
INSERT INTO qc.passes (station_id, record_id, run_id, seq, phase, after_tab, outcome, started_utc_ms, ended_utc_ms,
                       duration_ms, address_carried, address_new, address_tested, label, model, hw_version,
                       rom_version, fw_version, server_name, ident_replies, model_check, name_check, label_check,
                       fw_file, fw_size, fw_sha256, banner, final_reset, store_pos, shipped_utc_ms, board_id,
                       board_ambiguous, first_banner, rework, run_mono_ms, clock_step_ms, clock_stepped,
                       received_at)
    SELECT station_id, record_id, run_id, i, 2, false, CASE WHEN dl_fails THEN 'download_failed' ELSE 'pass' END,
           at_ms, at_ms + 41000, 41000, carried, given, CASE WHEN dl_fails THEN NULL ELSE given END, given,
           'PS-1000', 'B1', '1.02', '1.34', convert_to('PS-' || right(given, 6), 'UTF8'), 1, 0, 0, 0, 'fw.bin', 524288, NULL,
           CASE WHEN dl_fails THEN NULL WHEN fails THEN 2 ELSE 0 END, NOT dl_fails, i, at_ms + 42000, i, false,
           CASE WHEN dl_fails THEN NULL WHEN fails THEN 2 ELSE 0 END, 0, at_ms % 86400000, 0, false,
           to_timestamp((at_ms + 42000) / 1000.0)
    FROM g;
INSERT INTO qc.steps (station_id, record_id, step_no, kind, state, address, flag, result, started_utc_ms,
                      ended_utc_ms, duration_ms)
    SELECT station_id, record_id, 1, 'mac_write', 'done', given, 1, 0, at_ms + 1000, at_ms + 2000, 1000
    FROM g WHERE NOT dl_fails;
INSERT INTO qc.ledger (address, station_id, record_id, step_no, previous_address, label, written_utc_ms, result)
    SELECT given, station_id, record_id, 1, carried, given, at_ms + 1000, 0 FROM g WHERE NOT dl_fails;
INSERT INTO qc.pass_rows (station_id, record_id, row_no, label, sent, received, errors, state)
    SELECT station_id, record_id, r, CASE r WHEN 0 THEN 'LPT1' ELSE 'UTP(100M)' END::bytea,
           CASE r WHEN 0 THEN 1 ELSE 128 END, CASE WHEN r = 0 AND fails THEN 0 WHEN r = 0 THEN 1 ELSE 128 END,
           CASE WHEN r = 0 AND fails THEN 1 ELSE 0 END, CASE WHEN r = 0 AND fails THEN 2 ELSE 0 END
    FROM g, generate_series(0, 1) r WHERE NOT dl_fails;
INSERT INTO qc.heartbeats (station_id, at_utc_ms, last_record_id, store_pos, backlog, stored, host, version,
                           received_at, offset_ms)
    SELECT md5('station' || s)::uuid, k.now_ms - m * 60000, md5('pass' || s || '/' || (SELECT per_station FROM k))::uuid,
           (SELECT per_station FROM k), 0, 0, 'line' || s, '2.21.0',
           to_timestamp((k.now_ms - m * 60000) / 1000.0), 0
    FROM k, generate_series(1, (SELECT stations FROM k)) s, generate_series(0, 1439) m;
INSERT INTO qc.ship_progress (station_id, pass_pos, pass_record_id, updated_utc_ms) SELECT md5('station' || s)::uuid, (SELECT per_station FROM k),
    md5('pass' || s || '/' || (SELECT per_station FROM k))::uuid, (SELECT now_ms FROM k)
    FROM generate_series(1, (SELECT stations FROM k)) s;
COMMIT;
ANALYZE;
SELECT count(*) FROM qc.passes;
)SQL";

// Binds a loopback socket to port 0 so that the kernel picks an unused port, reads the choice back
// and closes the socket. The socket never listened or connected, so nothing lingers on the port
// and qcboard can bind it. Gives 0 when bind or getsockname fails.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    // sin_port is still zero here, which is what asks for a port of the kernel's choosing;
    // getsockname then overwrites the address with the real one, in network byte order.
    if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &n) == 0) port = ntohs(a.sin_port);
    close(s);
    return port;
}

// One load of a page on a fresh connection (as a browser's reload after its idle
// connection was dropped): the HTTP status, 0 when nothing whole came back; the reply's
// size in *bytes, and the reply itself in *reply when given.
int load(int port, const char *path, size_t *bytes, std::string *reply = nullptr) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // "Connection: close" is what ends the read loop below: no Content-Length is parsed, the reply
    // is over when the server closes and recv returns 0.
    std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string got;
    // MSG_NOSIGNAL turns a connection the server has already closed into a send error; without it
    // SIGPIPE would kill the whole benchmark. A refused connection or a short send leaves the
    // reply empty, which gives status 0.
    if (connect(s, (sockaddr *)&a, sizeof a) == 0 &&
        send(s, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size()) {
        char buf[65536];
        for (;;) {
            pollfd p{s, POLLIN, 0};
            // The 10 s limit starts anew for each chunk, so it bounds the server's silence and not
            // the length of the whole load.
            if (poll(&p, 1, 10000) <= 0) break;
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
    }
    close(s);
    *bytes = got.size();
    if (reply) *reply = got;
    // Both prefixes are nine characters long, so the status digits start at offset 9: "HTTP/1.1
    // 200 OK" gives 200. An empty reply matches neither and gives 0.
    if (got.compare(0, 9, "HTTP/1.1 ") != 0 && got.compare(0, 9, "HTTP/1.0 ") != 0) return 0;
    return atoi(got.c_str() + 9);
}

// One more pass of station 1, now, in its last run.
const char *k_one_more = R"SQL(
INSERT INTO qc.passes (station_id, record_id, run_id, seq, phase, after_tab, outcome, started_utc_ms, ended_utc_ms,
                       duration_ms, address_carried, address_new, address_tested, label, model, hw_version,
                       rom_version, fw_version, server_name, fw_file, banner, final_reset, store_pos, shipped_utc_ms,
                       board_id, board_ambiguous, first_banner, rework)
    SELECT md5('station1')::uuid, md5('one more' || clock_timestamp())::uuid, 60, 50001, 2, false, 'pass', t, t, 0,
           '00FF01FFFFFE', '02A001FFFFFE', '02A001FFFFFE', '02A001FFFFFE', 'PS-1000', 'B1', '1.02', '1.34',
           'PS-FFFFFE', 'fw.bin', 0, true, 50001, t, 50001, false, 0, 0
    FROM (SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint AS t) n;
)SQL";

// Today's passes of every station, as /metrics counts them; -1 when it cannot be read.
int64_t passes_today(int port) {
    size_t n = 0;
    std::string reply;
    if (load(port, "/metrics", &n, &reply) != 200) return -1;
    int64_t sum = 0;
    // The leading newline ties the match to the start of a line, which passes over "# HELP" and "#
    // TYPE" lines, and the brace keeps out longer metric names that begin the same way.
    for (size_t at = reply.find("\nqcboard_passes_today{"); at != std::string::npos;
         at = reply.find("\nqcboard_passes_today{", at + 1)) {
        // The value follows the last space of the line, so a space inside a label's value does no
        // harm: a line ending in "} 12" adds 12. The check against the line's start rejects a line
        // without any space, where rfind would land on an earlier line.
        size_t end = reply.find('\n', at + 1), space = reply.rfind(' ', end);
        if (space != std::string::npos && space > at) sum += atoll(reply.c_str() + space + 1);
    }
    return sum;
}

// Kilobytes of a "Name:   N kB" line of /proc/PID/status.
long status_kb(int pid, const char *name) {
    // Gives -1 when the file or the line cannot be found, which the memory verdict in main counts
    // as a miss. For "VmHWM:    51200 kB" atol skips the blanks, stops at the unit and gives
    // 51200.
    std::string s = bench_read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find(std::string(name) + ":");
    return at == std::string::npos ? -1 : atol(s.c_str() + at + strlen(name) + 1);
}

// User and system time of the process, in seconds.
double cpu_s(int pid) {
    std::string s = bench_read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces and parentheses, so only
    // the last ')' marks reliably where the plain fields begin.
    size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::vector<std::string> f;
    // Starting two past the parenthesis skips the space after it, so f[0] is the process state,
    // field 3 of the line. The times are in clock ticks: at 100 ticks a second, 150 user and 50
    // system ticks make 2.0 s.
    for (size_t i = close_paren + 2, j; i < s.size(); i = j + 1) {
        j = s.find(' ', i);
        if (j == std::string::npos) j = s.size();
        f.push_back(s.substr(i, j - i));
    }
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    return f.size() > 12 ? (atof(f[11].c_str()) + atof(f[12].c_str())) / (double)sysconf(_SC_CLK_TCK) : 0;
}

// Nearest-rank quantile, always one of the samples and never a value between two. It sorts its own
// copy, so the caller's order stays. q must be above 0 and at most 1; 1 gives the largest sample,
// and an empty set gives 0.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Ranks count from 1, hence the subtraction: of 1500 samples the 0.99 quantile is rank 1485,
    // index 1484; of 4 samples the median is the second, the lower of the middle two.
    size_t i = (size_t)std::ceil(q * (double)v.size()) - 1;
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char **argv) {
    int clients = 50, seconds = 60;
    double every_s = 2;
    // Options come as name and value, so the loop takes two words at a time.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--clients")) clients = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--seconds")) seconds = atoi(argv[i + 1]);
        else die("usage: bench_board [--clients N] [--seconds S]");
    }
    // Checked before the server is started, so that a missing binary shows at once and not after
    // the million passes have been made.
    if (access(QCBOARD_BIN, X_OK) != 0) die(std::string(QCBOARD_BIN) + " is missing: build it first");
    PgCluster pg;
    pg.parent = "/dev/shm";  // the factory's server has a disk of its own; this machine's stays out of the figures
    std::string err;
    if (!pg_start(&pg, &err)) die("the throwaway server: " + err);
    std::string db = pg_new_database(&pg, &err);
    if (db.empty()) die(err);
    // libpq looks up passwords in the file this variable names. It is set in this process so that
    // qcship and qcboard, started later, inherit it.
    setenv("PGPASSFILE", pg_passfile(pg).c_str(), 1);
    // The assignment in front of the command sets the variable for qcship alone, and the single
    // quotes keep the connection string's spaces from splitting it. The output goes to a file so
    // that a failure can be reported with its text.
    std::string init =
        "QCSHIP_DATABASE='" + pg_tcp(pg, db, "qc_owner") + "' " QCSHIP_BIN " --init >'" + pg.dir + "/init.log' 2>&1";
    if (system(init.c_str()) != 0) die("qcship --init failed: " + bench_read_file(pg.dir + "/init.log"));
    std::string out, grants = bench_read_file(QC_SOURCE_DIR "/ship/grants.sql");
    if (!pg_sql(pg, db, grants, &out, &err)) die("grants.sql: " + err);
    // The clock starts once schema and grants are in place, so the printed time is about the
    // records and not about setting up the server. k_generate inserts into qc tables and therefore
    // has to follow --init.
    double t0 = bench_now_s();
    if (!pg_sql(pg, db, k_generate, &out, &err)) die("making the passes: " + err);
    std::string passes = pg_value(pg, db, "SELECT count(*) FROM qc.passes");
    printf("database: %s passes, %s table rows, %s ledger entries, made in %.1f s\n", passes.c_str(),
           pg_value(pg, db, "SELECT count(*) FROM qc.pass_rows").c_str(),
           pg_value(pg, db, "SELECT count(*) FROM qc.ledger").c_str(), bench_now_s() - t0);

    int port = free_port();
    std::string listen = "127.0.0.1:" + std::to_string(port), conn = pg_tcp(pg, db, "qcreport");
    std::string log = pg.dir + "/qcboard.log";
    // Forked before the client threads are started, so none of them can hold a lock that the child
    // would need before its exec.
    pid_t board = fork();
    if (board == 0) {
        // The kernel sends qcboard SIGTERM when this process ends, and the setting survives the
        // exec. This covers the die() calls further down that do not stop the board themselves.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        FILE *f = freopen(log.c_str(), "w", stderr);
        // Standard output joins standard error in the log, which is what gets printed when qcboard
        // does not come up.
        if (f) dup2(fileno(f), 1);
        execl(QCBOARD_BIN, QCBOARD_BIN, "--central", conn.c_str(), "--listen", listen.c_str(), (char *)nullptr);
        // Reached only when the exec failed. _exit leaves the copied stdio buffers unwritten; exit
        // would print the parent's pending "database:" line a second time when output is not a
        // terminal.
        _exit(127);
    }
    size_t bytes = 0;
    // Until qcboard listens, connections are refused and load gives 0 at once, so the loop asks
    // about every 50 ms, for up to two minutes.
    double up_until = bench_now_s() + 120;
    while (bench_now_s() < up_until && load(port, "/healthz", &bytes) != 200) usleep(50000);
    // The loop ends either on a 200 or on the deadline; asking once more tells which.
    if (load(port, "/healthz", &bytes) != 200) {
        kill(board, SIGTERM);
        die("qcboard did not come up: " + bench_read_file(log));
    }
    // Timed alone, before any client runs, so whatever a first request costs extra is shown apart
    // and stays out of the percentiles.
    double first = bench_now_s();
    int first_status = load(port, "/", &bytes);
    first = bench_now_s() - first;
    printf("first load of the factory page: status %d, %zu bytes, %.1f ms\n", first_status, bytes, first * 1000);

    // Guards lat, which all client threads append to; failed is atomic and needs no lock.
    std::mutex m;
    std::vector<double> lat;
    std::atomic<int> failed{0};
    // Processor time is counted from here, leaving out qcboard's start and the first load. The
    // schedule begins 0.1 s ahead to give the threads time to exist before their first load is
    // due.
    double cpu0 = cpu_s(board), start = bench_now_s() + 0.1;
    std::vector<std::thread> th;
    // c is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because main joins the threads before those variables go away.
    for (int c = 0; c < clients; c++)
        th.emplace_back([&, c] {
            // The clients' loads are spread evenly over each 2-second round, as independent
            // screens fall.
            double next = start + every_s * c / clients;
            // Loads follow a fixed timetable and not the end of the previous one. With 50 clients,
            // client 25 is due at 1 s, 3 s, 5 s and so on; after a load of 3 s the next is already
            // overdue and starts at once. Over 60 s each client makes about 30 loads, some 1500
            // together.
            while (next < start + seconds) {
                double wait = next - bench_now_s();
                if (wait > 0) usleep((useconds_t)(wait * 1e6));
                // Latency runs from the actual start of the load, connecting included, not from
                // the time it was due.
                double a = bench_now_s();
                size_t n = 0;
                int st = load(port, "/", &n);
                double took = bench_now_s() - a;
                // A failed load is counted and its time still goes into lat, so the number of
                // loads printed includes the failures.
                if (st != 200) failed++;
                {
                    // The lock covers the append alone; holding it during the load would make the
                    // clients wait for each other and spoil the figures.
                    std::lock_guard<std::mutex> g(m);
                    lat.push_back(took * 1000);
                }
                next += every_s;
            }
        });
    // qcboard's resident memory, sampled while it serves (the peak is VmHWM beside it);
    // half-way through, one more pass reaches the database and the time until /metrics
    // counts it is how fresh the board is at this size.
    long rss_max = 0;
    // Stays -1 when the extra pass is not seen in time; the report below tests for a negative
    // value.
    double fresh_s = -1;
    bool inserted = false;
    int64_t before = -1;
    while (bench_now_s() < start + seconds) {
        rss_max = std::max(rss_max, status_kb(board, "VmRSS"));
        // Happens once, at 30 s of a 60 s run, while the clients keep loading. The flag is set
        // first so that later rounds only sample memory.
        if (!inserted && bench_now_s() >= start + seconds / 2.0) {
            inserted = true;
            // The count has to be read before the insert, since afterwards it might already
            // include the new pass and the wait would look for one more that never comes.
            before = passes_today(port);
            // k_one_more uses run 60 and sequence number 50001, which follow from the 60 days and
            // 50,000 passes per station in k_generate; change those sizes and this statement must
            // change too.
            if (!pg_sql(pg, db, k_one_more, &out, &err)) die("one more pass: " + err);
            // The clock starts when the insert has returned, so the figure is the board's delay
            // and not the database's. The /metrics loads made while waiting add to qcboard's
            // processor time but not to lat.
            double at = bench_now_s();
            while (bench_now_s() < at + 10 && passes_today(port) <= before) usleep(10000);
            // The wait above ends on the new count or after 10 s; reading the count again decides
            // between them, and that read is part of the time measured.
            if (passes_today(port) > before) fresh_s = bench_now_s() - at;
            continue;
        }
        usleep(200000);
    }
    // After the joins no thread touches lat, so it is read below without the lock, and loads still
    // under way at the end of the run are in both the latencies and the processor time.
    for (auto &t : th) t.join();
    double cpu = cpu_s(board) - cpu0;
    // Read while qcboard still runs: the memory lines of its status file are gone once it has
    // exited. Being the kernel's own peak, it also catches growth between the samples.
    long hwm = status_kb(board, "VmHWM");
    kill(board, SIGTERM);
    double p50 = quantile(lat, 0.5), p99 = quantile(lat, 0.99), top = quantile(lat, 1);
    printf("%d clients, each the factory page every %.0f s for %d s: %zu loads, %d not 200\n", clients, every_s,
           seconds, lat.size(), failed.load());
    // One failed load is enough to miss the target, however fast the others were. A missed target
    // only changes the printed word; the exit status stays 0.
    printf("latency: median %.1f ms, p99 %.1f ms (target at most 100 ms) %s, largest %.1f ms\n", p50, p99,
           p99 <= 100 && failed == 0 ? "ok" : "ABOVE TARGET", top);
    // The limit is compared in kilobytes, 65536 for 64 MB, and an unreadable peak of -1 does not
    // pass. As an example, 3 s of processor time over 1500 loads in 60 s prints 2.00 ms a load and
    // 5.0 % of a core.
    printf(
        "qcboard: peak memory %.1f MB (VmHWM; target at most 64 MB) %s, largest sampled %.1f MB; "
        "processor time %.2f ms a load, %.1f %% of one core over the run (its poller included)\n",
        hwm / 1024.0, hwm >= 0 && hwm <= 64 * 1024 ? "ok" : "ABOVE TARGET", rss_max / 1024.0,
        lat.empty() ? 0 : cpu * 1000 / (double)lat.size(), 100 * cpu / seconds);
    if (fresh_s < 0) printf("a pass that reached the database did not show in /metrics within 10 s ABOVE TARGET\n");
    else
        printf("a pass that reached the database showed in /metrics after %.2f s (target within 2 s) %s\n", fresh_s,
               fresh_s <= 2 ? "ok" : "ABOVE TARGET");
    // The same figures as name=value pairs on one line; board_fresh_s is -1.00 when the extra pass
    // was not seen.
    printf("RESULT board_fresh_s=%.2f board_p99_ms=%.1f board_p50_ms=%.1f board_hwm_kb=%ld board_failed=%d\n", fresh_s,
           p99, p50, hwm, failed.load());
    pg_stop(&pg);
    return 0;
}
