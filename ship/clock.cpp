// Time by the server's clock: each heartbeat measures the station's clock against the
// server's (offset_ms, station minus server), and a station's time is corrected by the
// offset measured nearest to it. Conflicts of the ledger are judged by corrected times.
#include "ship/db_internal.h"

// Made anew by every --init, after the schema and before the rights (its view reads with
// the reader's rights like every view).
static const char ship_clock_sql[] = R"SQL(
CREATE INDEX IF NOT EXISTS heartbeats_station_clock ON qc.heartbeats (station_id, at_utc_ms);

-- The offset of the heartbeat nearest to a time of the station's clock: for a live station
-- that is the heartbeat of the batch that shipped a record written then. NULL before any.
CREATE OR REPLACE FUNCTION qc.offset_at(p_station uuid, p_station_ms bigint) RETURNS bigint
    LANGUAGE sql STABLE PARALLEL SAFE SET search_path = pg_catalog AS $$
    SELECT h.offset_ms FROM (
        (SELECT offset_ms, at_utc_ms FROM qc.heartbeats
         WHERE station_id = p_station AND at_utc_ms <= p_station_ms AND offset_ms IS NOT NULL
         ORDER BY at_utc_ms DESC LIMIT 1)
        UNION ALL
        (SELECT offset_ms, at_utc_ms FROM qc.heartbeats
         WHERE station_id = p_station AND at_utc_ms > p_station_ms AND offset_ms IS NOT NULL
         ORDER BY at_utc_ms LIMIT 1)) h
    ORDER BY abs(h.at_utc_ms - p_station_ms) LIMIT 1 $$;

-- A time of the station's clock (UTC milliseconds) by the server's clock.
CREATE OR REPLACE FUNCTION qc.corrected_utc_ms(p_station uuid, p_station_ms bigint) RETURNS bigint
    LANGUAGE sql STABLE PARALLEL SAFE SET search_path = pg_catalog AS $$
    SELECT p_station_ms - coalesce(qc.offset_at(p_station, p_station_ms), 0) $$;

-- Every write of an address the ledger found given twice: the entry that took the ledger
-- row (entered_first) and those that landed in the conflicts, each with its time corrected
-- by its station's clock. The holder is the earliest by corrected time, whichever shipped
-- first.
DROP VIEW IF EXISTS qc.conflict_writes;
CREATE VIEW qc.conflict_writes AS
    SELECT w.*, row_number() OVER (PARTITION BY w.address
                                   ORDER BY w.corrected_utc_ms, w.received_at, w.station_id, w.record_id,
                                            w.step_no) = 1 AS holder
    FROM (SELECT l.address, l.station_id, l.record_id, l.step_no, l.previous_address, l.label, l.result,
                 l.written_utc_ms, qc.corrected_utc_ms(l.station_id, l.written_utc_ms) AS corrected_utc_ms,
                 l.received_at, true AS entered_first, NULL::bigint AS found_utc_ms
          FROM qc.ledger l WHERE l.address IN (SELECT c.address FROM qc.ledger_conflicts c)
          UNION ALL
          SELECT c.address, c.station_id, c.record_id, c.step_no, c.previous_address, c.label, c.result,
                 c.written_utc_ms, qc.corrected_utc_ms(c.station_id, c.written_utc_ms), c.received_at, false,
                 c.found_utc_ms
          FROM qc.ledger_conflicts c) w;

-- Each station's latest heartbeat by the server's clock: when it arrived, how long ago,
-- and the station's clock offset it measured.
DROP VIEW IF EXISTS qc.station_clock;
CREATE VIEW qc.station_clock AS
    SELECT DISTINCT ON (h.station_id) h.station_id, h.received_at,
           extract(epoch FROM now() - h.received_at)::double precision AS age_s, h.offset_ms
    FROM qc.heartbeats h ORDER BY h.station_id, h.received_at DESC, h.heartbeat_id DESC;
)SQL";

// Can be run again on a database that already has these objects: the index is kept if present, the
// functions are replaced in place, and the views are dropped and created anew. A dropped view
// loses its grants, so the rights must be given after this. The drops have no CASCADE, so an
// object built on either view makes the call fail. Order matters inside the script:
// corrected_utc_ms calls offset_at, and conflict_writes calls corrected_utc_ms. With heartbeats at
// 9000 and 12000, a station time of 10000 takes the first one's offset; if that is 1500, the
// corrected time is 8500.
bool ship_clock_sql_apply(ShipDb *db, ShipError *err) {
    // ship_exec goes through PQexec, which takes several statements in one string; ship_run's
    // PQexecParams accepts only one. Outside an open transaction the server runs the string as a
    // single transaction, so an error in a later statement also undoes the earlier ones and the
    // old views remain. Inside a caller's transaction an error leaves that transaction aborted
    // until it is rolled back. The quoted text becomes the prefix of the message in err.
    return ship_exec(db, "server time (needs an owner's connection)", ship_clock_sql, err);
}
