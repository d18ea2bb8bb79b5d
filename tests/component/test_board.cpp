// qcboard, the real program over HTTP: against a store written through the station's own
// calls and against a throwaway factory database shipped by the real qcship. Its routes,
// methods and bad requests, escaping of device strings, its figures beside qcreport's, the
// source going away and coming back, and the sign-in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "records/reader.h"
#include "station/station.h"
#include "tests/component/test_ship_rig.h"
#include "tests/support/http_client.h"
#include "tests/unit/test_records_support.h"

namespace {

struct BoardProc {
    int pid = -1, port = 0;
    std::string first_line;
};

// Starts qcboard with args (and env entries NAME=VALUE) and reads the port from its first
// line; port stays 0 when it ended first.
BoardProc board_start(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                      int *status = nullptr) {
    BoardProc b;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return b;
    b.pid = fork();
    if (b.pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        for (const std::string &e : env) putenv(strdup(e.c_str()));
        std::vector<char *> argv{strdup(QCBOARD_BIN)};
        for (const std::string &a : args) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        execv(QCBOARD_BIN, argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string got;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (got.find('\n') == std::string::npos && poll(&p, 1, 30'000) == 1 && read(out[0], &c, 1) == 1) got += c;
    close(out[0]);
    b.first_line = got;
    size_t colon = got.rfind(':');
    if (got.rfind("qcboard: listening on ", 0) == 0 && colon != std::string::npos)
        b.port = atoi(got.c_str() + colon + 1);
    if (!b.port && status) {
        int st = 0;
        waitpid(b.pid, &st, 0);
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        b.pid = -1;
    }
    return b;
}

// SIGTERM, and its exit status.
int board_end(BoardProc &b) {
    if (b.pid <= 0) return -1;
    kill(b.pid, SIGTERM);
    int st = 0;
    waitpid(b.pid, &st, 0);
    b.pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

HttpReply get(int port, const std::string &target, const std::string &headers = "") {
    HttpReply r;
    std::string err;
    EXPECT_TRUE(http_request(port, "GET", target, &r, &err, headers)) << target << ": " << err;
    return r;
}

// The value of one sample of /metrics, by its name and labels as written ("" for none).
std::optional<double> metric(const std::string &text, const std::string &name, const std::string &labels = "") {
    std::istringstream in(text);
    std::string want = labels.empty() ? name + " " : name + "{" + labels + "} ";
    for (std::string l; std::getline(in, l);)
        if (l.rfind(want, 0) == 0) return atof(l.c_str() + want.size());
    return std::nullopt;
}

double metric_sum(const std::string &text, const std::string &name, const std::string &labels) {
    std::istringstream in(text);
    double sum = 0;
    std::string want = name + "{" + labels;
    for (std::string l; std::getline(in, l);)
        if (l.rfind(want, 0) == 0) sum += atof(l.c_str() + l.rfind(' ') + 1);
    return sum;
}

// The figures of qcreport's total line: passes, fails, boards, passed, yield, first-pass yield.
std::vector<double> report_total(const std::string &summary) {
    std::istringstream in(summary);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("total ", 0) == 0) {
            std::istringstream f(l.substr(6));
            std::vector<double> v(6);
            std::string pct;
            f >> v[0] >> v[1] >> v[2] >> v[3] >> pct;
            v[4] = atof(pct.c_str());
            f >> pct;
            v[5] = atof(pct.c_str());
            return v;
        }
    return {};
}

std::vector<double> board_total(const std::string &metrics, const std::string &station) {
    std::string l = "station=\"" + station + "\"";
    auto one = [&](const char *name) {
        std::istringstream in(metrics);
        for (std::string x; std::getline(in, x);)
            if (x.rfind(std::string(name) + "{" + l, 0) == 0) return atof(x.c_str() + x.rfind(' ') + 1);
        return -1.0;
    };
    double boards = one("qcboard_boards_today"), passed = one("qcboard_boards_passed_today"),
           first = one("qcboard_first_pass_boards_today");
    auto pct = [](double part, double whole) { return whole ? std::round(1000 * part / whole) / 10 : 0; };
    return {metric_sum(metrics, "qcboard_passes_today", l),
            one("qcboard_failing_passes_today"),
            boards,
            passed,
            pct(passed, boards),
            pct(first, boards)};
}

std::string utc_iso(int64_t s) {
    time_t t = (time_t)s;
    tm g{};
    gmtime_r(&t, &g);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &g);
    return b;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string station_of(const std::string &store) {
    RecError err;
    RecReader *r = rec_read_open(store.c_str(), &err);
    std::string id = r ? rec_read_station_id(r) : "";
    rec_read_close(r);
    return id;
}

// A store of one station's last two minutes: a pass, a failure whose unit sent hostile
// device strings and a failing table row with a hostile label, its re-test, and an address
// given to a second board.
void board_store(const std::string &path) {
    RecError err;
    rt_now_ms = now_ms() - 120'000;
    rec_test_clock(rt_clock);
    ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(), &err)) << err.text;
    std::vector<RecRow> fine = {{"LPT1", 1, 1, 0, 0}, {"UTP(100M)", 128, 128, 0, 0}};
    ASSERT_NO_FATAL_FAILURE(rt_pass([&] {
        RtPass p = rt_given("00FF00000001", "02A000000001");
        p.rows = fine;
        return p;
    }()));
    RecMac c = rt_mac("00FF00000002"), g = rt_mac("02A000000002");
    ASSERT_TRUE(rec_pass_begin(c, g, false, &err)) << err.text;
    ASSERT_TRUE(rec_step_begin(RecStepKind::MacWrite, g, 1, &err)) << err.text;
    ASSERT_TRUE(rec_step_end(0, &err)) << err.text;
    rec_pass().tested = g;
    rec_pass().model = "<script>alert(1)</script>";
    rec_pass().server_name = "\"><img src=x>&amp;";
    rec_pass().rows = {{"<img src=x onerror=alert(2)>", 1, 0, 1, 2}};
    rec_pass().banner = 2;
    rec_pass_event(RecEventKind::Next);
    ASSERT_TRUE(rec_pass_end(RecOutcome::Passed, &err)) << err.text;
    ASSERT_NO_FATAL_FAILURE(rt_pass([&] {
        RtPass p;
        p.carried = "02A000000002";
        p.rows = fine;
        return p;
    }()));
    ASSERT_NO_FATAL_FAILURE(rt_pass([&] {
        RtPass p = rt_given("00FF00000003", "02A000000001");
        p.rows = fine;
        return p;
    }()));
    station_reset();
    rec_test_clock(nullptr);
}

std::string run(const std::string &cmd, int *status = nullptr) { return rt_run_cmd(cmd + " 2>&1", status); }

bool until(double seconds, const std::function<bool()> &pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pred();
}

struct BoardStore : ::testing::Test {
    RecTmp tmp;
    std::string store = tmp.file("line1.db");
    BoardProc b;
    void TearDown() override {
        if (b.pid > 0) {
            EXPECT_EQ(board_end(b), 0);
        }
        station_reset();
        rec_test_clock(nullptr);
    }
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--store", store, "--listen", "127.0.0.1:0", "--tz", "UTC"};
        args.insert(args.end(), extra.begin(), extra.end());
        b = board_start(args);
        ASSERT_GT(b.port, 0) << b.first_line;
    }
};

}  // namespace

TEST_F(BoardStore, EveryRouteAnswersAndEveryOtherRequestIsRefused) {
    ASSERT_NO_FATAL_FAILURE(board_store(store));
    ASSERT_NO_FATAL_FAILURE(start());
    std::string id = station_of(store);
    struct Case {
        std::string method, target;
        int status;
        const char *type;
    };
    const Case cases[] = {
        {"GET", "/", 200, "text/html"},
        {"HEAD", "/", 200, "text/html"},
        {"GET", "/part/factory", 200, "text/html"},
        {"GET", "/station/" + id, 200, "text/html"},
        {"GET", "/part/station/" + id, 200, "text/html"},
        {"GET", "/board/02A000000001", 200, "text/html"},
        {"GET", "/board?address=02a000000002", 200, "text/html"},
        {"GET", "/ranges", 200, "text/html"},
        {"GET", "/conflicts", 200, "text/html"},
        {"GET", "/metrics", 200, "text/plain; version=0.0.4"},
        {"GET", "/healthz", 200, "text/plain"},
        {"GET", "/board.css", 200, "text/css"},
        {"GET", "/board.js", 200, "text/javascript"},
        {"GET", "/nothing", 404, "text/html"},
        {"GET", "/station/" + std::string(32, 'a'), 404, "text/html"},
        {"GET", "/station/..%2F..%2Fetc%2Fpasswd", 400, "text/html"},
        {"GET", "/station/" + id + "x", 400, "text/html"},
        {"GET", "/board/02A00000000G", 400, "text/html"},
        {"GET", "/board?address=%3Cscript%3E", 400, "text/html"},
        {"GET", "/board", 400, "text/html"},
        {"GET", "/board/FFFFFFFFFFF0", 404, "text/html"},
        {"GET", "/" + std::string(3000, 'x'), 400, "text/plain"},
        {"POST", "/", 405, "text/plain"},
        {"PUT", "/metrics", 405, "text/plain"},
        {"DELETE", "/station/" + id, 405, "text/plain"},
        {"OPTIONS", "/", 405, "text/plain"},
        {"PATCH", "/healthz", 405, "text/plain"},
    };
    for (const Case &c : cases) {
        HttpReply r;
        std::string err;
        ASSERT_TRUE(http_request(b.port, c.method, c.target, &r, &err)) << c.method << " " << c.target << ": " << err;
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target.substr(0, 80);
        EXPECT_EQ(r.headers["content-type"].rfind(c.type, 0), 0u)
            << c.target.substr(0, 80) << ": " << r.headers["content-type"];
        EXPECT_EQ(r.headers["content-security-policy"].rfind("default-src 'none'; script-src 'self'", 0), 0u)
            << c.target.substr(0, 80);
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
        if (c.status == 405) {
            EXPECT_EQ(r.headers["allow"], "GET, HEAD");
        }
        if (c.method == "HEAD") {
            EXPECT_EQ(r.body, "");
        }
    }
    // Nothing on the page comes from elsewhere, and nothing is inline script or style.
    HttpReply page = get(b.port, "/");
    for (const char *no : {"http://", "https://", "<script>", "style=", "onload"})
        EXPECT_EQ(page.body.find(no), std::string::npos) << no;
    EXPECT_NE(page.body.find("<script src=\"/board.js\"></script>"), std::string::npos);

    // Bytes that are no HTTP get 400, and the server goes on.
    for (const std::string &raw :
         {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16),
          std::string("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"),
          std::string("GET /\x01\x02 HTTP/1.1\r\n\r\n"), std::string(70000, 'A') + "\r\n\r\n"}) {
        HttpReply r;
        std::string err;
        if (http_raw(b.port, raw, &r, &err)) {
            EXPECT_GE(r.status, 400) << raw.substr(0, 20);
        }
        EXPECT_LT(r.status, 500) << raw.substr(0, 20);
    }
    EXPECT_EQ(get(b.port, "/healthz").status, 200);
    // Read-only: the store holds what it held.
    EXPECT_EQ(rt_read_all(store).size(), 4u);
}

TEST_F(BoardStore, DeviceStringsShowAsText) {
    ASSERT_NO_FATAL_FAILURE(board_store(store));
    ASSERT_NO_FATAL_FAILURE(start());
    std::string station = get(b.port, "/station/" + station_of(store)).body;
    EXPECT_NE(station.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << station;
    EXPECT_NE(station.find("&quot;&gt;&lt;img src=x&gt;&amp;amp;"), std::string::npos) << station;
    std::string factory = get(b.port, "/").body;
    EXPECT_NE(factory.find("table row &lt;img src=x onerror=alert(2)&gt;"), std::string::npos) << factory;
    std::string unit = get(b.port, "/board/02A000000002").body;
    EXPECT_NE(unit.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << unit;
    for (const std::string *page : {&station, &factory, &unit}) {
        EXPECT_EQ(page->find("<script>alert"), std::string::npos);
        EXPECT_EQ(page->find("<img src"), std::string::npos);
    }
}

TEST_F(BoardStore, FiguresAreQcreportsAndANewRecordShowsWithoutARestart) {
    ASSERT_NO_FATAL_FAILURE(board_store(store));
    ASSERT_NO_FATAL_FAILURE(start());
    std::string id = station_of(store);
    std::string m = get(b.port, "/metrics").body;
    auto today = metric(m, "qcboard_today_start_timestamp_seconds");
    ASSERT_TRUE(today) << m;
    std::string report = run(std::string(QCREPORT_BIN) + " --store " + store + " --tz UTC --since " +
                             utc_iso((int64_t)*today) + " summary");
    std::vector<double> want = report_total(report);
    ASSERT_EQ(want.size(), 6u) << report;
    EXPECT_EQ(board_total(m, id), want) << m << report;
    // Four passes of three boards, one given an address twice (unless midnight fell within
    // the two minutes, which the equality above covers all the same).
    if (rt_now_ms / 1000 - 120 > *today) {
        EXPECT_EQ(want, (std::vector<double>{4, 1, 3, 3, 100, 66.7}));
    }
    EXPECT_EQ(metric(m, "qcboard_up"), 1.0);
    std::string factory = get(b.port, "/").body;
    char yield[32];
    snprintf(yield, sizeof yield, ">%.1f %%<", want[5]);
    EXPECT_NE(factory.find(yield), std::string::npos) << factory;

    // The station's hours are qcreport's by hour.
    std::string hours = run(std::string(QCREPORT_BIN) + " --store " + store + " --tz UTC --by hour --since " +
                            utc_iso((int64_t)*today) + " summary");
    std::string station = get(b.port, "/station/" + id).body;
    std::istringstream in(hours);
    int rows = 0;
    for (std::string l; std::getline(in, l);) {
        if (l.size() < 33 || !isdigit((unsigned char)l[0])) continue;
        std::string label = l.substr(0, 32);
        label.erase(label.find_last_not_of(' ') + 1);
        std::istringstream f(l.substr(32));
        long long passes, fails, units, passed;
        f >> passes >> fails >> units >> passed;
        std::string row = "data-h=\"Hour\">" + label + "</td><td class=\"n\" data-h=\"Boards\">" +
                          std::to_string(units) + "</td><td class=\"n\" data-h=\"Passed\">" + std::to_string(passed) +
                          "</td>";
        EXPECT_NE(station.find(row), std::string::npos) << row << "\n" << hours << station;
        rows++;
    }
    if (rt_now_ms / 1000 - 120 > *today) {
        EXPECT_GE(rows, 1) << hours;
    }

    // The station writes another record: the live part shows it, the server unchanged.
    std::string before = get(b.port, "/part/factory").body;
    RecError err;
    rt_now_ms = now_ms();
    rec_test_clock(rt_clock);
    ASSERT_TRUE(rec_open(store.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(), &err)) << err.text;
    ASSERT_NO_FATAL_FAILURE(rt_pass(rt_given("00FF00000007", "02A000000007")));
    EXPECT_TRUE(until(10, [&] {
        std::string m2 = get(b.port, "/metrics").body;
        return metric_sum(m2, "qcboard_passes_today", "station=\"" + id + "\"") == want[0] + 1;
    }));
    // While its run goes on, the station is alive.
    EXPECT_TRUE(until(10, [&] { return get(b.port, "/part/factory").body.find(">alive<") != std::string::npos; }));
    station_reset();
}

TEST_F(BoardStore, HealthFollowsTheStore) {
    ASSERT_NO_FATAL_FAILURE(start());  // no store yet
    HttpReply h = get(b.port, "/healthz");
    EXPECT_EQ(h.status, 503);
    EXPECT_NE(h.body.find("unavailable: "), std::string::npos) << h.body;
    HttpReply page = get(b.port, "/");
    EXPECT_EQ(page.status, 503);
    EXPECT_NE(page.body.find("store cannot be read: "), std::string::npos) << page.body;
    ASSERT_NO_FATAL_FAILURE(board_store(store));
    EXPECT_TRUE(until(10, [&] { return get(b.port, "/healthz").status == 200; }));
    EXPECT_EQ(get(b.port, "/").status, 200);
}

TEST_F(BoardStore, AnotherAddressNeedsTlsAndSignIn) {
    ASSERT_NO_FATAL_FAILURE(board_store(store));
    int st = -1;
    BoardProc refused = board_start({"--store", store, "--listen", "0.0.0.0:0"}, {}, &st);
    EXPECT_EQ(refused.port, 0);
    EXPECT_EQ(st, 2);
    EXPECT_NE(refused.first_line.find("needs TLS"), std::string::npos) << refused.first_line;
    BoardProc bad = board_start({"--store", store, "--listen", "localhost:80x"}, {}, &st);
    EXPECT_EQ(st, 2) << bad.first_line;

    // Sign-in against an entry that qcboard itself made.
    std::string entry = run("echo 'pencil sharpener' | " + std::string(QCBOARD_BIN) + " --hash-password wall1");
    ASSERT_EQ(entry.rfind("wall1:pbkdf2-sha256:", 0), 0u) << entry;
    EXPECT_EQ(entry.find("pencil"), std::string::npos);
    std::string users = tmp.file("users");
    FILE *f = fopen(users.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(entry.c_str(), f);
    fclose(f);
    ASSERT_NO_FATAL_FAILURE(start({"--users", users}));
    HttpReply r = get(b.port, "/");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers["www-authenticate"].rfind("Basic ", 0), 0u);
    // base64 of "wall1:pencil sharpener", of "wall1:pencil", and of no colon at all.
    EXPECT_EQ(get(b.port, "/", "Authorization: Basic d2FsbDE6cGVuY2lsIHNoYXJwZW5lcg==\r\n").status, 200);
    EXPECT_EQ(get(b.port, "/metrics", "Authorization: Basic d2FsbDE6cGVuY2lsIHNoYXJwZW5lcg==\r\n").status, 200);
    EXPECT_EQ(get(b.port, "/", "Authorization: Basic d2FsbDE6cGVuY2ls\r\n").status, 401);
    EXPECT_EQ(get(b.port, "/", "Authorization: Basic d2FsbDE=\r\n").status, 401);
    EXPECT_EQ(get(b.port, "/", "Authorization: Basic !!!!\r\n").status, 401);
    EXPECT_EQ(get(b.port, "/", "Authorization: Bearer x\r\n").status, 401);
}

// ---- the factory's database ------------------------------------------------------------------

namespace {
struct BoardCentral : ShipRig {
    BoardProc b;
    void TearDown() override {
        if (b.pid > 0) {
            EXPECT_EQ(board_end(b), 0);
        }
        ShipRig::TearDown();
    }
};
}  // namespace

TEST_F(BoardCentral, FiguresAreQcreportsAndTheDatabaseComesBack) {
    const std::string a = file("line1.db"), c = file("line2.db");
    rt_now_ms = now_ms() - 120'000;
    ASSERT_NO_FATAL_FAILURE(sr_two_lines(a, c, true));
    for (const std::string *s : {&a, &c}) {
        std::string log;
        ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", *s}, &log), 0) << log;
    }
    std::string passfile = "PGPASSFILE=" + pg_passfile(*pg);
    // A password on the command line is refused before anything is read.
    int st = -1;
    BoardProc refused = board_start({"--central", "host=127.0.0.1 password=secret dbname=x"}, {passfile}, &st);
    EXPECT_EQ(st, 2);
    EXPECT_EQ(refused.first_line.find("secret"), std::string::npos);

    b = board_start({"--central", report_conn(), "--listen", "127.0.0.1:0", "--tz", "UTC"}, {passfile});
    ASSERT_GT(b.port, 0) << b.first_line;
    EXPECT_EQ(get(b.port, "/healthz").status, 200);
    std::string m = get(b.port, "/metrics").body;
    auto today = metric(m, "qcboard_today_start_timestamp_seconds");
    ASSERT_TRUE(today) << m;
    setenv("PGPASSFILE", pg_passfile(*pg).c_str(), 1);
    for (const std::string *s : {&a, &c}) {
        std::string id = station_of(*s);
        std::string report = run(std::string(QCREPORT_BIN) + " --central '" + report_conn() + "' --station " + id +
                                 " --tz UTC --since " + utc_iso((int64_t)*today) + " summary");
        std::vector<double> want = report_total(report);
        ASSERT_EQ(want.size(), 6u) << report;
        EXPECT_EQ(board_total(m, id), want) << m << report;
        if (rt_now_ms / 1000 - 120 > *today) {
            EXPECT_GT(want[2], 0) << report;
        }
        EXPECT_TRUE(metric(m, "qcboard_shipper_backlog", "station=\"" + id + "\",line=\"\"")) << m;
        EXPECT_TRUE(metric(m, "qcboard_heartbeat_age_seconds", "station=\"" + id + "\",line=\"\"")) << m;
        std::string page = get(b.port, "/station/" + id).body;
        EXPECT_NE(page.find("Yield per hour today"), std::string::npos) << page;
    }
    EXPECT_EQ(metric_sum(m, "qcboard_ledger_conflicts", ""), 1) << m;
    std::string conflicts = get(b.port, "/conflicts").body;
    EXPECT_NE(conflicts.find("02A000100000"), std::string::npos) << conflicts;
    EXPECT_TRUE(
        until(40, [&] { return get(b.port, "/ranges").body.find("Overlaps between stations") != std::string::npos; }));
    std::string ranges = get(b.port, "/ranges").body;
    EXPECT_NE(ranges.find("<tr class=\"alert\">"), std::string::npos) << ranges;  // the two ranges overlap
    EXPECT_NE(get(b.port, "/board/" + sr_hex(0x02A000100003)).body.find("02A000100003"), std::string::npos);

    // The database stops: the pages say so; it comes back: so does the board, unrestarted.
    pg_halt(pg);
    EXPECT_TRUE(until(20, [&] { return get(b.port, "/healthz").status == 503; }));
    HttpReply down = get(b.port, "/");
    EXPECT_EQ(down.status, 503);
    EXPECT_NE(down.body.find("The factory database cannot be read"), std::string::npos) << down.body;
    EXPECT_EQ(metric(get(b.port, "/metrics").body, "qcboard_up"), 0.0);
    HttpReply part = get(b.port, "/part/station/" + station_of(a));
    EXPECT_EQ(part.status, 503);
    EXPECT_EQ(part.body.rfind("<p class=\"down\">", 0), 0u) << part.body;  // a fragment, not a page
    std::string err;
    ASSERT_TRUE(pg_resume(pg, &err)) << err;
    EXPECT_TRUE(until(20, [&] { return get(b.port, "/healthz").status == 200; }));
    EXPECT_EQ(board_total(get(b.port, "/metrics").body, station_of(a)), board_total(m, station_of(a)));
}

namespace {
int connect_idle(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
    return fd;
}
bool healthy(int port) {
    HttpReply r;
    std::string err;
    return http_request(port, "GET", "/healthz", &r, &err) && r.status == 200;
}
}  // namespace

TEST_F(BoardStore, ConnectionsAreCappedAndIdleOnesClosed) {
    ASSERT_NO_FATAL_FAILURE(board_store(store));
    ASSERT_NO_FATAL_FAILURE(start({"--max-connections", "2", "--idle-timeout", "600"}));
    // Two connections that never send a byte take every place: a third is turned away
    // without a reply once the server has taken them.
    int idle[2] = {connect_idle(b.port), connect_idle(b.port)};
    EXPECT_TRUE(until(10, [&] { return !healthy(b.port); }));
    // One of them gone, a request goes through again.
    close(idle[0]);
    EXPECT_TRUE(until(10, [&] { return healthy(b.port); }));
    close(idle[1]);
    EXPECT_EQ(board_end(b), 0);

    // A connection idle past --idle-timeout is closed by the server.
    ASSERT_NO_FATAL_FAILURE(start({"--idle-timeout", "1"}));
    int fd = connect_idle(b.port);
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);
    close(fd);
    EXPECT_TRUE(healthy(b.port));
}

TEST_F(BoardStore, TlsWithSignInServesHttpsOnly) {
    ASSERT_NO_FATAL_FAILURE(board_store(store));
    std::string cert = tmp.file("tls.crt"), key = tmp.file("tls.key"), users = tmp.file("users");
    int st = -1;
    std::string made =
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
            "subjectAltName=IP:127.0.0.1 -keyout " +
                key + " -out " + cert,
            &st);
    ASSERT_EQ(st, 0) << made;
    ASSERT_EQ(system(("echo secret-words | " + std::string(QCBOARD_BIN) + " --hash-password wall2 > " + users).c_str()),
              0);
    // With both, the board serves HTTPS (on loopback: a test listens nowhere else; that any
    // other address demands both is AnotherAddressNeedsTlsAndSignIn).
    b = board_start(
        {"--store", store, "--listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key, "--users", users});
    ASSERT_GT(b.port, 0) << b.first_line;
    EXPECT_EQ(b.first_line.rfind("qcboard: listening on https://127.0.0.1:", 0), 0u) << b.first_line;
    // Plain HTTP gets no page.
    HttpReply plain;
    std::string err;
    EXPECT_FALSE(http_request(b.port, "GET", "/", &plain, &err) && plain.status == 200);
    // A TLS client that checks the certificate: 401 without credentials, the page with them.
    std::string py =
        "import base64, http.client, ssl, sys\n"
        "c = ssl.create_default_context(cafile='" +
        cert +
        "')\n"
        "def get(auth):\n"
        "    h = http.client.HTTPSConnection('127.0.0.1', " +
        std::to_string(b.port) +
        ", context=c, timeout=20)\n"
        "    h.request('GET', '/', headers=auth)\n"
        "    r = h.getresponse()\n"
        "    return r.status, r.getheader('Strict-Transport-Security'), r.read()\n"
        "s1, _, _ = get({})\n"
        "tok = base64.b64encode(b'wall2:secret-words').decode()\n"
        "s2, hsts, body = get({'Authorization': 'Basic ' + tok})\n"
        "print(s1, s2, hsts, b'The factory' in body)\n";
    std::string script = tmp.file("client.py");
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(py.c_str(), f);
    fclose(f);
    std::string out = run("python3 " + script, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "401 200 max-age=31536000 True\n");
}

TEST_F(BoardCentral, ADatabaseThatStopsAnsweringIsNotShownAsFresh) {
    const std::string a = file("line1.db");
    rt_now_ms = now_ms() - 60'000;
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, SrRun{}));
    std::string log;
    ASSERT_EQ(sr_qcship(*pg, ship_conn(), {"--once", "--store", a}, &log), 0) << log;
    // The board reaches the database through a proxy that can hold its statements back,
    // as a network does that drops packets without a word.
    TcpProxy proxy;
    std::string err;
    ASSERT_TRUE(proxy_start(&proxy, pg->port, 0, &err)) << err;
    b = board_start({"--central", pg_tcp(*pg, db, "qcreport", proxy.port), "--listen", "127.0.0.1:0"},
                    {"PGPASSFILE=" + pg_passfile(*pg)});
    ASSERT_GT(b.port, 0) << b.first_line;
    EXPECT_TRUE(until(10, [&] { return get(b.port, "/healthz").status == 200; }));
    proxy_hold_on(&proxy, "qc.heartbeats");
    ASSERT_TRUE(proxy_wait_held(&proxy, 10));
    EXPECT_TRUE(until(30, [&] { return get(b.port, "/healthz").status == 503; }));
    HttpReply h = get(b.port, "/healthz");
    EXPECT_NE(h.body.find("no answer for "), std::string::npos) << h.body;
    EXPECT_EQ(get(b.port, "/").status, 503);
    proxy_release(&proxy);
    EXPECT_TRUE(until(30, [&] { return get(b.port, "/healthz").status == 200; }));
    EXPECT_EQ(board_end(b), 0);
    proxy_stop(&proxy);
}
