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

// Index i brings a store from version i to version i + 1.
static const char *const rec_migrations[] = {rec_schema_v1};
static_assert(sizeof rec_migrations / sizeof rec_migrations[0] == REC_SCHEMA_VERSION);

bool rec_schema_migrate(sqlite3 *db, int version, RecError *err) {
    for (int v = version; v < REC_SCHEMA_VERSION; v++)
        if (!rec_exec(db, rec_migrations[v], err)) return false;
    char sql[96];
    snprintf(sql, sizeof sql, "PRAGMA application_id = %d; PRAGMA user_version = %d", REC_APPLICATION_ID,
             REC_SCHEMA_VERSION);
    return rec_exec(db, sql, err);
}
