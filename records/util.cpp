// Statement, binding and transaction helpers over SQLite; clocks, random ids, addresses
// and the names the store keeps for its codes.
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "records/rec_internal.h"

// Reports errors, wraps SQLite statements and transactions, supplies clocks and random ids, and
// turns addresses and codes into text. Every failure ends in rec_fail, which returns false so that
// callers can pass it straight up. SQLite failures first go through rec_fail_db, which may ask
// rec_fs_cause for a cause the user can act on. A write runs rec_begin, the bound statement, then
// rec_commit on the shared g_rec.db, and a failure on the way rolls back. The two statics here let
// tests replace the clocks.
static int64_t (*rec_clock_override)() = nullptr;
static int64_t rec_wall_step_ms = 0;  // tests: how far the wall clock was stepped

// A null err is allowed and drops the message. Text longer than err->text is cut, still
// terminated.
bool rec_fail(RecError *err, const char *fmt, ...) {
    if (err) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(err->text, sizeof err->text, fmt, ap);
        va_end(ap);
    }
    return false;
}

void (*rec_retry_note)(const char *text) = nullptr;

void rec_on_retry(void (*note)(const char *text)) { rec_retry_note = note; }

namespace {

// Uses the effective user, the one file permissions are checked against. An account without a
// password entry becomes, say, "uid 1001".
std::string rec_user_name() {
    char buf[64];
    if (passwd *pw = getpwuid(geteuid())) return pw->pw_name;
    snprintf(buf, sizeof buf, "uid %d", (int)geteuid());
    return buf;
}

// "a.db" gives ".", "/a.db" gives "/", and "/srv/qc/a.db" gives "/srv/qc".
std::string rec_dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool rec_exists(const std::string &p) { return faccessat(AT_FDCWD, p.c_str(), F_OK, AT_EACCESS) == 0; }

// Only EACCES counts as a refusal. A missing file or a read-only file system answers true, so that
// it is not reported as a permission problem.
bool rec_may(const std::string &p, int mode) {
    return faccessat(AT_FDCWD, p.c_str(), mode, AT_EACCESS) == 0 || errno != EACCES;
}

// Fills err and returns true: the cause was found.
bool rec_no_permission(RecError *err, const std::string &path, const char *verb, const std::string &file) {
    return !rec_fail(err, "record store %s: user %s may not %s %s (permission denied)", path.c_str(),
                     rec_user_name().c_str(), verb, file.c_str());
}

}  // namespace

// Returns true with err filled when a cause is found, else false with err untouched, so the caller
// can fall back on SQLite's own message.
bool rec_fs_cause(const char *path_c, bool writer, int code, int sys_errno, RecError *err) {
    if (!path_c || !*path_c) return false;
    const std::string path = path_c, dir = rec_dir_of(path);
    // The low byte of an extended code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xFF is
    // 5, SQLITE_BUSY.
    const int primary = code & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        return !rec_fail(err, "record store %s is locked by another program (waited %d s)", path_c,
                         REC_BUSY_TIMEOUT_MS / 1000);
    if (primary == SQLITE_FULL || sys_errno == ENOSPC || sys_errno == EDQUOT)
        return !rec_fail(err, "record store %s: the disk is full", path_c);
    // A file that is not a database, or one damaged, is said so by the caller.
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) return false;
    const bool shm_missing = !rec_exists(path + "-shm");
    struct statvfs vfs;
    // A reader can manage on a read-only file system while the -shm file exists, so that case is
    // not blamed. The folder is queried because the store itself may not exist yet.
    if ((writer || shm_missing) && statvfs(dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY))
        return !rec_fail(err, "record store %s is on a read-only file system%s", path_c,
                         writer ? "" : ", and its -shm file, which a reader needs, is not there");
    // This comes before the file checks: without search permission on the folder, rec_exists is
    // false for everything in it and they would find nothing.
    if (!rec_may(dir, X_OK)) return rec_no_permission(err, path, "enter the folder", dir);
    if (rec_exists(path) && !rec_may(path, writer ? R_OK | W_OK : R_OK))
        return rec_no_permission(err, path, writer ? "write" : "read", path);
    if (writer && !rec_may(dir, W_OK)) return rec_no_permission(err, path, "create files in the folder", dir);
    // Side files left by another user can block a writer even when the store itself is writable.
    for (const char *side : {"-wal", "-shm", "-live"}) {
        std::string f = path + side;
        if (writer && rec_exists(f) && !rec_may(f, R_OK | W_OK)) return rec_no_permission(err, path, "write", f);
    }
    if (!writer && shm_missing && !rec_may(dir, W_OK))
        return !rec_fail(err,
                         "record store %s: user %s may not create %s-shm, which reading the store needs while "
                         "no station has it open (permission denied; read it as the station's user, or while "
                         "a station runs)",
                         path_c, rec_user_name().c_str(), path_c);
    return false;
}

// Call this before anything else runs on db, because SQLite keeps only the latest call's error.
bool rec_fail_db(sqlite3 *db, RecError *err, const char *what) {
    int code = db ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
    const char *msg = db ? sqlite3_errmsg(db) : "no store open";
    if ((code & 0xFF) == SQLITE_BUSY)
        return rec_fail(err, "%s: the store is locked by another program (waited %d s)", what,
                        REC_BUSY_TIMEOUT_MS / 1000);
    // File causes are sought only for the station's store, open or being opened, and for read-only
    // connections; others get SQLite's text.
    if (db && (db == g_rec.db || db == g_rec.opening || sqlite3_db_readonly(db, "main") == 1)) {
        RecError why;
        bool writer = db == g_rec.db || db == g_rec.opening;
        // The text goes through "%s" because it contains a path, and a % in it would be taken as a
        // format.
        if (rec_fs_cause(sqlite3_db_filename(db, "main"), writer, code, sqlite3_system_errno(db), &why))
            return rec_fail(err, "%s", why.text);
    }
    return rec_fail(err, "%s: %s (SQLite code %d)", what, msg, code);
}

// Frees any statement s already holds, so a RecStmt can be reused; after a failure s->st is null.
bool rec_prepare(sqlite3 *db, RecStmt *s, const char *sql, RecError *err) {
    sqlite3_finalize(s->st);
    s->st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s->st, nullptr) != SQLITE_OK) return rec_fail_db(db, err, "record store");
    return true;
}

bool rec_exec(sqlite3 *db, const char *sql, RecError *err) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return rec_fail_db(db, err, "record store");
    return true;
}

// Rows are discarded, but stepping must go on to SQLITE_DONE for the statement to complete. It is
// not reset here, and SQLite refuses new bindings until it is.
bool rec_step_done(sqlite3 *db, RecStmt *s, RecError *err, const char *what) {
    int rc;
    while ((rc = sqlite3_step(s->st)) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) return rec_fail_db(db, err, what);
    return true;
}

// Indexes count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be a temporary.
void rec_bind_text(RecStmt *s, int i, const std::string &v) {
    sqlite3_bind_text(s->st, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
}

void rec_bind_blob(RecStmt *s, int i, const std::string &v) {
    sqlite3_bind_blob(s->st, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
}

void rec_bind_int(RecStmt *s, int i, int64_t v) { sqlite3_bind_int64(s->st, i, v); }

void rec_bind_opt(RecStmt *s, int i, const std::optional<int64_t> &v) {
    if (v) sqlite3_bind_int64(s->st, i, *v);
    else sqlite3_bind_null(s->st, i);
}

// No address is stored as NULL, otherwise as 12 hex digits. The copy is essential here, since hex
// dies on return.
void rec_bind_mac(RecStmt *s, int i, const std::optional<RecMac> &v) {
    if (!v) {
        sqlite3_bind_null(s->st, i);
        return;
    }
    char hex[13];
    rec_mac_hex(*v, hex);
    sqlite3_bind_text(s->st, i, hex, 12, SQLITE_TRANSIENT);
}

// A hostile store may hold a blob of any size where a short string belongs; the readers of
// whole passes (the reports' lists and qcship) need no more than this of any one value,
// since the station never writes more than a device field holds. qcreport's exports read
// the store themselves and keep every value whole.
constexpr int REC_MAX_VALUE = 4096;

// NULL and an empty value both come back empty. The length is asked for after the pointer, since
// fetching the value may convert it and change its size. A 5000-byte value yields its first 4096
// bytes.
std::string rec_col_bytes(RecStmt *s, int i) {
    if (sqlite3_column_type(s->st, i) == SQLITE_NULL) return {};
    const void *p = sqlite3_column_blob(s->st, i);
    int n = sqlite3_column_bytes(s->st, i);
    if (!p || n <= 0) return {};
    return std::string((const char *)p, (size_t)(n < REC_MAX_VALUE ? n : REC_MAX_VALUE));
}

std::string rec_col_text(RecStmt *s, int i) {
    if (sqlite3_column_type(s->st, i) == SQLITE_NULL) return {};
    const unsigned char *p = sqlite3_column_text(s->st, i);
    int n = sqlite3_column_bytes(s->st, i);
    if (!p || n <= 0) return {};
    return std::string((const char *)p, (size_t)(n < REC_MAX_VALUE ? n : REC_MAX_VALUE));
}

// Nothing is converted: the text "7" gives nullopt, just as NULL does.
std::optional<int64_t> rec_col_opt(RecStmt *s, int i) {
    if (sqlite3_column_type(s->st, i) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(s->st, i);
}

// An absent value and a stored 0 look the same here; use rec_col_opt where that matters.
int64_t rec_col_int(RecStmt *s, int i) { return rec_col_opt(s, i).value_or(0); }

std::optional<RecMac> rec_col_mac(RecStmt *s, int i) {
    RecMac m;
    std::string t = rec_col_text(s, i);
    if (!rec_mac_parse(t.c_str(), &m)) return std::nullopt;
    return m;
}

// IMMEDIATE takes the write lock now, so a competing writer shows up here and not halfway through.
// On success the caller owes a rec_commit or rec_rollback; on failure no transaction is left open.
bool rec_begin(RecError *err) {
    if (!g_rec.db) return rec_fail(err, "record store: no store open");
    if (sqlite3_exec(g_rec.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return rec_fail_db(g_rec.db, err, "record store");
    // A store file that was removed or renamed under the station would swallow every
    // record from here on without an error.
    int moved = 0;
    if (sqlite3_file_control(g_rec.db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved) {
        rec_rollback();
        return rec_fail(err, "record store %s: the file was removed or renamed while in use", g_rec.path.c_str());
    }
    return true;
}

bool rec_commit(RecError *err) {
    if (sqlite3_exec(g_rec.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The error must be read before the rollback, whose own result would replace it. The
        // rollback is needed because a failed COMMIT can leave the transaction open, and the next
        // BEGIN would then fail.
        rec_fail_db(g_rec.db, err, "record store: commit failed");
        rec_rollback();
        return false;
    }
    return true;
}

// Runs one already bound statement as a transaction of its own, so it must not be called between
// rec_begin and rec_commit.
bool rec_write(RecStmt *s, const char *what, RecError *err) {
    if (!rec_begin(err)) return false;
    if (!rec_step_done(g_rec.db, s, err, what)) {
        rec_rollback();
        return false;
    }
    return rec_commit(err);
}

// SQLite ends the transaction itself after some errors, such as a full disk. The autocommit test
// makes this a no-op then, and also when none was begun.
void rec_rollback() {
    if (g_rec.db && !sqlite3_get_autocommit(g_rec.db)) sqlite3_exec(g_rec.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Null brings the real clocks back. Any wall step from an earlier test is cleared either way.
void rec_test_clock(int64_t (*now_ms)()) {
    rec_clock_override = now_ms;
    rec_wall_step_ms = 0;
}

int64_t rec_utc_ms() {
    if (rec_clock_override) return rec_clock_override() + rec_wall_step_ms;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + rec_wall_step_ms;
}

// Ignores the test override, unlike rec_mono_ms.
int64_t rec_mono_real_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Steps add up: 5000 then -2000 leaves 3000. Only rec_utc_ms includes them, so a test can make the
// wall clock jump while rec_mono_ms runs on evenly.
void rec_test_wall_step(int64_t ms) { rec_wall_step_ms += ms; }

int64_t rec_mono_ms() {
    if (rec_clock_override) return rec_clock_override();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Gives 128 random bits as 32 lowercase hex digits. getrandom may be interrupted or return fewer
// bytes than asked, hence the loop. On failure out keeps its old value.
bool rec_random_id(std::string *out, RecError *err) {
    uint8_t b[16];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return rec_fail(err, "record store: no random numbers: %s", strerror(errno));
        got += (size_t)n;
    }
    static const char hex[] = "0123456789abcdef";
    out->clear();
    for (uint8_t v : b) {
        out->push_back(hex[v >> 4]);
        out->push_back(hex[v & 15]);
    }
    return true;
}

// Uppercase, no separators, leading zeros kept: byte 0x0B becomes "0B". rec_mac_parse reads this
// form back.
void rec_mac_hex(const RecMac &mac, char out[13]) {
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 6; i++) {
        out[2 * i] = hex[mac[i] >> 4];
        out[2 * i + 1] = hex[mac[i] & 15];
    }
    out[12] = '\0';
}

static int rec_hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes exactly 12 hex digits of either case, without colons; "3C" becomes 3 * 16 + 12 = 60. A bad
// digit late in the text leaves earlier bytes already written, so use mac only when this returns
// true.
bool rec_mac_parse(const char *text, RecMac *mac) {
    if (!text || strlen(text) != 12) return false;
    for (int i = 0; i < 6; i++) {
        int hi = rec_hexval(text[2 * i]), lo = rec_hexval(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*mac)[i] = (uint8_t)(hi * 16 + lo);
    }
    return true;
}

// A first byte of FF is enough, whatever follows; otherwise all six bytes must be zero.
// 000000000001 is therefore not blank.
bool rec_mac_is_blank(const RecMac &mac) {
    if (mac[0] == 0xFF) return true;
    for (uint8_t b : mac)
        if (b) return false;
    return true;
}

// The switch has no default, so compilers can warn when a new kind lacks a name. "?" marks a value
// outside the enum.
const char *rec_step_kind_name(RecStepKind k) {
    switch (k) {
    case RecStepKind::MacWrite: return "mac_write";
    case RecStepKind::Firmware: return "firmware";
    case RecStepKind::FactoryReset: return "factory_reset";
    }
    return "?";
}

const char *rec_step_state_name(RecStepState s) {
    switch (s) {
    case RecStepState::Reserved: return "reserved";
    case RecStepState::Open: return "open";
    case RecStepState::Done: return "done";
    case RecStepState::Interrupted: return "interrupted";
    }
    return "?";
}

// Some names differ from their enumerators, as FactoryRepeat does, so they cannot be derived from
// them.
const char *rec_event_name(RecEventKind k) {
    switch (k) {
    case RecEventKind::Next: return "next";
    case RecEventKind::Label: return "label";
    case RecEventKind::Tab: return "tab";
    case RecEventKind::FactoryRepeat: return "f1_factory_reset";
    case RecEventKind::Esc: return "esc";
    case RecEventKind::AnotherAddress: return "another_address";
    case RecEventKind::GuardRefused: return "guard_refused";
    case RecEventKind::FreshPings: return "fresh_pings";
    }
    return "?";
}

// Passed and Failed become "pass" and "fail", not the enumerators' own words.
const char *rec_outcome_name(RecOutcome o) {
    switch (o) {
    case RecOutcome::Open: return "open";
    case RecOutcome::Passed: return "pass";
    case RecOutcome::Failed: return "fail";
    case RecOutcome::DownloadFailed: return "download_failed";
    case RecOutcome::Aborted: return "aborted";
    case RecOutcome::Interrupted: return "interrupted";
    }
    return "?";
}
