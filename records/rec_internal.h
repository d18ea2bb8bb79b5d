// What the record store's files share: the one connection and its state, statement and
// binding helpers over SQLite, clocks, ids and the schema. Included only inside records/.
#pragma once
#include <sqlite3.h>

#include <cstdarg>
#include <optional>
#include <string>

#include "records/reader.h"

struct RecState {
    sqlite3 *db = nullptr;
    std::string path;
    std::string station_id;
    int live_fd = -1;  // the lock file that tells other processes this run is alive
    int64_t run_id = 0;
    RecRun run;
    int64_t pass_count = 0;
    bool pass_open = false;
    RecPass pass;
    int64_t pass_mono_ms = 0, step_mono_ms = 0;
    int64_t run_mono_ms = 0;      // the monotonic clock when the run began
    int64_t clock_offset_ms = 0;  // wall minus monotonic time since the run began, last seen
    int open_step = -1;           // index in pass.steps of the step in progress
};
extern RecState g_rec;

// How long a write waits for another writer of the same file before it counts as failed.
constexpr int REC_BUSY_TIMEOUT_MS = 5000;

// The schema version this program writes; stores up to it are read.
constexpr int REC_SCHEMA_VERSION = 2;
// PRAGMA application_id of our stores: "QCST".
constexpr int32_t REC_APPLICATION_ID = 0x51435354;

// A prepared statement that finalizes itself.
struct RecStmt {
    sqlite3_stmt *st = nullptr;
    RecStmt() = default;
    RecStmt(const RecStmt &) = delete;
    RecStmt &operator=(const RecStmt &) = delete;
    ~RecStmt() { sqlite3_finalize(st); }
};

// Formats the reason into err (which may be null); returns false so callers can return it.
bool rec_fail(RecError *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The same with SQLite's own message for db appended.
bool rec_fail_db(sqlite3 *db, RecError *err, const char *what);

[[nodiscard]] bool rec_prepare(sqlite3 *db, RecStmt *s, const char *sql, RecError *err);
[[nodiscard]] bool rec_exec(sqlite3 *db, const char *sql, RecError *err);
// Steps a statement that returns no row (or whose rows are ignored); false on an error.
[[nodiscard]] bool rec_step_done(sqlite3 *db, RecStmt *s, RecError *err, const char *what);

void rec_bind_text(RecStmt *s, int i, const std::string &v);
void rec_bind_blob(RecStmt *s, int i, const std::string &v);
void rec_bind_int(RecStmt *s, int i, int64_t v);
void rec_bind_opt(RecStmt *s, int i, const std::optional<int64_t> &v);
void rec_bind_mac(RecStmt *s, int i, const std::optional<RecMac> &v);

// Column readers that take whatever a hostile file holds: wrong types, huge or absent.
std::string rec_col_text(RecStmt *s, int i);
std::string rec_col_bytes(RecStmt *s, int i);
std::optional<int64_t> rec_col_opt(RecStmt *s, int i);
int64_t rec_col_int(RecStmt *s, int i);
std::optional<RecMac> rec_col_mac(RecStmt *s, int i);

// Transactions that take the write lock at once, so a busy store fails at BEGIN (after
// the busy timeout) and never half way through.
[[nodiscard]] bool rec_begin(RecError *err);
[[nodiscard]] bool rec_commit(RecError *err);
void rec_rollback();
// One statement in a transaction of its own, committed.
[[nodiscard]] bool rec_write(RecStmt *s, const char *what, RecError *err);

// Opens a connection with the settings every use of the store shares: busy timeout, and
// nothing that a file's schema could run or damage.
[[nodiscard]] bool rec_connect(const char *path, bool readonly, sqlite3 **out, RecError *err);
[[nodiscard]] bool rec_read_station_id(sqlite3 *db, std::string *id, RecError *err);

int64_t rec_utc_ms();
int64_t rec_mono_ms();
// 32 hexadecimal digits from the kernel's random source; false when it fails.
[[nodiscard]] bool rec_random_id(std::string *out, RecError *err);

// Brings a store at `version` up to REC_SCHEMA_VERSION inside the caller's transaction
// (path names the store in what a long migration says on standard error).
[[nodiscard]] bool rec_schema_migrate(sqlite3 *db, const char *path, int version, RecError *err);

// The board a new pass that found `carried` tests, a new one (first_record_id = record_id)
// when no earlier pass left that address on a board; inside the caller's transaction.
[[nodiscard]] bool rec_board_for(sqlite3 *db, const RecMac &carried, const std::string &record_id, int64_t *board,
                                 bool *ambiguous, RecError *err);
// Gives every pass of a store its board, in the order the passes were written.
[[nodiscard]] bool rec_board_assign_all(sqlite3 *db, RecError *err);
// Reserves `address` for the MAC write of the pass in progress and writes the pass, inside
// the caller's transaction (the guard's).
[[nodiscard]] bool rec_pass_reserve(const RecMac &address, RecError *err);
// The monotonic clock, never the test clock (how long a migration takes).
int64_t rec_mono_real_ms();

// Whether run `run_id` of the store at `path` belongs to a process that is still alive.
[[nodiscard]] bool rec_run_alive(const std::string &path, int64_t run_id);
// Marks run_id as alive for as long as this process keeps fd open (-1 on failure).
[[nodiscard]] int rec_live_lock(const std::string &path, int64_t run_id, RecError *err);
