// The central schema "qc", as the ordered list of steps that bring it from one version to
// the next; a new database runs them all from version 0. The same records as a station's
// store, keyed by the store's station id, plus what only the factory has: the ledger that
// holds each address once, its conflicts, heartbeats and every store's shipping position.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Version 2, made in place from version 1 (every row kept; a fresh database runs both):
// - station and record ids as uuid (the store's 32 hexadecimal digits are a uuid's 16
//   bytes), a quarter of the two text ids every child key carried; qc.hex_id() gives the
//   store's form back.
// - received_at, the server's time a row arrived (rows of version 1: when they were
//   shipped, by the station's clock, the best that is known of them).
// - the store's schema 2 fields: the board, its ambiguity, the first banner, rework,
//   monotonic time and the wall clock's steps of each pass; the line of each run.
// - every address column checked as the runs' ranges were; the index the foreign key
//   passes(station_id, run_id) needs; fw_sha256 checked.
// - heartbeats keyed, with the server's time and the station's clock offset, pruned by
//   qcship --prune; the last shipping error of each station in stations.
// - the factory's boards (qc.boards) and read-only views for BI tools (qc.*_view).
static const char ship_schema_v2[] = R"SQL(
DROP VIEW qc.ledger_writes;
DO $$
DECLARE c record;
BEGIN
    FOR c IN SELECT conrelid::regclass AS t, conname FROM pg_constraint
             WHERE connamespace = 'qc'::regnamespace AND contype = 'f' LOOP
        EXECUTE format('ALTER TABLE %s DROP CONSTRAINT %I', c.t, c.conname);
    END LOOP;
END $$;
ALTER TABLE qc.stations DROP CONSTRAINT stations_station_id_check;
ALTER TABLE qc.passes DROP CONSTRAINT passes_record_id_check;
ALTER TABLE qc.stations ALTER station_id TYPE uuid USING station_id::uuid,
    ADD last_error text, ADD last_error_at timestamptz,
    ADD received_at timestamptz;
UPDATE qc.stations SET received_at = to_timestamp(first_shipped_utc_ms / 1000.0);
ALTER TABLE qc.runs ALTER station_id TYPE uuid USING station_id::uuid,
    ADD line text CHECK (line IS NULL OR line ~ '^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}$'),
    ADD received_at timestamptz;
ALTER TABLE qc.passes ALTER station_id TYPE uuid USING station_id::uuid,
    ALTER record_id TYPE uuid USING record_id::uuid,
    ADD board_id bigint, ADD board_ambiguous boolean, ADD first_banner smallint,
    ADD rework smallint, ADD run_mono_ms bigint, ADD clock_step_ms bigint,
    ADD clock_stepped boolean, ADD received_at timestamptz,
    ADD CHECK (address_carried ~ '^[0-9A-F]{12}$'), ADD CHECK (address_new ~ '^[0-9A-F]{12}$'),
    ADD CHECK (address_tested ~ '^[0-9A-F]{12}$'), ADD CHECK (label ~ '^[0-9A-F]{12}$'),
    ADD CHECK (fw_sha256 ~ '^[0-9a-f]{64}$'), ADD CHECK (rework >= 0);
UPDATE qc.passes SET received_at = to_timestamp(shipped_utc_ms / 1000.0);
UPDATE qc.runs u SET received_at = coalesce(
    (SELECT min(p.received_at) FROM qc.passes p WHERE p.station_id = u.station_id AND p.run_id = u.run_id),
    (SELECT s.received_at FROM qc.stations s WHERE s.station_id = u.station_id));
ALTER TABLE qc.pass_rows ALTER station_id TYPE uuid USING station_id::uuid,
    ALTER record_id TYPE uuid USING record_id::uuid, ADD received_at timestamptz;
ALTER TABLE qc.pass_events ALTER station_id TYPE uuid USING station_id::uuid,
    ALTER record_id TYPE uuid USING record_id::uuid, ADD received_at timestamptz,
    ADD CHECK (address ~ '^[0-9A-F]{12}$');
ALTER TABLE qc.steps ALTER station_id TYPE uuid USING station_id::uuid,
    ALTER record_id TYPE uuid USING record_id::uuid, ADD received_at timestamptz,
    ADD CHECK (address ~ '^[0-9A-F]{12}$');
ALTER TABLE qc.ledger ALTER station_id TYPE uuid USING station_id::uuid,
    ALTER record_id TYPE uuid USING record_id::uuid, ADD received_at timestamptz,
    ADD CHECK (address ~ '^[0-9A-F]{12}$'), ADD CHECK (previous_address ~ '^[0-9A-F]{12}$'),
    ADD CHECK (label ~ '^[0-9A-F]{12}$');
ALTER TABLE qc.ledger_conflicts ALTER station_id TYPE uuid USING station_id::uuid,
    ALTER record_id TYPE uuid USING record_id::uuid,
    ALTER holder_station_id TYPE uuid USING holder_station_id::uuid,
    ALTER holder_record_id TYPE uuid USING holder_record_id::uuid, ADD received_at timestamptz,
    ADD CHECK (address ~ '^[0-9A-F]{12}$'), ADD CHECK (previous_address ~ '^[0-9A-F]{12}$'),
    ADD CHECK (label ~ '^[0-9A-F]{12}$');
UPDATE qc.ledger_conflicts SET received_at = to_timestamp(found_utc_ms / 1000.0);
ALTER TABLE qc.ship_progress ALTER station_id TYPE uuid USING station_id::uuid,
    ALTER pass_record_id TYPE uuid USING nullif(pass_record_id, '')::uuid,
    ALTER pass_record_id DROP NOT NULL, ADD received_at timestamptz;
UPDATE qc.ship_progress SET received_at = to_timestamp(updated_utc_ms / 1000.0);
-- at_utc_ms is the station's clock, received_at the server's; offset_ms the difference
-- when the heartbeat arrived (station minus server).
ALTER TABLE qc.heartbeats ALTER station_id TYPE uuid USING station_id::uuid,
    ALTER last_record_id TYPE uuid USING last_record_id::uuid,
    ADD heartbeat_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    ADD received_at timestamptz, ADD offset_ms bigint;
UPDATE qc.heartbeats SET received_at = to_timestamp(at_utc_ms / 1000.0), offset_ms = 0;
DROP INDEX qc.heartbeats_station;
CREATE INDEX heartbeats_station ON qc.heartbeats (station_id, received_at);
CREATE INDEX heartbeats_received ON qc.heartbeats (received_at);
DO $$
DECLARE t text;
BEGIN
    FOREACH t IN ARRAY ARRAY['stations', 'runs', 'passes', 'pass_rows', 'pass_events', 'steps', 'ledger',
                             'ledger_conflicts', 'heartbeats', 'ship_progress'] LOOP
        EXECUTE format('UPDATE qc.%I SET received_at = now() WHERE received_at IS NULL', t);
        EXECUTE format('ALTER TABLE qc.%I ALTER received_at SET DEFAULT now(), ALTER received_at SET NOT NULL', t);
    END LOOP;
END $$;
UPDATE qc.pass_rows r SET received_at = p.received_at FROM qc.passes p
    WHERE p.station_id = r.station_id AND p.record_id = r.record_id;
UPDATE qc.pass_events r SET received_at = p.received_at FROM qc.passes p
    WHERE p.station_id = r.station_id AND p.record_id = r.record_id;
UPDATE qc.steps r SET received_at = p.received_at FROM qc.passes p
    WHERE p.station_id = r.station_id AND p.record_id = r.record_id;
UPDATE qc.ledger r SET received_at = p.received_at FROM qc.passes p
    WHERE p.station_id = r.station_id AND p.record_id = r.record_id;
ALTER TABLE qc.runs ADD FOREIGN KEY (station_id) REFERENCES qc.stations;
ALTER TABLE qc.passes ADD FOREIGN KEY (station_id, run_id) REFERENCES qc.runs;
ALTER TABLE qc.pass_rows ADD FOREIGN KEY (station_id, record_id) REFERENCES qc.passes;
ALTER TABLE qc.pass_events ADD FOREIGN KEY (station_id, record_id) REFERENCES qc.passes;
ALTER TABLE qc.steps ADD FOREIGN KEY (station_id, record_id) REFERENCES qc.passes;
ALTER TABLE qc.ledger ADD FOREIGN KEY (station_id, record_id, step_no) REFERENCES qc.steps;
ALTER TABLE qc.ledger_conflicts ADD FOREIGN KEY (station_id, record_id, step_no) REFERENCES qc.steps;
ALTER TABLE qc.heartbeats ADD FOREIGN KEY (station_id) REFERENCES qc.stations;
ALTER TABLE qc.ship_progress ADD FOREIGN KEY (station_id) REFERENCES qc.stations;
CREATE INDEX passes_run ON qc.passes (station_id, run_id);
CREATE INDEX passes_board ON qc.passes (station_id, board_id, run_id, seq);
CREATE INDEX passes_given ON qc.passes (address_new) WHERE phase = 1 AND outcome = 'pass';
-- qcreport unit: a board's passes by the label it carried, as by the other address columns.
CREATE INDEX passes_label ON qc.passes (label);
CREATE VIEW qc.ledger_writes AS
    SELECT s.station_id, s.record_id, s.step_no, s.address, p.address_carried AS previous_address,
           p.label, s.started_utc_ms AS written_utc_ms, s.result
    FROM qc.steps s JOIN qc.passes p USING (station_id, record_id)
    WHERE s.kind = 'mac_write' AND s.flag = 1 AND p.phase = 2
      AND (s.result IS NULL OR s.result <> -1);
-- The store's form of an id.
CREATE FUNCTION qc.hex_id(uuid) RETURNS text LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $f$ SELECT replace($1::text, '-', '') $f$;
-- Bytes as text for tools that want text: the string itself when it is UTF-8 without NUL,
-- else PostgreSQL's escape form (NUL and bytes from 0x80 as \ooo, a backslash doubled).
-- Never fails, whatever the bytes; the views give the raw bytes beside it.
CREATE FUNCTION qc.bytes_text(bytea) RETURNS text LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $f$ SELECT CASE WHEN encode($1, 'hex') ~ ('^(0[1-9a-f]|[1-7][0-9a-f]|(c[2-9a-f]|d[0-9a-f])[89ab][0-9a-f]'
        '|e0[ab][0-9a-f][89ab][0-9a-f]|e[1-9a-cef]([89ab][0-9a-f]){2}|ed[89][0-9a-f][89ab][0-9a-f]'
        '|f0[9ab][0-9a-f]([89ab][0-9a-f]){2}|f[1-3]([89ab][0-9a-f]){3}|f48[0-9a-f]([89ab][0-9a-f]){2})*$')
        THEN convert_from($1, 'UTF8') ELSE encode($1, 'escape') END $f$;
CREATE FUNCTION qc.utc(bigint) RETURNS timestamptz LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $f$ SELECT to_timestamp($1 / 1000.0) $f$;
-- Each station's boards, and the factory's board each of them is: a board whose first
-- pass is a phase-2 pass that found the address a phase-1 pass of another station gave
-- on passing is that phase-1 pass's board (the latest such pass that began before it,
-- else the latest at all). Blank addresses join nothing.
CREATE VIEW qc.boards AS
    SELECT b.station_id, b.board_id, coalesce(g.station_id, b.station_id) AS factory_station_id,
           coalesce(g.board_id, b.board_id) AS factory_board_id,
           qc.hex_id(coalesce(g.station_id, b.station_id)) || '-' || coalesce(g.board_id, b.board_id) AS board,
           b.first_record_id
    FROM (SELECT DISTINCT ON (station_id, board_id) station_id, board_id, record_id AS first_record_id,
                 phase, address_carried, started_utc_ms
          FROM qc.passes WHERE board_id IS NOT NULL ORDER BY station_id, board_id, run_id, seq) b
    LEFT JOIN LATERAL (
        SELECT q.station_id, q.board_id FROM qc.passes q
        WHERE b.phase = 2 AND b.address_carried NOT IN ('FFFFFFFFFFFF', '000000000000')
          AND q.phase = 1 AND q.outcome = 'pass' AND q.address_new = b.address_carried
          AND q.station_id <> b.station_id AND q.board_id IS NOT NULL
        ORDER BY q.started_utc_ms <= b.started_utc_ms DESC, q.started_utc_ms DESC LIMIT 1) g ON true;
CREATE VIEW qc.pass_view AS
    SELECT qc.hex_id(p.station_id) AS station, u.line, coalesce(b.board, qc.hex_id(p.station_id) || '-?') AS board,
           qc.hex_id(p.record_id) AS record_id, p.run_id, p.seq, p.board_id, p.board_ambiguous,
           qc.utc(p.started_utc_ms) AS started, qc.utc(p.ended_utc_ms) AS ended, p.duration_ms,
           p.run_mono_ms, p.clock_step_ms, p.clock_stepped, p.received_at,
           p.phase, p.after_tab, p.outcome, p.address_carried, p.address_new, p.address_tested, p.label,
           qc.bytes_text(p.model) AS model, p.model AS model_raw,
           qc.bytes_text(p.hw_version) AS hw_version, p.hw_version AS hw_version_raw,
           qc.bytes_text(p.rom_version) AS rom_version, p.rom_version AS rom_version_raw,
           qc.bytes_text(p.fw_version) AS fw_version, p.fw_version AS fw_version_raw,
           qc.bytes_text(p.server_name) AS server_name, p.server_name AS server_name_raw,
           p.ident_replies, p.model_check, p.name_check, p.label_check,
           qc.bytes_text(p.fw_file) AS fw_file, p.fw_file AS fw_file_raw, p.fw_size, p.fw_sha256,
           p.first_banner, p.banner, p.rework, p.final_reset, u.host, u.version AS station_version
    FROM qc.passes p JOIN qc.runs u USING (station_id, run_id)
    LEFT JOIN qc.boards b ON b.station_id = p.station_id AND b.board_id = p.board_id;
CREATE VIEW qc.step_view AS
    SELECT qc.hex_id(s.station_id) AS station, qc.hex_id(s.record_id) AS record_id, p.board_id, s.step_no,
           s.kind, s.state, s.address, s.flag, s.result, qc.utc(s.started_utc_ms) AS started,
           qc.utc(s.ended_utc_ms) AS ended, s.duration_ms, s.received_at
    FROM qc.steps s JOIN qc.passes p USING (station_id, record_id);
CREATE VIEW qc.event_view AS
    SELECT qc.hex_id(e.station_id) AS station, qc.hex_id(e.record_id) AS record_id, p.board_id, e.event_no,
           qc.utc(e.at_utc_ms) AS at, e.kind, e.address, e.value, e.received_at
    FROM qc.pass_events e JOIN qc.passes p USING (station_id, record_id);
CREATE VIEW qc.row_view AS
    SELECT qc.hex_id(r.station_id) AS station, qc.hex_id(r.record_id) AS record_id, p.board_id, r.row_no,
           qc.bytes_text(r.label) AS label, r.label AS label_raw, r.sent, r.received, r.errors, r.state,
           r.received_at
    FROM qc.pass_rows r JOIN qc.passes p USING (station_id, record_id);
CREATE VIEW qc.heartbeat_view AS
    SELECT qc.hex_id(h.station_id) AS station, h.received_at, qc.utc(h.at_utc_ms) AS station_time,
           h.offset_ms, qc.hex_id(h.last_record_id) AS last_record_id, h.store_pos, h.backlog, h.stored,
           h.host, h.version
    FROM qc.heartbeats h JOIN qc.stations s USING (station_id);
)SQL";

// Index i brings the schema from version i to version i + 1.
static const char *const ship_migrations[] = {ship_schema_v1, ship_schema_v2};
// ship_init uses the version it finds as the first index into this array, so a new version needs
// one string appended here and SHIP_SCHEMA_VERSION raised with it; changing only one of the two
// stops the build. With two strings the version is 2. A string that has been applied somewhere has
// to stay as it is: a database at version 1 starts at index 1 and does not run index 0 again, so
// an edit there would reach new databases only and the two kinds would differ.
static_assert(sizeof ship_migrations / sizeof ship_migrations[0] == SHIP_SCHEMA_VERSION);

// The version the database holds: 0 without the schema, -1 (with err) when it cannot be read.
static int ship_version(ShipDb *db, ShipError *err) {
    ShipResult res;
    // The table may be missing, and this also runs inside ship_init's transaction. to_regclass
    // gives NULL for an unknown name, while a SELECT from a missing table would raise an error and
    // abort the whole transaction.
    if (!ship_run(db, "central schema", "SELECT to_regclass('qc.schema_version') IS NOT NULL", {}, &res, err,
                  PGRES_TUPLES_OK))
        return -1;
    // PostgreSQL's text form of a boolean is "t" or "f". A schema qc that exists without its
    // version table counts as version 0 too, because the name asked for is the table's.
    if (ship_col(res, 0, 0) != "t") return 0;
    // The table's check pins id to 1 and id is its primary key, so this finds one row or none.
    if (!ship_run(db, "central schema", "SELECT version FROM qc.schema_version WHERE id = 1", {}, &res, err,
                  PGRES_TUPLES_OK))
        return -1;
    // An empty table is a normal state here: ship_init creates it first, then asks for the
    // version, and writes the row only after the migrations. Reading "no row" as 0 makes a new
    // database run every migration from index 0.
    return PQntuples(res.r) == 1 ? (int)ship_col_int(res, 0, 0) : 0;
}

// Brings a database from whatever version it holds to SHIP_SCHEMA_VERSION in a single transaction:
// lock, version table, version read, missing migrations, new version row, commit. PostgreSQL's
// schema changes are transactional, so a failure at any step leaves the database at the version it
// had and not halfway between two. `from` receives the version found, even when a later step then
// fails; it is left untouched when the version cannot be read or is too new.
bool ship_init(ShipDb *db, int *from, ShipError *err) {
    // With no transaction open there is nothing to undo, so this is the one early return. From
    // here on every path runs to the end of the function, where a failure is rolled back.
    if (!ship_exec(db, "central schema", "BEGIN", err)) return false;
    // Two --init at once: the second waits here and then finds the work done.
    ShipResult res;
    // The lock has to come before the CREATE statements: IF NOT EXISTS does not protect two
    // sessions that both find the name missing, and one of them would fail with a duplicate key.
    // It is a transaction lock, so COMMIT or ROLLBACK frees it without an unlock call. ship_secure
    // takes the same number, which keeps a migration and the rewriting of the policies from
    // running at the same time.
    bool ok =
        ship_run(db, "central schema", "SELECT pg_advisory_xact_lock(5143970017)", {}, &res, err, PGRES_TUPLES_OK) &&
        ship_exec(db, "central schema (needs an owner's connection)",
                  "CREATE SCHEMA IF NOT EXISTS qc; "
                  "CREATE TABLE IF NOT EXISTS qc.schema_version ("
                  "id integer PRIMARY KEY CHECK (id = 1), version integer NOT NULL, "
                  "migrated_utc_ms bigint NOT NULL)",
                  err);
    // The version is read after the lock is held, because one read before the wait could be out of
    // date and lead to migrations that the other session has already committed. The table created
    // just above is visible to its own transaction, so a new database reads 0 here. If the lock or
    // the CREATE failed, -1 leads to the last branch and err keeps the first error.
    int v = ok ? ship_version(db, err) : -1;
    // A newer schema has to be caught before the next branch. Take a database at 3 and a program
    // at 2: the loop would run nothing, but 3 differs from 2, so the version row would be written
    // as 2 over tables that are at 3.
    if (v > SHIP_SCHEMA_VERSION) {
        // The result goes into ok instead of being returned, so that the transaction is still
        // rolled back and its lock freed below.
        ok = ship_fail(err,
                       "the central schema is version %d, newer than this qcship knows (%d): "
                       "use a newer qcship",
                       v, SHIP_SCHEMA_VERSION);
    } else if (v >= 0) {
        *from = v;
        // From version 0 this runs indices 0 and 1, from version 1 only index 1, from version 2
        // none. A new database takes the same road as an old one, so both end with the same
        // tables. The loop stops at the first failure, which keeps that error in err; PostgreSQL
        // would refuse further statements in the aborted transaction anyway. Order counts inside a
        // string as well: version 2 drops the view and the foreign keys before ids turn from text
        // to uuid, since a view blocks the change of its columns' type and a key cannot join the
        // two types.
        for (int i = v; ok && i < SHIP_SCHEMA_VERSION; i++)
            ok = ship_exec(db, "central schema (needs an owner's connection)", ship_migrations[i], err);
        // The finished statement is about 200 characters with a one-digit version, and the version
        // is the only part that varies. Lengthening the text means checking this size again, as
        // snprintf would cut it short silently.
        char sql[256];
        // One statement serves both cases: a new database gets the row inserted, a migrated one
        // gets row 1 updated. clock_timestamp() is the time of the statement itself; now() would
        // give the start of the transaction, which can lie well before it if the session waited
        // for the lock or a migration took long.
        snprintf(sql, sizeof sql,
                 "INSERT INTO qc.schema_version VALUES (1, %d, "
                 "(extract(epoch FROM clock_timestamp()) * 1000)::bigint) "
                 "ON CONFLICT (id) DO UPDATE SET version = EXCLUDED.version, "
                 "migrated_utc_ms = EXCLUDED.migrated_utc_ms",
                 SHIP_SCHEMA_VERSION);
        // The leading ok keeps a failed migration from being recorded or committed. A database
        // that was already current skips the version row, so migrated_utc_ms goes on telling when
        // the last real migration ran, but it still needs the COMMIT to end the transaction and
        // free the lock. Because the row is committed together with the migrations, the version it
        // names matches the tables that exist.
        ok = ok && (v == SHIP_SCHEMA_VERSION || ship_exec(db, "central schema", sql, err)) &&
             ship_exec(db, "central schema", "COMMIT", err);
    } else {
        // This matters when the lock and the CREATE succeeded but reading the version failed: ok
        // is still true at that point, and without this line the function would report success
        // with its transaction left open.
        ok = false;
    }
    // A failed COMMIT arrives here as well as any earlier failure. The rollback undoes the version
    // table too if this run created it, so a failed first run leaves no trace of the schema
    // behind.
    if (!ok) ship_rollback(db);
    return ok;
}

// Accepts exactly one version. The program's queries name columns that only certain versions have,
// so a difference in either direction is refused. It only reads: it opens no transaction, takes no
// lock and migrates nothing, and the remedy for a missing or old schema is left to whoever holds
// the owner's connection.
bool ship_schema_check(ShipDb *db, ShipError *err) {
    int v = ship_version(db, err);
    // This test has to be first. -1 is also below SHIP_SCHEMA_VERSION, so further down it would be
    // reported as an old schema, and that message would replace the real cause that ship_version
    // put in err.
    if (v < 0) return false;
    // 0 is below the current version as well, so it is handled before the comparison that follows;
    // otherwise an empty database would be described as an old schema at version 0. A version
    // table without its row also lands here.
    if (v == 0)
        return ship_fail(err,
                         "the database has no central schema: run qcship --init once with "
                         "an owner's connection");
    // For example a database at 1 with a program at 2: its ids are still text and received_at does
    // not exist yet, so statements written for version 2 would fail one by one with less helpful
    // errors.
    if (v < SHIP_SCHEMA_VERSION)
        return ship_fail(err,
                         "the central schema is version %d, older than this qcship's %d: run "
                         "qcship --init with an owner's connection to migrate it",
                         v, SHIP_SCHEMA_VERSION);
    // The migrations only lead upwards, so a database that is ahead cannot be brought back to this
    // program's version. That is why the message asks for another program and not for --init.
    if (v > SHIP_SCHEMA_VERSION)
        return ship_fail(err,
                         "the central schema is version %d, newer than this qcship knows (%d): "
                         "use a newer qcship",
                         v, SHIP_SCHEMA_VERSION);
    // Only an exact match gets this far, and err has not been written to.
    return true;
}

// Deletes heartbeats older than the given number of days but keeps the newest one of each station,
// however old it is. With 30 days, a station last heard from 90 days ago still has that one row,
// so when it was last seen stays known. `removed` is written only on success.
bool ship_prune(ShipDb *db, int days, int64_t *removed, ShipError *err) {
    // The DELETE relies on received_at and heartbeat_id, which version 2 added. Checking first
    // turns an unknown column error on an older schema into advice to migrate.
    if (!ship_schema_check(db, err)) return false;
    ShipResult res;
    // Age is measured by received_at, the server's own time, so a station whose clock is wrong
    // neither loses fresh rows nor keeps stale ones. Two heartbeats received at the same instant
    // are told apart by the higher heartbeat_id, which leaves exactly one row per station
    // protected. The index on station_id and received_at helps the inner query find it. The day
    // count travels as text and is cast in the SQL. A single statement needs no BEGIN here: either
    // all of its rows go or none do.
    if (!ship_run(db, "pruning heartbeats (needs an owner's connection)",
                  "DELETE FROM qc.heartbeats h WHERE h.received_at < now() - make_interval(days => $1::integer) "
                  "AND h.heartbeat_id <> (SELECT b.heartbeat_id FROM qc.heartbeats b WHERE b.station_id = "
                  "h.station_id ORDER BY b.received_at DESC, b.heartbeat_id DESC LIMIT 1)",
                  {std::to_string(days)}, &res, err, PGRES_COMMAND_OK))
        return false;
    *removed = strtoll(PQcmdTuples(res.r), nullptr, 10);
    // Deleting nothing is a success with a count of 0, as when no row is old enough or the only
    // old rows are the stations' last ones.
    return true;
}

// 57014 is PostgreSQL's query_canceled. It covers a cancel request as well as a statement that ran
// into statement_timeout, so the code alone does not tell which of the two happened.
bool ship_err_cancelled(const ShipError &err) { return !strcmp(err.sqlstate, "57014"); }

// 40P01 is a detected deadlock and 40001 a serialization failure. In both the server gave up this
// transaction because of what others were doing at the time, so the same work may succeed when
// repeated. The repeat has to start from BEGIN, since everything done in the failed transaction is
// lost.
bool ship_err_retry(const ShipError &err) { return !strcmp(err.sqlstate, "40P01") || !strcmp(err.sqlstate, "40001"); }
