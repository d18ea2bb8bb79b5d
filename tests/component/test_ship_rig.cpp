// The shared pieces of qcship's tests: the cluster and a database per test, stores written
// through the station's record calls, qcship run as the real program, and digests.
#include "tests/component/test_ship_rig.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "records/reader.h"
#include "records/ship_reader.h"
#include "records/sha256.h"
#include "tests/support/testenv.h"
#include "tests/unit/test_records_support.h"
#include "station/station.h"

namespace {

// Null until a start has succeeded. sr_cluster() alone sets it and nothing clears it, so the
// pointer a fixture holds stays good until the program exits.
PgCluster *sr_pg = nullptr;

void sr_stop_cluster() {
    if (sr_pg) pg_stop(sr_pg);
}

// Seconds on the steady clock, so deadlines built from it don't move when the wall clock is set.
double sr_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

// A failed start is not remembered: the half-started cluster is stopped and freed, sr_pg stays
// null, and the next call tries again from nothing.
PgCluster *sr_cluster() {
    if (sr_pg) return sr_pg;
    auto *c = new PgCluster;
    std::string err;
    if (!pg_start(c, &err)) {
        ADD_FAILURE() << "throwaway PostgreSQL cluster: " << err;
        pg_stop(c);
        delete c;
        return nullptr;
    }
    sr_pg = c;
    // Reached once per process, since later calls return at the top; the stop is therefore
    // registered once.
    atexit(sr_stop_cluster);
    return sr_pg;
}

void ShipRig::SetUp() {
    pg = sr_cluster();
    ASSERT_NE(pg, nullptr);
    std::string err;
    // A test before this one may have left the server stopped.
    ASSERT_TRUE(pg_resume(pg, &err)) << err;
    db = pg_new_database(pg, &err);
    ASSERT_FALSE(db.empty()) << err;
    char tmpl[] = "/dev/shm/qcship-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Set only after mkdtemp() has succeeded, so TearDown() never removes a folder that was not
    // made.
    dir = tmpl;
    std::string log;
    // --init has to come before grants.sql, which grants rights on what it creates. The owner's
    // string has no user=qcship, so sr_station_conn() leaves it as it is.
    ASSERT_EQ(sr_qcship(*pg, owner_conn(), {"--init"}, &log), 0) << log;
    std::string out;
    ASSERT_TRUE(pg_sql(*pg, db, test_read_file(QC_SOURCE_DIR "/ship/grants.sql"), &out, &err)) << err;
}

// gtest calls this even after a fatal failure in SetUp() or the test. It also undoes what
// sr_add_run() leaves behind when one of its assertions returns early: the open station and the
// test clock.
void ShipRig::TearDown() {
    station_reset();
    rec_test_clock(nullptr);
    if (!dir.empty()) test_rmtree(dir);
}

// Twelve digits with leading zeros, 0x02A000100000 giving "02A000100000", and one byte for the
// NUL. The value must fit in 48 bits, or snprintf cuts off its last digits.
std::string sr_hex(uint64_t mac) {
    char b[13];
    snprintf(b, sizeof b, "%012llX", (unsigned long long)mac);
    return b;
}

// Splits six hex digits into bytes, high byte first: "0FFFFF" becomes {0x0F, 0xFF, 0xFF}.
static std::array<uint8_t, 3> sr_three(const char *hex) {
    unsigned v = (unsigned)strtoul(hex, nullptr, 16);
    return {(uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}

void sr_two_lines(const std::string &a, const std::string &b, bool interrupt_a) {
    SrRun one;
    one.units = 12;
    one.interrupt = interrupt_a;
    // A fatal assertion returns only from the function it stands in; this wrapper makes a failure
    // inside sr_add_run() end this function too.
    ASSERT_NO_FATAL_FAILURE(sr_add_run(a, one));
    SrRun two;
    two.units = 8;
    two.given = 0x02A000100000 - 7;  // its last address is line 1's first: a conflict
    two.carried = 0x00FF00200001;
    two.low = "080000";
    two.high = "1FFFFF";
    ASSERT_NO_FATAL_FAILURE(sr_add_run(b, two));
}

// The record calls work on one open station per process, so stores are written one after another,
// and each call ends with station_reset() to let the next open its own.
void sr_add_run(const std::string &path, const SrRun &r) {
    RecError err;
    rec_test_clock(rt_clock);
    ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    RecRun run = rt_run(r.phase);
    run.mac_low = sr_three(r.low);
    run.mac_high = sr_three(r.high);
    run.check_range = 1;
    run.training = r.training;
    ASSERT_TRUE(rec_run_begin(run, &err)) << err.text;
    for (int i = 0; i < r.units; i++) {
        // With step -1 the negative offset wraps in unsigned arithmetic and comes out as a
        // subtraction: i = 2 gives r.given - 2.
        std::string carried = sr_hex(r.carried + i), given = sr_hex(r.given + (int64_t)i * r.step);
        // Units 4, 9, 14 and so on fail the LPT1 row, with 99 of 100 received and 1 error. The
        // download failure below follows its own cycle (6, 13, 20), so both first meet at unit 34.
        RtPass p = rt_given(carried.c_str(), given.c_str(), 0, i % 5 == 4 ? 2 : 0);
        p.rows = {RecRow{"LPT1", 100, i % 5 == 4 ? 99u : 100u, i % 5 == 4 ? 1u : 0u, (int16_t)(i % 5 == 4 ? 2 : 0)},
                  RecRow{"UTP(100M)", 3, 3, 0, 0}};
        if (i % 7 == 6) p.download = -4;
        ASSERT_NO_FATAL_FAILURE(rt_pass(p));
    }
    if (r.interrupt) {
        // The interrupted pass takes the next addresses in line: after 12 units from 02A000100000
        // it is given 02A00010000C.
        RecMac carried = rt_mac(sr_hex(r.carried + r.units).c_str());
        RecMac given = rt_mac(sr_hex(r.given + (int64_t)r.units * r.step).c_str());
        ASSERT_TRUE(rec_pass_begin(carried, given, false, &err)) << err.text;
        ASSERT_TRUE(rec_step_begin(RecStepKind::MacWrite, given, 1, &err)) << err.text;
        station_reset();  // the station killed: its lock goes with it
        // Opening the store again closes the half-done pass as interrupted. Left Open, it would be
        // skipped by sr_local(). This run gets no rec_run_end().
        ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    } else {
        ASSERT_TRUE(rec_run_end(0, &err)) << err.text;
    }
    station_reset();
    rec_test_clock(nullptr);
}

std::vector<RecPass> sr_local(const std::string &path) {
    std::vector<RecPass> out;
    for (RecPass &p : rt_read_all(path))
        if (!p.training && p.outcome != RecOutcome::Open) out.push_back(std::move(p));
    return out;
}

// ctx must be the std::vector<RecPass> that sr_central() hands over; the cast is unchecked.
static bool sr_collect(const RecPass &p, void *ctx) {
    static_cast<std::vector<RecPass> *>(ctx)->push_back(p);
    return true;
}

// Failures are recorded without ending the test, and the result is then whatever was collected,
// possibly nothing. PGPASSFILE stays set in this process afterwards.
std::vector<RecPass> sr_central(const std::string &conninfo, const std::string &station) {
    std::vector<RecPass> out;
    ShipError err;
    setenv("PGPASSFILE", pg_passfile(*sr_cluster()).c_str(), 1);
    ShipDb *db = ship_connect(conninfo.c_str(), &err);
    EXPECT_NE(db, nullptr) << err.text;
    if (!db) return out;
    ShipFilter f;
    f.station = station;
    EXPECT_TRUE(ship_central_passes(db, f, sr_collect, &out, &err)) << err.text;
    ship_disconnect(db);
    return out;
}

// The length in front keeps neighbouring fields apart: "ab","c" gives "2:ab;1:c;" and "a","bc"
// gives "1:a;2:bc;". Values may therefore hold any byte, the separators included.
static void sr_put(std::string *s, const std::string &v) { *s += std::to_string(v.size()) + ":" + v + ";"; }
static void sr_put(std::string *s, int64_t v) { sr_put(s, std::to_string(v)); }
// An absent value is written as "-", which no number prints as, so it differs from 0 ("1:0;") and
// from -1 ("2:-1;").
static void sr_put(std::string *s, const std::optional<int64_t> &v) { sr_put(s, v ? std::to_string(*v) : "-"); }
static void sr_put(std::string *s, const std::optional<int16_t> &v) { sr_put(s, v ? std::to_string(*v) : "-"); }
static void sr_put(std::string *s, const std::optional<RecMac> &v) {
    sr_put(s, v ? std::string(v->begin(), v->end()) : "-");
}

// Takes its own copy because it sorts. Only the records are sorted; rows, steps and events are
// hashed in the order they come, so a changed order changes the digest. Two empty sides compare
// equal, as "0 records" and the same hash.
std::string sr_digest(std::vector<RecPass> passes) {
    std::sort(passes.begin(), passes.end(), [](const RecPass &a, const RecPass &b) {
        return std::tie(a.station_id, a.record_id) < std::tie(b.station_id, b.record_id);
    });
    std::string all;
    for (const RecPass &p : passes) {
        std::string s;
        for (const std::string *v : {&p.station_id, &p.record_id, &p.model, &p.hw_version, &p.rom_version,
                                     &p.fw_version, &p.server_name, &p.fw_file})
            sr_put(&s, *v);
        // A braced list needs one element type, hence the casts here and the std::optional<RecMac>
        // wrappers below. A field added to the records takes part in the comparison only once it
        // is listed here.
        for (int64_t v : {p.run_id, p.seq, (int64_t)p.phase, (int64_t)p.after_tab, (int64_t)p.outcome, p.started_utc_ms,
                          (int64_t)p.model_check, (int64_t)p.name_check, (int64_t)p.label_check, (int64_t)p.final_reset,
                          (int64_t)p.training})
            sr_put(&s, v);
        for (const auto *v :
             {&p.ended_utc_ms, &p.duration_ms, &p.fw_size, &p.board_id, &p.run_mono_ms, &p.clock_step_ms})
            sr_put(&s, *v);
        sr_put(&s, p.clock_stepped ? std::optional<int64_t>(*p.clock_stepped) : std::nullopt);
        sr_put(&s, (int64_t)p.board_ambiguous);
        sr_put(&s, (int64_t)p.rework);
        sr_put(&s, p.first_banner);
        for (const auto *v : {&p.ident_replies, &p.banner}) sr_put(&s, *v);
        for (const auto &v :
             {std::optional<RecMac>(p.carried), std::optional<RecMac>(p.new_address), p.tested, p.label})
            sr_put(&s, v);
        sr_put(&s, p.fw_sha256 ? std::string(p.fw_sha256->begin(), p.fw_sha256->end()) : "-");
        for (const RecRow &r : p.rows) {
            sr_put(&s, r.label);
            for (int64_t v : {(int64_t)r.send, (int64_t)r.receive, (int64_t)r.error, (int64_t)r.state}) sr_put(&s, v);
        }
        for (const RecStep &st : p.steps) {
            for (int64_t v : {(int64_t)st.kind, (int64_t)st.state, (int64_t)st.flag, st.started_utc_ms}) sr_put(&s, v);
            sr_put(&s, std::optional<RecMac>(st.address));
            sr_put(&s, st.result);
            sr_put(&s, st.ended_utc_ms);
            sr_put(&s, st.duration_ms);
        }
        for (const RecEvent &e : p.events) {
            for (int64_t v : {(int64_t)e.kind, e.at_utc_ms, (int64_t)e.value}) sr_put(&s, v);
            sr_put(&s, e.address);
        }
        all += s + "\n";
    }
    RecSha256 d = rec_sha256(all.data(), all.size());
    char hex[65];
    // Each call writes two digits and a NUL that the next overwrites; the last NUL lands in
    // hex[64].
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::to_string(passes.size()) + " records, sha256 " + hex;
}

std::string sr_station_conn(const PgCluster &pg, const std::string &conninfo, const std::vector<std::string> &args) {
    // The spaces are part of the match, so a quoted user='qcship' is not found and such a string
    // passes through unchanged.
    size_t u = conninfo.find(" user=qcship "), d = conninfo.find("dbname=");
    auto s = std::find(args.begin(), args.end(), "--store");
    if (u == std::string::npos || d == std::string::npos || s == args.end() || s + 1 == args.end() ||
        std::find(args.begin(), args.end(), "--enroll") != args.end())
        return conninfo;
    RecError rerr;
    RecShipReader *r = rec_ship_open(s[1].c_str(), &rerr);
    // A store that can't be opened leaves the string alone, so qcship itself runs into the problem
    // and reports it.
    if (!r) return conninfo;
    std::string station = rec_ship_station_id(r), err;
    rec_ship_close(r);
    // 7 is the length of "dbname=": from "dbname=t1 host=..." this takes "t1".
    std::string db = conninfo.substr(d + 7, conninfo.find(' ', d) - d - 7);
    static std::set<std::string> enrolled;
    std::string role = "st_" + station;
    // The key names the database as well, since each test has its own. A failed enrollment is not
    // entered, so the next call tries again.
    if (!enrolled.count(db + "/" + station)) {
        if (pg_enroll(pg, db, station, &err).empty()) return conninfo;
        enrolled.insert(db + "/" + station);
    }
    // 13 is the length of " user=qcship ", both spaces included; they are put back around the
    // station's role.
    return conninfo.substr(0, u) + " user=" + role + " " + conninfo.substr(u + 13);
}

std::vector<std::string> sr_clock_env(long seconds) {
    glob_t g{};
    // The path is copied into a string before globfree() releases the match.
    std::string lib = glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &g) == 0 ? g.gl_pathv[0] : "";
    globfree(&g);
    EXPECT_FALSE(lib.empty()) << "libfaketime (scripts/install-deps.sh installs it)";
    const char *asan = getenv("ASAN_OPTIONS");
    // The sanitizers' runtime wants to come first; the preloaded clock comes before it.
    return {"LD_PRELOAD=" + lib, "FAKETIME=" + std::string(seconds < 0 ? "-" : "+") + std::to_string(labs(seconds)),
            "FAKETIME_DONT_FAKE_MONOTONIC=1",
            "ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
}

// Returns fork()'s result; the caller has to reap the child with sr_wait(). The connection string
// is settled before the fork, so that the parent keeps the memory of enrolled stations.
int sr_qcship_start(const PgCluster &pg, const std::string &conninfo_in, const std::vector<std::string> &args,
                    const std::string &log_path, const std::vector<std::string> &env) {
    std::string conninfo = sr_station_conn(pg, conninfo_in, args);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // A test that dies leaves no qcship retrying behind it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no death signal will come, so the child
    // checks for that itself. It leaves by _exit() throughout: exit() would run the inherited
    // atexit handler and stop the parent's cluster.
    if (getppid() != parent) _exit(125);
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(126);
    dup2(fd, 2);
    setenv("QCSHIP_DATABASE", conninfo.c_str(), 1);
    setenv("PGPASSFILE", pg_passfile(pg).c_str(), 1);
    // libpq prefers PGPASSWORD to the password file.
    unsetenv("PGPASSWORD");
    // Applied last, so a test's env can override the variables set above. putenv() keeps the
    // pointer it is given, hence the copy.
    for (const std::string &e : env) putenv(strdup(e.c_str()));
    std::vector<char *> argv{const_cast<char *>(QCSHIP_BIN)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

int sr_wait(int pid, double timeout_s) {
    for (double until = sr_now() + timeout_s;; usleep(10000)) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        // A signal is reported as a shell does: SIGKILL gives 128 + 9 = 137.
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0) return -1;
        if (sr_now() > until) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, so no zombie is left.
            waitpid(pid, &st, 0);
            return -1;
        }
    }
}

int sr_qcship(const PgCluster &pg, const std::string &conninfo, const std::vector<std::string> &args, std::string *log,
              double timeout_s, const std::vector<std::string> &env) {
    char tmpl[] = "/dev/shm/qcship-log-XXXXXX";
    int fd = mkstemp(tmpl);
    // Only the unique name is wanted; the child opens the file again for itself.
    if (fd >= 0) close(fd);
    int st = sr_wait(sr_qcship_start(pg, conninfo, args, tmpl, env), timeout_s);
    *log = test_read_file(tmpl);
    unlink(tmpl);
    return st;
}

bool sr_until(double timeout_s, const std::function<bool()> &pred) {
    for (double until = sr_now() + timeout_s; sr_now() < until; usleep(20000))
        if (pred()) return true;
    // One last look, so that a condition met during the final sleep counts and pred runs at least
    // once even with a timeout of 0.
    return pred();
}

// Counts occurrences, not lines: two on one line are 2, and overlaps are not counted ("aa" in
// "aaa" is 1). piece must not be empty, or the search would never move on.
int sr_count_lines(const std::string &text, const std::string &piece) {
    int n = 0;
    for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) n++;
    return n;
}
