// The store's schema, as the ordered list of steps that bring a store from one version to
// the next. A new store runs them all from version 0, so the path that migrates an older
// store in place is the one every new store takes.
#include <cstdio>

#include "records/rec_internal.h"

// Times are UTC milliseconds since 1970 (*_utc_ms), durations monotonic milliseconds.
// Addresses are 12 upper-case hexadecimal digits; device strings are BLOBs of the bytes
// that arrived. The ledger is a view: the journal of MAC writes is its only source.
static const char rec_schema_v1[] = R"SQL(
CREATE TABLE store (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    station_id TEXT NOT NULL,
    created_utc_ms INTEGER NOT NULL,
    created_by TEXT NOT NULL
);
CREATE TABLE runs (
    run_id INTEGER PRIMARY KEY,
    station_id TEXT NOT NULL,
    started_utc_ms INTEGER NOT NULL,
    ended_utc_ms INTEGER,
    exit_status INTEGER,
    version TEXT NOT NULL,
    host TEXT NOT NULL,
    pid INTEGER NOT NULL,
    node TEXT NOT NULL,
    argv TEXT NOT NULL,
    phase INTEGER NOT NULL,
    barcode INTEGER NOT NULL,
    fdelay INTEGER NOT NULL,
    swdelay INTEGER NOT NULL,
    utp_delay INTEGER NOT NULL,
    factory_wait INTEGER NOT NULL,
    check_srvname INTEGER NOT NULL,
    download INTEGER NOT NULL,
    check_model INTEGER NOT NULL,
    check_range INTEGER NOT NULL,
    mac_head TEXT NOT NULL,
    mac_low TEXT NOT NULL,
    mac_high TEXT NOT NULL,
    model_chosen BLOB,
    net TEXT NOT NULL,
    frame TEXT NOT NULL,
    clock_rate REAL NOT NULL,
    training INTEGER NOT NULL,
    guard INTEGER NOT NULL,
    tester_node TEXT,
    tester_model BLOB,
    tester_fw BLOB
);
CREATE TABLE passes (
    record_id TEXT PRIMARY KEY,
    station_id TEXT NOT NULL,
    run_id INTEGER NOT NULL REFERENCES runs(run_id),
    seq INTEGER NOT NULL,
    phase INTEGER NOT NULL,
    training INTEGER NOT NULL,
    after_tab INTEGER NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN
        ('open', 'pass', 'fail', 'download_failed', 'aborted', 'interrupted')),
    started_utc_ms INTEGER NOT NULL,
    ended_utc_ms INTEGER,
    duration_ms INTEGER,
    address_carried TEXT NOT NULL,
    address_new TEXT NOT NULL,
    address_tested TEXT,
    label TEXT,
    model BLOB,
    hw_version BLOB,
    rom_version BLOB,
    fw_version BLOB,
    server_name BLOB,
    ident_replies INTEGER,
    model_check INTEGER,
    name_check INTEGER,
    label_check INTEGER,
    fw_file BLOB,
    fw_size INTEGER,
    fw_sha256 TEXT,
    banner INTEGER,
    final_reset INTEGER NOT NULL DEFAULT 0,
    decision TEXT
);
CREATE INDEX passes_started ON passes(started_utc_ms);
CREATE INDEX passes_open ON passes(run_id) WHERE outcome = 'open';
CREATE TABLE pass_rows (
    record_id TEXT NOT NULL REFERENCES passes(record_id),
    row_no INTEGER NOT NULL,
    label TEXT NOT NULL,
    sent INTEGER NOT NULL,
    received INTEGER NOT NULL,
    errors INTEGER NOT NULL,
    state INTEGER NOT NULL,
    PRIMARY KEY (record_id, row_no)
) WITHOUT ROWID;
CREATE TABLE pass_events (
    record_id TEXT NOT NULL REFERENCES passes(record_id),
    event_no INTEGER NOT NULL,
    at_utc_ms INTEGER NOT NULL,
    kind TEXT NOT NULL,
    address TEXT,
    value INTEGER NOT NULL,
    PRIMARY KEY (record_id, event_no)
) WITHOUT ROWID;
CREATE TABLE steps (
    record_id TEXT NOT NULL REFERENCES passes(record_id),
    step_no INTEGER NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('mac_write', 'firmware', 'factory_reset')),
    state TEXT NOT NULL CHECK (state IN ('open', 'done', 'interrupted')),
    address TEXT NOT NULL,
    flag INTEGER NOT NULL,
    result INTEGER,
    started_utc_ms INTEGER NOT NULL,
    ended_utc_ms INTEGER,
    duration_ms INTEGER,
    PRIMARY KEY (record_id, step_no)
) WITHOUT ROWID;
CREATE INDEX steps_given ON steps(address) WHERE kind = 'mac_write' AND flag = 1;
CREATE VIEW ledger AS
    SELECT s.address AS address, p.address_carried AS previous_address, p.label AS label,
           s.started_utc_ms AS written_utc_ms, s.result AS result, s.state AS state,
           p.record_id AS record_id, p.station_id AS station_id, p.training AS training
    FROM steps s JOIN passes p ON p.record_id = s.record_id
    WHERE s.kind = 'mac_write' AND s.flag = 1 AND p.phase = 2
      AND (s.result IS NULL OR s.result <> -1);
)SQL";

// Schema 2: named codes, the board of every pass, the first banner and the rework of a
// pass, the monotonic time of a pass within its run, reservations of the guard, UNIQUE
// (run_id, seq), indices for the address and label look-ups and views for reading by hand,
// the name of the line a run was started as (runs.line; NULL for every schema-1 run).
// Tables whose constraints change are built anew and the rows copied (rowids of passes
// kept: qcship's positions are rowids); a row the new constraints refuse goes whole, as the
// SQL values it held, to kept_rows, and the pass keeps its place with the refused value
// left empty. address_new becomes the address finally given (schema 1 kept the first
// offered, which its events still name). The views and indices of the old tables go with them and come back after.
static const char rec_schema_v2_tables[] = R"SQL(
DROP VIEW ledger;
ALTER TABLE runs ADD COLUMN line TEXT CHECK (line IS NULL OR (length(line) BETWEEN 1 AND 64
    AND line NOT GLOB '*[^A-Za-z0-9_.-]*' AND substr(line, 1, 1) NOT IN ('.', '-')));
CREATE TABLE banner_codes (code INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
INSERT INTO banner_codes VALUES (0, 'OK'), (2, 'FAILURE');
CREATE TABLE check_codes (code INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
INSERT INTO check_codes VALUES (0, 'right'), (1, 'wrong');
CREATE TABLE row_states (code INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
INSERT INTO row_states VALUES (0, 'OK'), (1, 'Testing'), (2, 'Failure');
CREATE TABLE event_kinds (kind TEXT PRIMARY KEY, meaning TEXT NOT NULL);
INSERT INTO event_kinds VALUES
    ('next', 'SPACE: on to the next unit'),
    ('label', 'a valid label scanned for the next unit'),
    ('tab', 'TAB: another address for this unit'),
    ('f1_factory_reset', 'F1: the factory reset repeated (rework); value: the new server-name result'),
    ('esc', 'ESC: the operator left'),
    ('another_address', 'the replacement address taken after TAB or a refusal'),
    ('guard_refused', 'the ledger guard refused the address for this unit'),
    ('fresh_pings', 'the rule on stale ping replies held in this pass; value: the replies not counted');
CREATE TABLE boards (
    board_id INTEGER PRIMARY KEY,
    first_record_id TEXT NOT NULL UNIQUE
);
CREATE TABLE kept_rows (
    kept_no INTEGER PRIMARY KEY,
    from_table TEXT NOT NULL,
    record_id TEXT,
    reason TEXT NOT NULL,
    row_values TEXT NOT NULL,
    kept_utc_ms INTEGER NOT NULL
);
CREATE TABLE passes_v2 (
    record_id TEXT PRIMARY KEY,
    station_id TEXT NOT NULL,
    run_id INTEGER NOT NULL REFERENCES runs(run_id),
    seq INTEGER,
    board_id INTEGER REFERENCES boards(board_id),
    board_ambiguous INTEGER NOT NULL DEFAULT 0 CHECK (board_ambiguous IN (0, 1)),
    phase INTEGER NOT NULL,
    training INTEGER NOT NULL,
    after_tab INTEGER NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN
        ('open', 'pass', 'fail', 'download_failed', 'aborted', 'interrupted')),
    started_utc_ms INTEGER NOT NULL,
    ended_utc_ms INTEGER,
    duration_ms INTEGER,
    run_mono_ms INTEGER,
    clock_step_ms INTEGER,
    clock_stepped INTEGER CHECK (clock_stepped IN (0, 1)),
    address_carried TEXT NOT NULL,
    address_new TEXT NOT NULL,
    address_tested TEXT,
    label TEXT,
    model BLOB,
    hw_version BLOB,
    rom_version BLOB,
    fw_version BLOB,
    server_name BLOB,
    ident_replies INTEGER,
    model_check INTEGER REFERENCES check_codes(code) CHECK (model_check IN (0, 1)),
    name_check INTEGER REFERENCES check_codes(code) CHECK (name_check IN (0, 1)),
    label_check INTEGER REFERENCES check_codes(code) CHECK (label_check IN (0, 1)),
    fw_file BLOB,
    fw_size INTEGER,
    fw_sha256 TEXT,
    first_banner INTEGER REFERENCES banner_codes(code) CHECK (first_banner IN (0, 2)),
    banner INTEGER REFERENCES banner_codes(code) CHECK (banner IN (0, 2)),
    rework INTEGER NOT NULL DEFAULT 0 CHECK (rework >= 0),
    final_reset INTEGER NOT NULL DEFAULT 0,
    decision TEXT,
    UNIQUE (run_id, seq)
);
CREATE TABLE pass_rows_v2 (
    record_id TEXT NOT NULL REFERENCES passes(record_id),
    row_no INTEGER NOT NULL,
    label TEXT NOT NULL,
    sent INTEGER NOT NULL,
    received INTEGER NOT NULL,
    errors INTEGER NOT NULL,
    state INTEGER NOT NULL REFERENCES row_states(code) CHECK (state IN (0, 1, 2)),
    PRIMARY KEY (record_id, row_no)
) WITHOUT ROWID;
CREATE TABLE pass_events_v2 (
    record_id TEXT NOT NULL REFERENCES passes(record_id),
    event_no INTEGER NOT NULL,
    at_utc_ms INTEGER NOT NULL,
    kind TEXT NOT NULL REFERENCES event_kinds(kind) CHECK (kind IN ('next', 'label', 'tab',
        'f1_factory_reset', 'esc', 'another_address', 'guard_refused', 'fresh_pings')),
    address TEXT,
    value INTEGER NOT NULL,
    PRIMARY KEY (record_id, event_no)
) WITHOUT ROWID;
CREATE TABLE steps_v2 (
    record_id TEXT NOT NULL REFERENCES passes(record_id),
    step_no INTEGER NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('mac_write', 'firmware', 'factory_reset')),
    state TEXT NOT NULL CHECK (state IN ('reserved', 'open', 'done', 'interrupted')),
    address TEXT NOT NULL,
    flag INTEGER NOT NULL,
    result INTEGER,
    started_utc_ms INTEGER NOT NULL,
    ended_utc_ms INTEGER,
    duration_ms INTEGER,
    PRIMARY KEY (record_id, step_no)
) WITHOUT ROWID;
)SQL";

// What each rebuilt table admits, and how a pass row is copied: a value the new
// constraints refuse becomes NULL in the copy (the whole row is in kept_rows first).
static const char rec_pass_ok_banner[] = "(banner IS NULL OR banner IN (0, 2))";
// Each IS NULL test keeps the condition true or false, never NULL, so the NOT that
// rec_keep_refused puts round it picks just the rows with a code outside the set. The codes NULL,
// 1, 0 give true and the pass is not set aside; 3, NULL, 0 give false and it is. The sets must
// agree with the CASE expressions of rec_schema_v2_copy: a code turned to NULL there but admitted
// here would leave no trace in kept_rows.
static const char rec_pass_ok_checks[] =
    "(model_check IS NULL OR model_check IN (0, 1)) AND (name_check IS NULL OR name_check IN (0, 1)) "
    "AND (label_check IS NULL OR label_check IN (0, 1))";

// In the inner query dup numbers the passes that share run_id and seq by rowid, and only the first
// keeps its seq: rowids 10 and 14, both run 5 and seq 3, get seq 3 and NULL, and UNIQUE accepts
// repeated NULLs. The new address is that of the last flag-1 MAC write, else of the last
// another_address event, else the one stored before. With f1 above 0 the first banner stays NULL,
// as schema 1 has a single banner column. The SELECT * copies need the same column order in the
// old and new tables.
static const char rec_schema_v2_copy[] = R"SQL(
INSERT INTO passes_v2 (rowid, record_id, station_id, run_id, seq, phase, training, after_tab,
    outcome, started_utc_ms, ended_utc_ms, duration_ms, address_carried, address_new,
    address_tested, label, model, hw_version, rom_version, fw_version, server_name,
    ident_replies, model_check, name_check, label_check, fw_file, fw_size, fw_sha256,
    first_banner, banner, rework, final_reset, decision)
SELECT rowid, record_id, station_id, run_id, CASE WHEN dup = 1 THEN seq END, phase, training,
    after_tab, outcome, started_utc_ms, ended_utc_ms, duration_ms, address_carried,
    coalesce(written, another, address_new), address_tested, label, model, hw_version, rom_version, fw_version,
    server_name, ident_replies,
    CASE WHEN model_check IN (0, 1) THEN model_check END,
    CASE WHEN name_check IN (0, 1) THEN name_check END,
    CASE WHEN label_check IN (0, 1) THEN label_check END,
    fw_file, fw_size, fw_sha256,
    CASE WHEN f1 = 0 AND banner IN (0, 2) THEN banner END,
    CASE WHEN banner IN (0, 2) THEN banner END, f1, final_reset, decision
FROM (SELECT p.rowid AS rowid, p.*,
             row_number() OVER (PARTITION BY run_id, seq ORDER BY p.rowid) AS dup,
             (SELECT count(*) FROM pass_events e WHERE e.record_id = p.record_id
                AND e.kind = 'f1_factory_reset') AS f1,
             (SELECT s.address FROM steps s WHERE s.record_id = p.record_id AND s.kind = 'mac_write'
                AND s.flag = 1 ORDER BY s.step_no DESC LIMIT 1) AS written,
             (SELECT e.address FROM pass_events e WHERE e.record_id = p.record_id
                AND e.kind = 'another_address' ORDER BY e.event_no DESC LIMIT 1) AS another
      FROM passes p)
ORDER BY rowid;
INSERT INTO pass_rows_v2 SELECT * FROM pass_rows WHERE typeof(state) = 'integer' AND state IN (0, 1, 2);
INSERT INTO pass_events_v2 SELECT * FROM pass_events WHERE kind IN ('next', 'label', 'tab',
    'f1_factory_reset', 'esc', 'another_address', 'guard_refused', 'fresh_pings');
INSERT INTO steps_v2 SELECT * FROM steps;
DROP TABLE pass_rows;
DROP TABLE pass_events;
DROP TABLE steps;
DROP TABLE passes;
ALTER TABLE passes_v2 RENAME TO passes;
ALTER TABLE pass_rows_v2 RENAME TO pass_rows;
ALTER TABLE pass_events_v2 RENAME TO pass_events;
ALTER TABLE steps_v2 RENAME TO steps;
)SQL";

// Indices and views of schema 2, made after the tables are in place.
static const char rec_schema_v2_views[] = R"SQL(
CREATE INDEX passes_started ON passes(started_utc_ms);
CREATE INDEX passes_open ON passes(run_id) WHERE outcome = 'open';
CREATE INDEX passes_carried ON passes(address_carried);
CREATE INDEX passes_tested ON passes(address_tested);
CREATE INDEX passes_new ON passes(address_new);
CREATE INDEX passes_label ON passes(label);
CREATE INDEX passes_board ON passes(board_id, run_id, seq);
CREATE INDEX steps_given ON steps(address) WHERE kind = 'mac_write' AND flag = 1;
CREATE VIEW ledger AS
    SELECT s.address AS address, p.address_carried AS previous_address, p.label AS label,
           s.started_utc_ms AS written_utc_ms, s.result AS result, s.state AS state,
           p.record_id AS record_id, p.station_id AS station_id, p.training AS training
    FROM steps s JOIN passes p ON p.record_id = s.record_id
    WHERE s.kind = 'mac_write' AND s.flag = 1 AND p.phase = 2
      AND (s.result IS NULL OR s.result <> -1);
CREATE VIEW pass_view AS
    SELECT p.record_id, p.run_id, p.seq, p.board_id, p.board_ambiguous,
           strftime('%Y-%m-%dT%H:%M:%fZ', p.started_utc_ms / 1000.0, 'unixepoch') AS started_utc,
           strftime('%Y-%m-%dT%H:%M:%fZ', p.ended_utc_ms / 1000.0, 'unixepoch') AS ended_utc,
           p.duration_ms, p.run_mono_ms, p.clock_step_ms,
           CASE WHEN p.clock_stepped IS NULL THEN 'unknown' WHEN p.clock_stepped THEN 'stepped'
                ELSE 'steady' END AS clock,
           p.phase, p.training, p.after_tab, p.outcome,
           p.address_carried, p.address_new, p.address_tested, p.label,
           CAST(p.model AS TEXT) AS model, p.model AS model_raw,
           CAST(p.hw_version AS TEXT) AS hw_version, p.hw_version AS hw_version_raw,
           CAST(p.rom_version AS TEXT) AS rom_version, p.rom_version AS rom_version_raw,
           CAST(p.fw_version AS TEXT) AS fw_version, p.fw_version AS fw_version_raw,
           CAST(p.server_name AS TEXT) AS server_name, p.server_name AS server_name_raw,
           p.ident_replies, mc.name AS model_check, nc.name AS name_check, lc.name AS label_check,
           CAST(p.fw_file AS TEXT) AS fw_file, p.fw_file AS fw_file_raw, p.fw_size, p.fw_sha256,
           fb.name AS first_banner, b.name AS banner, p.rework, p.final_reset, p.decision,
           p.station_id
    FROM passes p
    LEFT JOIN check_codes mc ON mc.code = p.model_check
    LEFT JOIN check_codes nc ON nc.code = p.name_check
    LEFT JOIN check_codes lc ON lc.code = p.label_check
    LEFT JOIN banner_codes fb ON fb.code = p.first_banner
    LEFT JOIN banner_codes b ON b.code = p.banner;
CREATE VIEW step_view AS
    SELECT s.record_id, p.board_id, s.step_no, s.kind, s.state, s.address, s.flag, s.result,
           strftime('%Y-%m-%dT%H:%M:%fZ', s.started_utc_ms / 1000.0, 'unixepoch') AS started_utc,
           strftime('%Y-%m-%dT%H:%M:%fZ', s.ended_utc_ms / 1000.0, 'unixepoch') AS ended_utc,
           s.duration_ms
    FROM steps s JOIN passes p ON p.record_id = s.record_id;
CREATE VIEW event_view AS
    SELECT e.record_id, p.board_id, e.event_no,
           strftime('%Y-%m-%dT%H:%M:%fZ', e.at_utc_ms / 1000.0, 'unixepoch') AS at_utc,
           e.kind, e.address, e.value
    FROM pass_events e JOIN passes p ON p.record_id = e.record_id;
CREATE VIEW row_view AS
    SELECT r.record_id, p.board_id, r.row_no, r.label, r.sent, r.received, r.errors, s.name AS state
    FROM pass_rows r JOIN passes p ON p.record_id = r.record_id
    LEFT JOIN row_states s ON s.code = r.state;
CREATE VIEW board_view AS
    SELECT p.board_id, count(*) AS passes, sum(p.board_ambiguous) AS ambiguous_passes,
           min(strftime('%Y-%m-%dT%H:%M:%fZ', p.started_utc_ms / 1000.0, 'unixepoch')) AS first_started_utc,
           group_concat(DISTINCT p.address_carried) AS addresses_carried
    FROM passes p WHERE p.board_id IS NOT NULL GROUP BY p.board_id;
)SQL";

// The SQL text that renders one row of `table` as its values, each as an SQL literal
// (blobs as X'..'), so a kept row can be read and put back exactly.
static bool rec_row_values_sql(sqlite3 *db, const char *table, std::string *out, RecError *err) {
    RecStmt s;
    // The columns are read from the table itself, so the text follows whatever columns it has. The
    // table name is pasted in unescaped and must be a plain name from this code.
    std::string sql = std::string("SELECT name FROM pragma_table_info('") + table + "')";
    if (!rec_prepare(db, &s, sql.c_str(), err)) return false;
    *out = "'(' || ";
    // For columns a and b the loop builds '(' || quote("a") || ', ' || quote("b") || ')', which
    // gives (1, NULL) for a row holding 1 and NULL. quote() turns NULL into the text NULL; a bare
    // NULL operand would make the whole || chain NULL, which row_values does not admit. The double
    // quotes let a column name be a keyword.
    bool first = true;
    while (sqlite3_step(s.st) == SQLITE_ROW) {
        if (!first) *out += " || ', ' || ";
        *out += "quote(\"" + rec_col_text(&s, 0) + "\")";
        first = false;
    }
    *out += " || ')'";
    return !first || rec_fail(err, "record store: table %s has no columns", table);
}

// Moves aside, whole, the rows of the schema-1 tables that schema 2 refuses.
static bool rec_keep_refused(sqlite3 *db, int64_t *kept, RecError *err) {
    // These texts are pasted into SQL. table and reason stand between single quotes there, so they
    // must not contain one; record_id is the name of a column, not a value. The pointers are
    // borrowed, so pass_bad has to outlive the array that holds its c_str().
    struct Refusal {
        const char *table, *record_id, *where, *reason;
    };
    std::string pass_bad = std::string("NOT (") + rec_pass_ok_banner + " AND " + rec_pass_ok_checks + ")";
    // The conditions must match what rec_schema_v2_copy changes or leaves out. A refused pass is
    // still copied, with the bad code or repeated seq set to NULL, while a refused table row or
    // event is not copied and lives on only in kept_rows. The ranking by rowid is the same as the
    // copy's dup, so n > 1 marks just the passes that lose their seq. A pass with banner 1 and a
    // repeated seq matches two entries, gets two rows in kept_rows and adds 2 to *kept.
    const Refusal refusals[] = {
        {"passes", "record_id", pass_bad.c_str(), "a banner or check code schema 2 does not name"},
        {"passes", "record_id",
         "rowid IN (SELECT r FROM (SELECT rowid AS r, row_number() OVER (PARTITION BY run_id, seq "
         "ORDER BY rowid) AS n FROM passes) WHERE n > 1)",
         "seq used twice in its run"},
        {"pass_rows", "record_id", "NOT (typeof(state) = 'integer' AND state IN (0, 1, 2))",
         "a table row state schema 2 does not name"},
        {"pass_events", "record_id",
         "kind NOT IN ('next', 'label', 'tab', 'f1_factory_reset', 'esc', 'another_address', "
         "'guard_refused', 'fresh_pings')",
         "an event kind schema 2 does not name"},
    };
    // Read once, so all rows set aside by one migration carry the same kept_utc_ms.
    int64_t now = rec_utc_ms();
    for (const Refusal &r : refusals) {
        std::string values;
        if (!rec_row_values_sql(db, r.table, &values, err)) return false;
        // values is an expression, not a result: SQLite evaluates it for each row the SELECT
        // finds, so one INSERT sets aside all rows of one refusal. Nothing is deleted here; the
        // old tables go when rec_schema_v2_copy drops them.
        std::string sql = std::string(
                              "INSERT INTO kept_rows (from_table, record_id, reason, row_values, "
                              "kept_utc_ms) SELECT '") +
                          r.table + "', " + r.record_id + ", '" + r.reason + "', " + values + ", " +
                          std::to_string(now) + " FROM " + r.table + " WHERE " + r.where;
        // sqlite3_changes reports the latest INSERT only, so its count has to be added before the
        // next refusal runs.
        if (!rec_exec(db, sql.c_str(), err)) return false;
        *kept += sqlite3_changes(db);
    }
    return true;
}

// A migration that takes longer than this says so on standard error while it runs.
constexpr int64_t REC_MIGRATION_NOTE_MS = 1000;

// Lives on the stack of rec_migrate_v2 and reaches the callback as a bare pointer, so it must
// outlast the handler's registration. The callback sets noted, and rec_migrate_v2 reads it
// afterwards to decide whether a closing message is due.
struct RecMigrationClock {
    const char *path;
    int64_t started_ms;
    bool noted;
};

// SQLite calls this from inside a running statement, so it must not use the connection; it only
// reads a clock and may print.
static int rec_migration_progress(void *ctx) {
    auto *c = static_cast<RecMigrationClock *>(ctx);
    // The flag is tested first, so the clock is no longer read once the note is out. With a start
    // at 5000 ms, a call at 5999 stays silent and one at 6000 prints, as the limit itself counts.
    if (!c->noted && rec_mono_real_ms() - c->started_ms >= REC_MIGRATION_NOTE_MS) {
        std::fprintf(stderr,
                     "qcstation: migrating record store %s to schema 2 (a copy of it as it was "
                     "is kept beside it); please wait...\n",
                     c->path);
        c->noted = true;
    }
    // Zero lets the statement go on; any other value would make SQLite interrupt it and so fail
    // the migration.
    return 0;
}

// Does not roll back by itself: on false the tables may be half rebuilt, and the caller has to
// undo its transaction. A new store passes through here too, with empty tables, so the copy moves
// no rows and kept stays 0.
static bool rec_migrate_v2(sqlite3 *db, const char *path, RecError *err) {
    RecMigrationClock clock{path, rec_mono_real_ms(), false};
    // SQLite calls the function about every 10000 virtual-machine instructions, so a long
    // statement such as the copy can report while it runs. A connection has one such handler, and
    // this replaces any set before.
    sqlite3_progress_handler(db, 10000, rec_migration_progress, &clock);
    int64_t kept = 0;
    // The order matters. The first script drops the old ledger view, which reads tables about to
    // be replaced, and creates kept_rows, which rec_keep_refused fills while the old tables still
    // hold the refused values. The copy drops those tables and their indices, which frees names
    // such as passes_started for the third script. Boards come last, since the copy leaves
    // board_id NULL. The chain stops at the first failure, so a later step cannot overwrite the
    // reason in err.
    bool ok = rec_exec(db, rec_schema_v2_tables, err) && rec_keep_refused(db, &kept, err) &&
              rec_exec(db, rec_schema_v2_copy, err) && rec_exec(db, rec_schema_v2_views, err) &&
              rec_board_assign_all(db, err);
    // Taken off before either return: clock is a local, and a handler left on the connection would
    // be called later with a dangling pointer.
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (!ok) return false;
    // Answers the waiting note, so a quick migration does not print it.
    if (clock.noted) std::fprintf(stderr, "qcstation: record store %s migrated to schema 2\n", path);
    // Told even after a quick migration, because these values are no longer found in the ordinary
    // tables.
    if (kept > 0)
        std::fprintf(stderr,
                     "qcstation: record store %s: %lld rows that schema 2 refuses were kept "
                     "whole in the table kept_rows\n",
                     path, (long long)kept);
    return true;
}

bool rec_schema_migrate(sqlite3 *db, const char *path, int version, RecError *err) {
    if (version == 0) {
        // A new store: schema 1 and the step to 2, as an old store takes it.
        if (!rec_exec(db, rec_schema_v1, err)) return false;
        // Leads into the next test; without it a new store would keep the schema-1 tables yet be
        // marked as schema 2.
        version = 1;
    }
    if (version == 1 && !rec_migrate_v2(db, path, err)) return false;
    char sql[96];
    snprintf(sql, sizeof sql, "PRAGMA application_id = %d; PRAGMA user_version = %d", REC_APPLICATION_ID,
             REC_SCHEMA_VERSION);
    // Both numbers live in the database header and belong to the transaction, so a rollback takes
    // them back together with the tables. Written last, they are set only once the steps before
    // have succeeded.
    return rec_exec(db, sql, err);
}
