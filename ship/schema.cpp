// The central schema "qc", as the ordered list of steps that bring it from one version to
// the next; a new database runs them all from version 0. The same records as a station's
// store, keyed by the store's station id, plus what only the factory has: the ledger that
// holds each address once, its conflicts, heartbeats and every store's shipping position.
#include <cstdio>

#include "ship/db_internal.h"

// Times are UTC milliseconds (*_utc_ms) and durations monotonic milliseconds, as in the
// stores, so a record reads back exactly as it was written. Addresses are 12 upper-case
// hexadecimal digits; device strings and table labels are the bytes that arrived.
static const char ship_schema_v1[] = R"SQL(
CREATE TABLE qc.stations (
    station_id text PRIMARY KEY CHECK (station_id ~ '^[0-9a-f]{32}$'),
    first_shipped_utc_ms bigint NOT NULL
);
CREATE TABLE qc.runs (
    station_id text NOT NULL REFERENCES qc.stations,
    run_id bigint NOT NULL,
    started_utc_ms bigint NOT NULL,
    ended_utc_ms bigint,
    exit_status bigint,
    version text NOT NULL,
    host text NOT NULL,
    pid bigint NOT NULL,
    node text NOT NULL,
    argv jsonb NOT NULL,
    phase smallint NOT NULL,
    barcode smallint NOT NULL,
    fdelay smallint NOT NULL,
    swdelay smallint NOT NULL,
    utp_delay smallint NOT NULL,
    factory_wait smallint NOT NULL,
    check_srvname smallint NOT NULL,
    download smallint NOT NULL,
    check_model smallint NOT NULL,
    check_range smallint NOT NULL,
    mac_head text NOT NULL CHECK (mac_head ~ '^([0-9A-F]{2}){0,6}$'),
    mac_low text NOT NULL CHECK (mac_low ~ '^[0-9A-F]{6}$'),
    mac_high text NOT NULL CHECK (mac_high ~ '^[0-9A-F]{6}$'),
    model_chosen bytea NOT NULL,
    net text NOT NULL,
    frame text NOT NULL,
    clock_rate double precision NOT NULL,
    guard boolean NOT NULL,
    tester_node text,
    tester_model bytea,
    tester_fw bytea,
    PRIMARY KEY (station_id, run_id)
);
CREATE TABLE qc.passes (
    station_id text NOT NULL,
    record_id text NOT NULL CHECK (record_id ~ '^[0-9a-f]{32}$'),
    run_id bigint NOT NULL,
    seq bigint NOT NULL,
    phase smallint NOT NULL,
    after_tab boolean NOT NULL,
    outcome text NOT NULL CHECK (outcome IN
        ('pass', 'fail', 'download_failed', 'aborted', 'interrupted')),
    started_utc_ms bigint NOT NULL,
    ended_utc_ms bigint,
    duration_ms bigint,
    address_carried text NOT NULL,
    address_new text NOT NULL,
    address_tested text,
    label text,
    model bytea NOT NULL,
    hw_version bytea NOT NULL,
    rom_version bytea NOT NULL,
    fw_version bytea NOT NULL,
    server_name bytea NOT NULL,
    ident_replies smallint,
    model_check smallint,
    name_check smallint,
    label_check smallint,
    fw_file bytea NOT NULL,
    fw_size bigint,
    fw_sha256 text,
    banner smallint,
    final_reset boolean NOT NULL,
    store_pos bigint NOT NULL,
    shipped_utc_ms bigint NOT NULL,
    PRIMARY KEY (station_id, record_id),
    FOREIGN KEY (station_id, run_id) REFERENCES qc.runs
);
CREATE INDEX passes_started ON qc.passes (started_utc_ms);
CREATE INDEX passes_station_started ON qc.passes (station_id, started_utc_ms);
CREATE INDEX passes_carried ON qc.passes (address_carried);
CREATE INDEX passes_tested ON qc.passes (address_tested);
CREATE TABLE qc.pass_rows (
    station_id text NOT NULL,
    record_id text NOT NULL,
    row_no integer NOT NULL,
    label bytea NOT NULL,
    sent bigint NOT NULL,
    received bigint NOT NULL,
    errors bigint NOT NULL,
    state smallint NOT NULL,
    PRIMARY KEY (station_id, record_id, row_no),
    FOREIGN KEY (station_id, record_id) REFERENCES qc.passes
);
CREATE TABLE qc.pass_events (
    station_id text NOT NULL,
    record_id text NOT NULL,
    event_no integer NOT NULL,
    at_utc_ms bigint NOT NULL,
    kind text NOT NULL,
    address text,
    value integer NOT NULL,
    PRIMARY KEY (station_id, record_id, event_no),
    FOREIGN KEY (station_id, record_id) REFERENCES qc.passes
);
CREATE TABLE qc.steps (
    station_id text NOT NULL,
    record_id text NOT NULL,
    step_no integer NOT NULL,
    kind text NOT NULL CHECK (kind IN ('mac_write', 'firmware', 'factory_reset')),
    state text NOT NULL CHECK (state IN ('open', 'done', 'interrupted')),
    address text NOT NULL,
    flag smallint NOT NULL,
    result smallint,
    started_utc_ms bigint NOT NULL,
    ended_utc_ms bigint,
    duration_ms bigint,
    PRIMARY KEY (station_id, record_id, step_no),
    FOREIGN KEY (station_id, record_id) REFERENCES qc.passes
);
CREATE INDEX steps_given ON qc.steps (address) WHERE kind = 'mac_write' AND flag = 1;
-- Every phase-2 write with flag 1, by the stores' own rule (writes answered -1 never
-- reached the tester); re-tests included. qc.ledger below holds each address once.
CREATE VIEW qc.ledger_writes AS
    SELECT s.station_id, s.record_id, s.step_no, s.address, p.address_carried AS previous_address,
           p.label, s.started_utc_ms AS written_utc_ms, s.result
    FROM qc.steps s JOIN qc.passes p USING (station_id, record_id)
    WHERE s.kind = 'mac_write' AND s.flag = 1 AND p.phase = 2
      AND (s.result IS NULL OR s.result <> -1);
-- The unit each address was given to first, whichever station wrote it: the primary key
-- is the constraint that catches an address given twice.
CREATE TABLE qc.ledger (
    address text PRIMARY KEY,
    station_id text NOT NULL,
    record_id text NOT NULL,
    step_no integer NOT NULL,
    previous_address text NOT NULL,
    label text,
    written_utc_ms bigint NOT NULL,
    result smallint,
    UNIQUE (station_id, record_id, step_no),
    FOREIGN KEY (station_id, record_id, step_no) REFERENCES qc.steps
);
-- An entry whose address the ledger already gave to another unit: kept, never dropped.
CREATE TABLE qc.ledger_conflicts (
    station_id text NOT NULL,
    record_id text NOT NULL,
    step_no integer NOT NULL,
    address text NOT NULL,
    previous_address text NOT NULL,
    label text,
    written_utc_ms bigint NOT NULL,
    result smallint,
    holder_station_id text NOT NULL,
    holder_record_id text NOT NULL,
    found_utc_ms bigint NOT NULL,
    PRIMARY KEY (station_id, record_id, step_no),
    FOREIGN KEY (station_id, record_id, step_no) REFERENCES qc.steps
);
CREATE INDEX ledger_conflicts_address ON qc.ledger_conflicts (address);
CREATE TABLE qc.heartbeats (
    station_id text NOT NULL REFERENCES qc.stations,
    at_utc_ms bigint NOT NULL,
    last_record_id text,
    store_pos bigint NOT NULL,
    backlog bigint NOT NULL,
    stored integer NOT NULL,
    host text NOT NULL,
    version text NOT NULL
);
CREATE INDEX heartbeats_station ON qc.heartbeats (station_id, at_utc_ms);
-- Where shipping stands in each store: every pass at or below pass_pos is here or never
-- leaves its store. Written in the transaction of each batch.
CREATE TABLE qc.ship_progress (
    station_id text PRIMARY KEY REFERENCES qc.stations,
    pass_pos bigint NOT NULL,
    pass_record_id text NOT NULL,
    updated_utc_ms bigint NOT NULL
);
)SQL";

// Index i brings the schema from version i to version i + 1.
static const char *const ship_migrations[] = {ship_schema_v1};
// The number of steps and the version must move together: a new version means a new entry at the
// end of the array and the constant raised by one, or the build stops here. ship_init indexes the
// array up to that constant, so this also keeps its loop inside the array. A database that has run
// a step does not run it again, so later edits to that step do not reach it.
static_assert(sizeof ship_migrations / sizeof ship_migrations[0] == SHIP_SCHEMA_VERSION);

// The version the database holds: 0 without the schema, -1 (with err) when it cannot be read.
static int ship_version(ShipDb *db, ShipError *err) {
    ShipResult res;
    // Selecting from a missing table is an error, and within ship_init's transaction one error
    // makes the server refuse the statements after it. to_regclass answers NULL for a missing name
    // instead, so the table is looked for first and read only if it exists.
    if (!ship_run(db, "central schema", "SELECT to_regclass('qc.schema_version') IS NOT NULL", {}, &res, err,
                  PGRES_TUPLES_OK))
        return -1;
    // A boolean arrives in text form, as t or f.
    if (ship_col(res, 0, 0) != "t") return 0;
    if (!ship_run(db, "central schema", "SELECT version FROM qc.schema_version WHERE id = 1", {}, &res, err,
                  PGRES_TUPLES_OK))
        return -1;
    // An empty table is what ship_init itself sees on a new database, where it has just created
    // the table and not yet written the version. That counts as 0, like a missing table, so the
    // steps run from the first. The check on id allows no second row.
    return PQntuples(res.r) == 1 ? (int)ship_col_int(res, 0, 0) : 0;
}

// The lock, the steps and the version row share one transaction. PostgreSQL undoes CREATE
// statements like other changes, so a failed step leaves the database at the version it had, not
// between two. *from may already be set when a later statement fails, so it means something to the
// caller only after true.
bool ship_init(ShipDb *db, int *from, ShipError *err) {
    if (!ship_exec(db, "central schema", "BEGIN", err)) return false;
    // Two --init at once: the second waits here and then finds the work done.
    ShipResult res;
    // The number is just a key that each --init must share. The lock ends with the transaction,
    // committed or not, so there is no unlock call. It is taken before the CREATE statements
    // because IF NOT EXISTS does not keep two sessions that create the same name at the same
    // moment from colliding.
    bool ok =
        ship_run(db, "central schema", "SELECT pg_advisory_xact_lock(5143970017)", {}, &res, err, PGRES_TUPLES_OK) &&
        ship_exec(db, "central schema (needs an owner's connection)",
                  "CREATE SCHEMA IF NOT EXISTS qc; "
                  "CREATE TABLE IF NOT EXISTS qc.schema_version ("
                  "id integer PRIMARY KEY CHECK (id = 1), version integer NOT NULL, "
                  "migrated_utc_ms bigint NOT NULL)",
                  err);
    // Must follow the lock: a version read before it could be 0, and after the wait this run would
    // repeat steps that the other had just committed. When the lock or a CREATE has failed, -1
    // skips the query and leads to the rollback, with err still holding that first reason.
    int v = ok ? ship_version(db, err) : -1;
    if (v > SHIP_SCHEMA_VERSION) {
        // ship_fail returns false, so this writes the message and clears ok together. No step has
        // run at this point, and the rollback below ends the transaction; there are no steps back
        // to an older version.
        ok = ship_fail(err,
                       "the central schema is version %d, newer than this qcship knows (%d): "
                       "use a newer qcship",
                       v, SHIP_SCHEMA_VERSION);
    } else if (v >= 0) {
        *from = v;
        // Starting at v skips what the database already has. With the constant at 1, a new
        // database runs entry 0 and one at version 1 runs none. Testing ok in the condition stops
        // the loop at the first step that fails, with its reason in err.
        for (int i = v; ok && i < SHIP_SCHEMA_VERSION; i++)
            ok = ship_exec(db, "central schema (needs an owner's connection)", ship_migrations[i], err);
        char sql[256];
        // The first migration inserts the row with id 1 and later ones overwrite it. The only
        // value put into the text is an integer, so nothing needs quoting. clock_timestamp gives
        // the time of this statement, where now() would give the start of the transaction, which
        // may lie before a long wait for the lock.
        snprintf(sql, sizeof sql,
                 "INSERT INTO qc.schema_version VALUES (1, %d, "
                 "(extract(epoch FROM clock_timestamp()) * 1000)::bigint) "
                 "ON CONFLICT (id) DO UPDATE SET version = EXCLUDED.version, "
                 "migrated_utc_ms = EXCLUDED.migrated_utc_ms",
                 SHIP_SCHEMA_VERSION);
        // COMMIT is reached only after the steps and the version row have succeeded. A database
        // already at this version skips the row, which keeps the time of its last real migration,
        // and still commits to end the transaction and release the lock.
        ok = ok && (v == SHIP_SCHEMA_VERSION || ship_exec(db, "central schema", sql, err)) &&
             ship_exec(db, "central schema", "COMMIT", err);
    } else {
        ok = false;
    }
    // Covers a COMMIT that failed as well as the failures before it, and lets go of the lock for a
    // waiting --init. A failed BEGIN has already returned above, with no transaction to end.
    if (!ok) ship_rollback(db);
    return ok;
}

// Passes only when the versions are equal. It changes nothing in the database: the shipping loop
// calls it for each new connection, and migrating is left to --init.
bool ship_schema_check(ShipDb *db, ShipError *err) {
    int v = ship_version(db, err);
    // ship_version has already put the reason into err, so it is passed on as it is.
    if (v < 0) return false;
    // 0 stands for a missing version table and for one without a row; both call for --init.
    if (v == 0)
        return ship_fail(err,
                         "the database has no central schema: run qcship --init once with "
                         "an owner's connection");
    // A refusal is not final for a running loop: it tries again after a pause and goes on once the
    // schema has been migrated. With --once it ends the run with status 1.
    if (v < SHIP_SCHEMA_VERSION)
        return ship_fail(err,
                         "the central schema is version %d, older than this qcship's %d: run "
                         "qcship --init with an owner's connection to migrate it",
                         v, SHIP_SCHEMA_VERSION);
    // A newer schema is refused too, since this program knows only the tables up to its own
    // version and its statements may not fit later ones.
    if (v > SHIP_SCHEMA_VERSION)
        return ship_fail(err,
                         "the central schema is version %d, newer than this qcship knows (%d): "
                         "use a newer qcship",
                         v, SHIP_SCHEMA_VERSION);
    return true;
}
