// The queries of the live board: a station's liveness and shipping state in one row each,
// its heartbeat's age and clock offset as qc.station_clock has them (the server's clock),
// and how much of an address range is used.
#include <nlohmann/json.hpp>

#include "ship/central.h"
#include "ship/db_internal.h"

// Answers two questions for the live board from the central database: how each station is doing,
// and how much of one address range has been given out. Both functions send a single statement
// through ship_run; when it fails they return false and leave their outputs untouched.
// ship_central_live appends one entry per station to out, while ship_central_range_use turns the
// range into the text form of the ledger's addresses and lets the database count. since_utc_ms
// bounds the pass outcomes in the first and the recent addresses in the second.
bool ship_central_live(ShipDb *db, int64_t since_utc_ms, std::vector<ShipLive> *out, ShipError *err) {
    ShipResult res;
    // The LEFT JOINs keep a station without a heartbeat in the list, with NULL in those columns.
    // heartbeat_id settles which row is newest when two have the same received_at.
    if (!ship_run(db, "central live",
                  "SELECT qc.hex_id(s.station_id), "
                  "(SELECT r.line FROM qc.runs r WHERE r.station_id = s.station_id ORDER BY r.run_id DESC LIMIT 1), "
                  "h.host, (k.age_s * 1000)::bigint, k.offset_ms, h.backlog, "
                  "s.last_error, (extract(epoch FROM now() - s.last_error_at) * 1000)::bigint, "
                  "(SELECT p.started_utc_ms FROM qc.passes p WHERE p.station_id = s.station_id AND p.outcome IN "
                  "('fail', 'download_failed', 'interrupted') ORDER BY p.started_utc_ms DESC LIMIT 1), "
                  "(SELECT json_object_agg(o.outcome, o.n) FROM (SELECT p.outcome, count(*) AS n FROM qc.passes p "
                  "WHERE p.station_id = s.station_id AND p.started_utc_ms >= $1::bigint GROUP BY p.outcome) o), "
                  "(SELECT count(*) FROM qc.ledger_conflicts c WHERE c.station_id = s.station_id) "
                  "FROM qc.stations s LEFT JOIN LATERAL (SELECT b.backlog, b.host FROM qc.heartbeats b WHERE "
                  "b.station_id = s.station_id ORDER BY b.received_at DESC, b.heartbeat_id DESC LIMIT 1) h ON true "
                  "LEFT JOIN LATERAL (SELECT c.age_s, c.offset_ms FROM qc.station_clock c WHERE c.station_id = "
                  "s.station_id) k ON true ORDER BY 1",
                  {std::to_string(since_utc_ms)}, &res, err, PGRES_TUPLES_OK))
        return false;
    for (int i = 0; i < PQntuples(res.r); i++) {
        ShipLive s;
        s.station_id = ship_col(res, i, 0);
        s.line = ship_col(res, i, 1);
        s.host = ship_col(res, i, 2);
        s.beat_age_ms = ship_col_opt(res, i, 3);
        s.offset_ms = ship_col_opt(res, i, 4);
        // A station without a heartbeat also shows 0 here, so a backlog of 0 alone does not mean
        // it has caught up.
        s.backlog = ship_col_opt(res, i, 5).value_or(0);
        s.last_error = ship_col(res, i, 6);
        s.last_error_age_ms = ship_col_opt(res, i, 7);
        s.last_failure_utc_ms = ship_col_opt(res, i, 8);
        // With no passes in the period json_object_agg gives NULL, which arrives as empty text.
        // Exceptions are off, so the parse yields a discarded value instead of throwing, and
        // outcomes stays empty.
        nlohmann::json j = nlohmann::json::parse(ship_col(res, i, 9), nullptr, false);
        if (j.is_object())
            for (auto it = j.begin(); it != j.end(); ++it)
                if (it.value().is_number_integer()) s.outcomes[it.key()] = it.value().get<int64_t>();
        s.conflicts = ship_col_int(res, i, 10);
        out->push_back(std::move(s));
    }
    return true;
}

bool ship_central_range_use(ShipDb *db, const ShipRange &r, int64_t since_utc_ms, int64_t *given, int64_t *recent,
                            ShipError *err) {
    std::string head;
    // Bytes 0x0A, 0x1B become the prefix "0A1B"; an empty head leaves the pattern '%'.
    for (uint8_t b : r.head) head += ship_mac(RecMac{b, 0, 0, 0, 0, 0}).substr(0, 2);
    auto three = [](const std::array<uint8_t, 3> &v) {
        return ship_mac(RecMac{v[0], v[1], v[2], 0, 0, 0}).substr(0, 6);
    };
    ShipResult res;
    // Both bounds are inclusive, and equal-length upper-case hexadecimal compares as text in
    // number order.
    if (!ship_run(db, "central range",
                  "SELECT count(*), count(*) FILTER (WHERE written_utc_ms >= $5::bigint) FROM qc.ledger WHERE "
                  "address LIKE $1 || '%' AND ($2 = 'f' OR right(address, 6) BETWEEN $3 AND $4)",
                  {head, r.checked ? "t" : "f", three(r.low), three(r.high), std::to_string(since_utc_ms)}, &res, err,
                  PGRES_TUPLES_OK))
        return false;
    *given = ship_col_int(res, 0, 0);
    *recent = ship_col_int(res, 0, 1);
    return true;
}
