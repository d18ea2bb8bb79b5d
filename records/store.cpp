// Opening and closing the store: the checks that a file is ours and not newer, the
// creation and migration, the liveness lock of a run, and the closing of passes that an
// earlier run left open. Also the runs themselves.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "records/rec_internal.h"
#include "records/version.h"

RecState g_rec;

const char *rec_default_path() {
    const char *p = getenv("QCSTATION_RECORDS");
    return p && *p ? p : "qcstation.db";
}

bool rec_env_flag(const char *name, bool *value, RecError *err) {
    const char *v = getenv(name);
    *value = false;
    if (!v || !*v || strcmp(v, "0") == 0) return true;
    if (strcmp(v, "1") == 0) {
        *value = true;
        return true;
    }
    return rec_fail(err, "%s: \"%s\" is not 0 or 1", name, v);
}

// The lock file beside the store: byte N is write-locked by the process that runs run N.
// The kernel drops the lock when that process ends in any way, a kill included.
static std::string rec_live_path(const std::string &path) { return path + "-live"; }

int rec_live_lock(const std::string &path, int64_t run_id, RecError *err) {
    std::string lp = rec_live_path(path);
    int fd = open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        rec_fail(err, "record store: cannot open %s: %s", lp.c_str(), strerror(errno));
        return -1;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)run_id;
    fl.l_len = 1;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        rec_fail(err, "record store: cannot lock %s: %s", lp.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

bool rec_run_alive(const std::string &path, int64_t run_id) {
    int fd = open(rec_live_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)run_id;
    fl.l_len = 1;
    bool alive = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return alive;
}

static bool rec_pragma_int(sqlite3 *db, const char *sql, int64_t *out, RecError *err) {
    RecStmt s;
    if (!rec_prepare(db, &s, sql, err)) return false;
    if (sqlite3_step(s.st) != SQLITE_ROW) return rec_fail_db(db, err, "record store");
    *out = sqlite3_column_int64(s.st, 0);
    return true;
}

// Refuses a file that is not ours or is newer. *version: the schema version found (0 for
// an empty database, which becomes a new store).
static bool rec_check_file(sqlite3 *db, const char *path, int64_t *version, RecError *err) {
    int64_t app = 0, objects = 0;
    RecError why;
    // One snapshot for the three reads: a store that another station creates meanwhile
    // must not look half made (its tables without its id).
    bool own_txn = sqlite3_get_autocommit(db) != 0;
    if (own_txn && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return rec_fail_db(db, err, path);
    bool read = rec_pragma_int(db, "SELECT count(*) FROM sqlite_schema", &objects, &why) &&
                rec_pragma_int(db, "PRAGMA application_id", &app, &why) &&
                rec_pragma_int(db, "PRAGMA user_version", version, &why);
    if (own_txn) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (!read) return rec_fail(err, "%s is not a qcstation record store (%s)", path, why.text);
    if (app == 0 && *version == 0 && objects == 0) return true;
    if (app != REC_APPLICATION_ID)
        return rec_fail(err, "%s is not a qcstation record store (another SQLite database)", path);
    if (*version > REC_SCHEMA_VERSION)
        return rec_fail(err,
                        "%s was written by a newer qcstation (schema %lld; this one knows up "
                        "to %d): use a newer program",
                        path, (long long)*version, REC_SCHEMA_VERSION);
    if (*version < 1) return rec_fail(err, "%s: damaged record store (no schema)", path);
    return true;
}

bool rec_connect(const char *path, bool readonly, sqlite3 **out, RecError *err) {
    *out = nullptr;
    if (!path || !*path) return rec_fail(err, "record store: no file name");
    int flags = readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path, &db, flags | SQLITE_OPEN_EXRESCODE, nullptr) != SQLITE_OK) {
        rec_fail(err, "cannot %s record store %s: %s", readonly ? "open" : "open or create", path,
                 db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_busy_timeout(db, REC_BUSY_TIMEOUT_MS);
    // What a file holds is not trusted: no functions with side effects from its schema,
    // and no writes that could damage the file through PRAGMAs.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    *out = db;
    return true;
}

// Before an older store is migrated, a copy of it as it is goes beside it (PATH.vN), made
// page by page while the migration holds the write lock and has written nothing, so it is
// the very store migrated. A connection of its own reads it: SQLite copies from none that
// is writing.
static bool rec_keep_copy(const char *path, int64_t version, RecError *err) {
    std::string copy = std::string(path) + ".v" + std::to_string(version);
    sqlite3 *src = nullptr, *dst = nullptr;
    bool ok = rec_connect(path, true, &src, err) &&
              sqlite3_open_v2(copy.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_backup *b = sqlite3_backup_init(dst, "main", src, "main");
        ok = b && sqlite3_backup_step(b, -1) == SQLITE_DONE;
        if (b) sqlite3_backup_finish(b);
        ok = ok && sqlite3_errcode(dst) == SQLITE_OK;
    }
    if (!ok)
        rec_fail(err, "record store %s: cannot keep a copy as %s before migrating it (%s); the store is left as it was",
                 path, copy.c_str(),
                 dst   ? sqlite3_errmsg(dst)
                 : src ? sqlite3_errmsg(src)
                       : "out of memory");
    sqlite3_close_v2(dst);
    sqlite3_close_v2(src);
    return ok;
}

// Checks the file and, for a writer, sets WAL and full syncs and brings the schema up to
// date inside one transaction, so a fault leaves the file as it was.
static bool rec_prepare_store(sqlite3 *db, const char *path, RecError *err) {
    int64_t version = 0;
    if (!rec_check_file(db, path, &version, err)) return false;
    // Switching to WAL takes the file for a moment and does not wait for the busy
    // timeout: while another station holds it, try again until the timeout is spent.
    for (int waited_ms = 0;; waited_ms += 10) {
        RecStmt s;
        if (!rec_prepare(db, &s, "PRAGMA journal_mode = WAL", err)) return false;
        int rc = sqlite3_step(s.st);
        if (rc == SQLITE_ROW && strcmp((const char *)sqlite3_column_text(s.st, 0), "wal") == 0) break;
        bool busy = (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
        if (!busy || waited_ms >= REC_BUSY_TIMEOUT_MS)
            return rec_fail(err, "record store %s: cannot use write-ahead logging (%s)", path, sqlite3_errmsg(db));
        sqlite3_sleep(10);
    }
    // The station appends and seldom reads: a small page cache keeps its memory flat over a
    // shift (SQLite's default of 2 MB grew the station by 100 KB per 100 units).
    // Foreign keys are checked from the commit of the schema on: a migration rebuilds tables
    // that others refer to.
    if (!rec_exec(db, "PRAGMA synchronous = FULL; PRAGMA foreign_keys = OFF; PRAGMA cache_size = -256", err))
        return false;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return rec_fail_db(db, err, path);
    // Another station may have created the store while this one waited for the lock.
    if (!rec_check_file(db, path, &version, err)) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    bool ok = true;
    if (version < REC_SCHEMA_VERSION) {
        ok = (version == 0 || rec_keep_copy(path, version, err)) && rec_schema_migrate(db, path, (int)version, err);
        if (ok && version == 0) {
            std::string id;
            RecStmt ins;
            ok =
                rec_random_id(&id, err) && rec_prepare(db, &ins,
                                                       "INSERT INTO store (id, station_id, created_utc_ms, created_by) "
                                                       "VALUES (1, ?1, ?2, ?3)",
                                                       err);
            if (ok) {
                rec_bind_text(&ins, 1, id);
                rec_bind_int(&ins, 2, rec_utc_ms());
                rec_bind_text(&ins, 3, qc_version());
                ok = rec_step_done(db, &ins, err, path);
            }
        }
    }
    if (ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) ok = rec_fail_db(db, err, path);
    if (!ok) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return ok && rec_exec(db, "PRAGMA foreign_keys = ON", err);
}

bool rec_read_station_id(sqlite3 *db, std::string *id, RecError *err) {
    RecStmt s;
    if (!rec_prepare(db, &s, "SELECT station_id FROM store WHERE id = 1", err)) return false;
    if (sqlite3_step(s.st) != SQLITE_ROW) return rec_fail(err, "record store: no station id");
    *id = rec_col_text(&s, 0);
    return !id->empty() || rec_fail(err, "record store: no station id");
}

// Closes as interrupted every open pass whose run is no longer alive; returns the count.
static bool rec_close_interrupted(int *count, RecError *err) {
    *count = 0;
    RecStmt runs, release, upd_steps, upd_passes;
    if (!rec_prepare(g_rec.db, &runs, "SELECT DISTINCT run_id FROM passes WHERE outcome = 'open'", err) ||
        // An address reserved for a write that never began was never given.
        !rec_prepare(g_rec.db, &release,
                     "DELETE FROM steps WHERE state = 'reserved' AND record_id IN (SELECT record_id "
                     "FROM passes WHERE run_id = ?1 AND outcome = 'open')",
                     err) ||
        !rec_prepare(g_rec.db, &upd_steps,
                     "UPDATE steps SET state = 'interrupted' WHERE state = 'open' AND "
                     "record_id IN (SELECT record_id FROM passes WHERE run_id = ?1 AND "
                     "outcome = 'open')",
                     err) ||
        !rec_prepare(g_rec.db, &upd_passes,
                     "UPDATE passes SET outcome = 'interrupted' WHERE run_id = ?1 AND "
                     "outcome = 'open'",
                     err))
        return false;
    if (!rec_begin(err)) return false;
    int rc;
    while ((rc = sqlite3_step(runs.st)) == SQLITE_ROW) {
        int64_t run = sqlite3_column_int64(runs.st, 0);
        if (rec_run_alive(g_rec.path, run)) continue;
        for (RecStmt *u : {&release, &upd_steps, &upd_passes}) {
            sqlite3_reset(u->st);
            rec_bind_int(u, 1, run);
            if (!rec_step_done(g_rec.db, u, err, "record store: closing interrupted passes")) {
                rec_rollback();
                return false;
            }
        }
        *count += sqlite3_changes(g_rec.db);
    }
    if (rc != SQLITE_DONE) {
        rec_fail_db(g_rec.db, err, "record store");
        rec_rollback();
        return false;
    }
    return rec_commit(err);
}

bool rec_open(const char *path, RecError *err, int *interrupted) {
    rec_reset();
    sqlite3 *db = nullptr;
    if (!rec_connect(path, false, &db, err)) return false;
    std::string id;
    if (!rec_prepare_store(db, path, err) || !rec_read_station_id(db, &id, err)) {
        sqlite3_close_v2(db);
        return false;
    }
    g_rec.db = db;
    g_rec.path = path;
    g_rec.station_id = id;
    int n = 0;
    if (!rec_close_interrupted(&n, err)) {
        rec_reset();
        return false;
    }
    if (interrupted) *interrupted = n;
    return true;
}

void rec_close() {
    if (g_rec.db) sqlite3_close_v2(g_rec.db);
    if (g_rec.live_fd >= 0) close(g_rec.live_fd);
    g_rec.db = nullptr;
    g_rec.live_fd = -1;
}

void rec_reset() {
    rec_close();
    g_rec = RecState{};
}

bool rec_is_open() { return g_rec.db != nullptr; }

const char *rec_station_id() { return g_rec.station_id.c_str(); }

static std::string rec_hex_bytes(const uint8_t *p, size_t n) {
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s.push_back(hex[p[i] >> 4]);
        s.push_back(hex[p[i] & 15]);
    }
    return s;
}

bool rec_run_begin(const RecRun &run, RecError *err) {
    if (!g_rec.db) return rec_fail(err, "record store: no store open");
    RecRun r = run;
    r.station_id = g_rec.station_id;
    r.version = qc_version();
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "?");
    r.host = host;
    r.pid = getpid();
    r.started_utc_ms = rec_utc_ms();
    int64_t run_mono = rec_mono_ms();
    // Arguments that are not UTF-8 are kept with replacement characters: the JSON array
    // is for reading, the settings below are what the station made of them.
    nlohmann::json args = nlohmann::json::array();
    for (const std::string &a : r.argv) args.push_back(a);
    std::string argv_json = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    RecStmt s;
    if (!rec_prepare(g_rec.db, &s,
                     "INSERT INTO runs (station_id, started_utc_ms, version, host, pid, node, "
                     "argv, phase, barcode, fdelay, swdelay, utp_delay, factory_wait, "
                     "check_srvname, download, check_model, check_range, mac_head, mac_low, "
                     "mac_high, model_chosen, net, frame, clock_rate, training, guard, line) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                     "?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27)",
                     err))
        return false;
    rec_bind_text(&s, 1, r.station_id);
    rec_bind_int(&s, 2, r.started_utc_ms);
    rec_bind_text(&s, 3, r.version);
    rec_bind_text(&s, 4, r.host);
    rec_bind_int(&s, 5, r.pid);
    rec_bind_mac(&s, 6, r.node);
    rec_bind_text(&s, 7, argv_json);
    const int16_t nums[] = {r.phase,        r.barcode,       r.fdelay,   r.swdelay,     r.utp_delay,
                            r.factory_wait, r.check_srvname, r.download, r.check_model, r.check_range};
    for (size_t i = 0; i < sizeof nums / sizeof nums[0]; i++) rec_bind_int(&s, 8 + (int)i, nums[i]);
    rec_bind_text(&s, 18, rec_hex_bytes(r.mac_head.data(), r.mac_head.size()));
    rec_bind_text(&s, 19, rec_hex_bytes(r.mac_low.data(), 3));
    rec_bind_text(&s, 20, rec_hex_bytes(r.mac_high.data(), 3));
    rec_bind_blob(&s, 21, r.model_chosen);
    rec_bind_text(&s, 22, r.net);
    rec_bind_text(&s, 23, r.frame);
    sqlite3_bind_double(s.st, 24, r.clock_rate);
    rec_bind_int(&s, 25, r.training);
    rec_bind_int(&s, 26, r.guard);
    if (!r.line.empty()) rec_bind_text(&s, 27, r.line);
    if (!rec_write(&s, "record store: run", err)) return false;
    r.run_id = sqlite3_last_insert_rowid(g_rec.db);
    if (g_rec.live_fd >= 0) close(g_rec.live_fd);
    g_rec.live_fd = rec_live_lock(g_rec.path, r.run_id, err);
    if (g_rec.live_fd < 0) return false;
    g_rec.run_id = r.run_id;
    g_rec.run = r;
    g_rec.pass_count = 0;
    g_rec.run_mono_ms = run_mono;
    g_rec.clock_offset_ms = 0;
    return true;
}

bool rec_run_tester(const RecMac &node, const std::string &model, const std::string &fw, RecError *err) {
    if (!g_rec.run_id) return rec_fail(err, "record store: no run begun");
    RecStmt s;
    if (!rec_prepare(g_rec.db, &s,
                     "UPDATE runs SET tester_node = ?1, tester_model = ?2, tester_fw = ?3 "
                     "WHERE run_id = ?4",
                     err))
        return false;
    rec_bind_mac(&s, 1, node);
    rec_bind_blob(&s, 2, model);
    rec_bind_blob(&s, 3, fw);
    rec_bind_int(&s, 4, g_rec.run_id);
    return rec_write(&s, "record store: tester", err);
}

bool rec_run_end(int exit_status, RecError *err) {
    if (!g_rec.run_id) return rec_fail(err, "record store: no run begun");
    RecStmt s;
    if (!rec_prepare(g_rec.db, &s, "UPDATE runs SET ended_utc_ms = ?1, exit_status = ?2 WHERE run_id = ?3", err))
        return false;
    rec_bind_int(&s, 1, rec_utc_ms());
    rec_bind_int(&s, 2, exit_status);
    rec_bind_int(&s, 3, g_rec.run_id);
    return rec_write(&s, "record store: run end", err);
}
