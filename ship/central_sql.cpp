// The reports of the factory's database computed by SQL in the server: the same rules as
// the store's own (report/store.cpp), written for PostgreSQL in the same order, so that a
// station's figures are the same from its store and from here. Only the aggregates cross
// the network; periods come as their first milliseconds and the server buckets by them.
#include "ship/central.h"
#include "ship/central_internal.h"

// Every query reads `rp`, one row a pass with its board and verdict, as the store's do.
// ok: 1 passed, 0 failed, NULL judges nothing (ESC before a result; the database holds no
// open pass). A pass shipped without a board (from a store of schema 1) is a board of its
// own. rework: F1 repeats, or a first banner that was not OK. $1 is the station or ''.
// t places a pass in periods: its start by the server's clock, corrected by the offset
// its station's heartbeats measured nearest to it; a station whose heartbeats never found
// its clock a second off (`sk`) keeps its own times, which are then its store's.
#define SHIP_RP                                                                                                    \
    "sk AS MATERIALIZED (SELECT station_id, max(abs(offset_ms)) AS most FROM qc.heartbeats WHERE abs(offset_ms) "  \
    ">= 1000 GROUP BY 1), "                                                                                        \
    "rp AS NOT MATERIALIZED (SELECT p.station_id, p.record_id, coalesce(p.board_id, -(p.run_id * 16777216 + "      \
    "p.seq)) AS board, p.board_ambiguous AS ambiguous, p.phase, p.run_id, p.seq, p.started_utc_ms AS s0, CASE "    \
    "WHEN p.station_id IN (SELECT station_id FROM sk) THEN qc.corrected_utc_ms(p.station_id, p.started_utc_ms) "   \
    "ELSE p.started_utc_ms END AS t, CASE p.outcome WHEN 'pass' THEN 1 WHEN 'fail' THEN 0 WHEN 'download_failed' " \
    "THEN 0 WHEN 'interrupted' THEN 0 END AS ok, (p.rework > 0 OR coalesce(p.first_banner, p.banner, 0) <> "       \
    "0)::int AS rework, p.clock_stepped AS stepped FROM qc.passes p WHERE $1 = '' OR p.station_id = nullif($1, "   \
    "'')::uuid)"
// The window [$2, $3) by corrected time, with the stations' clocks' worst offset around it
// for the index of starts.
#define SHIP_NEAR(r)                                                         \
    r ".t >= $2::bigint AND " r ".t < $3::bigint AND " r                     \
      ".s0 >= CASE WHEN $2::bigint < -4e18 THEN $2::bigint "                 \
      "ELSE $2::bigint - (SELECT coalesce(max(most), 0) FROM sk) END AND " r \
      ".s0 < CASE WHEN $3::bigint > 4e18 "                                   \
      "THEN $3::bigint ELSE $3::bigint + (SELECT coalesce(max(most), 0) FROM sk) END"
// What counts boards reads `rb`: rp with the factory's board. Over all stations a board is
// the factory's (qc.boards's rule, `j`): a board whose first pass is a phase-2 pass that
// found the address a phase-1 pass of another station gave on passing is that pass's
// board, (bs, fb) its key, its passes on the first station before those on the second
// (hop); one station's boards stay its own.
#define SHIP_RB                                                                                                     \
    SHIP_RP                                                                                                         \
    ", j AS MATERIALIZED (SELECT DISTINCT ON (c.station_id, c.board_id) c.station_id, c.board_id, g.station_id AS " \
    "fs, g.board_id AS fb FROM qc.passes c JOIN qc.passes g ON g.address_new = c.address_carried AND g.phase = 1 "  \
    "AND g.outcome = 'pass' AND g.station_id <> c.station_id AND g.board_id IS NOT NULL WHERE $1 = '' AND "         \
    "c.phase = 2 AND c.board_id IS NOT NULL AND c.address_carried NOT IN ('FFFFFFFFFFFF', '000000000000') AND NOT " \
    "EXISTS (SELECT 1 FROM qc.passes e WHERE e.station_id = c.station_id AND e.board_id = c.board_id AND "          \
    "(e.run_id < c.run_id OR (e.run_id = c.run_id AND e.seq < c.seq))) ORDER BY c.station_id, c.board_id, "         \
    "g.started_utc_ms <= c.started_utc_ms DESC, g.started_utc_ms DESC), "                                           \
    "rb AS NOT MATERIALIZED (SELECT rp.*, coalesce(j.fs, rp.station_id) AS bs, coalesce(j.fb, rp.board) AS fb, "    \
    "(j.fs IS NOT NULL)::int AS hop FROM rp LEFT JOIN j ON j.station_id = rp.station_id AND j.board_id = rp.board)"

static ShipParams ship_window_params(const ShipFilter &f) {
    return {f.station, std::to_string(f.since_utc_ms), std::to_string(f.until_utc_ms)};
}

// {1,2,3} for a bigint[] parameter.
static std::string ship_array(const std::vector<int64_t> &v) {
    std::string a = "{";
    for (size_t i = 0; i < v.size(); i++) a += (i ? "," : "") + std::to_string(v[i]);
    return a + "}";
}

bool ship_central_span(ShipDb *db, const ShipFilter &f, bool *any, int64_t *first, int64_t *last, ShipError *err) {
    ShipResult res;
    if (!ship_run(db, "central span", "WITH " SHIP_RP " SELECT min(t), max(t) FROM rp WHERE " SHIP_NEAR("rp"),
                  ship_window_params(f), &res, err, PGRES_TUPLES_OK))
        return false;
    *any = PQntuples(res.r) == 1 && !ship_col_null(res, 0, 0);
    *first = *any ? ship_col_int(res, 0, 0) : 0;
    *last = *any ? ship_col_int(res, 0, 1) : 0;
    return true;
}

// ---- summary ---------------------------------------------------------------------------------

// The passes of the window per period: $4 the periods' starts.
static const char ship_passes_sql[] =
    "WITH " SHIP_RP
    " SELECT width_bucket(t, $4::bigint[]), count(*), count(*) FILTER (WHERE ok = 0), count(*) FILTER (WHERE "
    "ambiguous), count(*) FILTER (WHERE stepped), count(*) FILTER (WHERE stepped IS NULL) FROM rp WHERE " SHIP_NEAR(
        "rp") " GROUP BY 1";

// A board counts in the window when its first judged pass (by run, then seq) started in
// it; its passes after --until are not looked at. An array's order is its elements' in
// turn, so min() of [run, seq, ...] is the first pass and max() the last, without a sort.
// A factory's board is its stations' parts in turn (hop): it passed when its last part's
// last judged pass passed, and passed first time when every part was right first time.
static const char ship_boards_sql[] =
    "WITH " SHIP_RB
    ", b0 AS (SELECT bs, fb, hop, min(ARRAY[run_id, seq, t, ok, rework]) AS f, max(ARRAY[run_id, seq, ok]) AS l, "
    "count(*) AS n FROM rb WHERE ok IS NOT NULL AND t < $3::bigint %s GROUP BY bs, fb, hop, station_id), "
    "b AS (SELECT min(ARRAY[hop, f[3]]) AS first, max(ARRAY[hop, l[3]]) AS last, bool_and(n = 1 AND f[4] = 1 AND "
    "f[5] = 0) AS right_first FROM b0 GROUP BY bs, fb) "
    "SELECT width_bucket(first[2], $4::bigint[]), count(*), sum(last[2]), count(*) FILTER (WHERE right_first) FROM b "
    "WHERE first[2] >= $2::bigint AND first[2] < $3::bigint GROUP BY 1";

namespace {
struct ShipPeriodSink {
    const std::vector<int64_t> *starts;
    ShipSummary *s;
    std::vector<ShipPeriodCounts> by;  // one per start
};

ShipPeriodCounts *ship_period(ShipPeriodSink *k, const ShipResult &row) {
    int64_t bucket = ship_col_int(row, 0, 0);  // 0: before the first start, which the span rules out
    if (bucket < 1 || bucket > (int64_t)k->by.size()) return nullptr;
    return &k->by[bucket - 1];
}

bool ship_pass_counts(const ShipResult &row, void *ctx) {
    auto *k = static_cast<ShipPeriodSink *>(ctx);
    if (ShipPeriodCounts *c = ship_period(k, row)) {
        c->passes += ship_col_int(row, 0, 1);
        c->failures += ship_col_int(row, 0, 2);
    }
    k->s->ambiguous += ship_col_int(row, 0, 3);
    k->s->stepped += ship_col_int(row, 0, 4);
    k->s->step_unknown += ship_col_int(row, 0, 5);
    return true;
}

bool ship_board_counts(const ShipResult &row, void *ctx) {
    auto *k = static_cast<ShipPeriodSink *>(ctx);
    if (ShipPeriodCounts *c = ship_period(k, row)) {
        c->boards += ship_col_int(row, 0, 1);
        c->passed += ship_col_int(row, 0, 2);
        c->first_pass += ship_col_int(row, 0, 3);
    }
    return true;
}
}  // namespace

bool ship_central_summary(ShipDb *db, const ShipFilter &f, const std::vector<int64_t> &starts, ShipSummary *out,
                          ShipError *err) {
    ShipPeriodSink k{&starts, out, std::vector<ShipPeriodCounts>(starts.size())};
    for (size_t i = 0; i < starts.size(); i++) k.by[i].start = starts[i];
    ShipParams params = ship_window_params(f);
    params.push_back(ship_array(starts));
    if (!ship_stream(db, "central summary", ship_passes_sql, params, ship_pass_counts, &k, err)) return false;
    // Over a window only the boards seen in it are looked up; over the whole history all.
    bool whole = f.since_utc_ms == INT64_MIN;
    std::string sql = ship_boards_sql;
    sql.replace(sql.find("%s"), 2, whole ? "" : "AND (bs, fb) IN (SELECT bs, fb FROM rb WHERE " SHIP_NEAR("rb") ")");
    if (!ship_stream(db, "central summary", sql, params, ship_board_counts, &k, err)) return false;
    for (const ShipPeriodCounts &c : k.by)
        if (c.passes || c.boards) out->periods.push_back(c);
    return true;
}

// ---- failures --------------------------------------------------------------------------------

// The causes of the failing passes in the window, as rep_pareto counts them in memory:
// each pass once for each cause it shows. Kinds as ShipCause's: 0 named, 1 a table row,
// 2 a download's result, 3 where an interrupted pass stopped.
static const char ship_causes_sql[] =
    "WITH " SHIP_RP
    ", f AS MATERIALIZED (SELECT p.station_id, p.record_id, p.outcome, p.ident_replies, p.model_check, "
    "p.name_check, p.label_check FROM rp JOIN qc.passes p USING (station_id, record_id) WHERE " SHIP_NEAR(
        "rp") " AND rp.ok = 0) "
    "SELECT 0, c, NULL::smallint, count(*) FROM (SELECT 'identification: no good reply' AS c FROM f WHERE outcome "
    "= 'fail' AND ident_replies = 0 UNION ALL SELECT 'model name check' FROM f WHERE outcome = 'fail' AND "
    "model_check <> 0 UNION ALL SELECT 'server name check' FROM f WHERE outcome = 'fail' AND name_check <> 0 UNION "
    "ALL SELECT 'MAC address does not match the label' FROM f WHERE outcome = 'fail' AND label_check <> 0 UNION "
    "ALL SELECT 'other' FROM f WHERE outcome = 'fail' AND ident_replies IS DISTINCT FROM 0 AND model_check IS "
    "DISTINCT FROM 1 AND name_check IS DISTINCT FROM 1 AND label_check IS DISTINCT FROM 1 AND NOT EXISTS (SELECT "
    "1 FROM qc.pass_rows r WHERE r.station_id = f.station_id AND r.record_id = f.record_id AND r.state = 2)) x "
    "GROUP BY c "
    "UNION ALL SELECT 1, encode(r.label, 'hex'), NULL, count(DISTINCT (f.station_id, f.record_id)) FROM f JOIN "
    "qc.pass_rows r USING (station_id, record_id) WHERE f.outcome = 'fail' AND r.state = 2 GROUP BY r.label "
    "UNION ALL SELECT 2, NULL, code, count(*) FROM (SELECT (SELECT result FROM qc.steps s WHERE s.station_id = "
    "f.station_id AND s.record_id = f.record_id AND s.kind = 'firmware' ORDER BY step_no DESC LIMIT 1) AS code "
    "FROM f WHERE outcome = 'download_failed') x GROUP BY code "
    "UNION ALL SELECT 3, at, NULL, count(*) FROM (SELECT (SELECT string_agg(kind || ':' || state, ',' ORDER BY "
    "step_no) FROM qc.steps s WHERE s.station_id = f.station_id AND s.record_id = f.record_id) AS at FROM f WHERE "
    "outcome = 'interrupted') x GROUP BY at";

static bool ship_cause_row(const ShipResult &row, void *ctx) {
    auto *out = static_cast<std::vector<ShipCause> *>(ctx);
    ShipCause c;
    int64_t kind = ship_col_int(row, 0, 0);
    if (kind < 0 || kind > 3) return true;
    c.kind = (ShipCause::Kind)kind;
    c.text = c.kind == ShipCause::Row ? ship_col_hex(row, 0, 1) : ship_col(row, 0, 1);
    if (auto v = ship_col_opt(row, 0, 2); v && *v >= INT16_MIN && *v <= INT16_MAX) c.code = (int16_t)*v;
    c.count = ship_col_int(row, 0, 3);
    out->push_back(c);
    return true;
}

bool ship_central_causes(ShipDb *db, const ShipFilter &f, std::vector<ShipCause> *out, ShipError *err) {
    return ship_stream(db, "central failures", ship_causes_sql, ship_window_params(f), ship_cause_row, out, err);
}

// ---- duplicates ------------------------------------------------------------------------------

// Addresses given to more than one board; over a window, those given in it (with every
// entry of theirs, also those before it). The ledger's writes are qc.ledger_writes's rule,
// read here from the steps and rp at once (through the view a pass is joined twice); each
// address's distinct boards are grouped first, so no count(DISTINCT) has to sort.
#define SHIP_DUPS(steps)                                                                                        \
    "WITH " SHIP_RB ", w AS (SELECT s.address, rb.bs, rb.fb FROM " steps                                        \
    " JOIN rb USING (station_id, record_id) WHERE s.kind "                                                      \
    "= 'mac_write' AND s.flag = 1 AND rb.phase = 2 AND (s.result IS NULL OR s.result <> -1) GROUP BY 1, 2, 3) " \
    "SELECT address, count(*) FROM w GROUP BY address HAVING count(*) > 1 ORDER BY address"
static const char ship_dup_whole_sql[] =
    SHIP_DUPS("(SELECT * FROM qc.steps WHERE $2::bigint IS NOT NULL AND $3::bigint IS NOT NULL) s");
// Over a window: the addresses its passes gave, each looked up in the index of the writes.
static const char ship_dup_window_sql[] = SHIP_DUPS(
    "(SELECT DISTINCT g.address FROM qc.passes p JOIN qc.steps g USING (station_id, record_id) WHERE ($1 = '' OR "
    "p.station_id = nullif($1, '')::uuid) AND p.started_utc_ms >= $2::bigint AND p.started_utc_ms < $3::bigint AND "
    "g.kind = 'mac_write' AND g.flag = 1) a CROSS JOIN LATERAL (SELECT * FROM qc.steps x WHERE x.address = "
    "a.address AND x.kind = 'mac_write' AND x.flag = 1) s");
static const char ship_dup_entries_sql[] =
    "WITH " SHIP_RP
    " SELECT l.address, l.previous_address, l.label, l.written_utc_ms, l.result, qc.hex_id(l.record_id), "
    "qc.hex_id(l.station_id), "
    "rp.board FROM qc.ledger_writes l JOIN rp USING (station_id, record_id) WHERE l.address = ANY ($2::text[]) "
    "ORDER BY l.address, rp.station_id, rp.run_id, rp.seq";

static bool ship_dup_row(const ShipResult &row, void *ctx) {
    auto *out = static_cast<std::vector<ShipDuplicate> *>(ctx);
    ShipDuplicate d;
    auto m = ship_col_mac(row, 0, 0);
    if (!m) return true;
    d.address = *m;
    d.boards = (int)ship_col_int(row, 0, 1);
    out->push_back(d);
    return true;
}

namespace {
struct ShipDupSink {
    std::vector<ShipDuplicate> *out;
    size_t at = 0;  // entries come in the addresses' order, as the addresses did
};
}  // namespace

static bool ship_dup_entry(const ShipResult &row, void *ctx) {
    auto *k = static_cast<ShipDupSink *>(ctx);
    auto m = ship_col_mac(row, 0, 0);
    for (; m && k->at < k->out->size(); k->at++) {
        ShipDuplicate &d = (*k->out)[k->at];
        if (d.address != *m) continue;
        RecLedgerEntry e;
        e.address = *m;
        e.previous = ship_col_mac(row, 0, 1).value_or(RecMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        e.label = ship_col_mac(row, 0, 2);
        e.written_utc_ms = ship_col_int(row, 0, 3);
        if (auto r = ship_col_opt(row, 0, 4); r && *r >= INT16_MIN && *r <= INT16_MAX) e.result = (int16_t)*r;
        e.record_id = ship_col(row, 0, 5);
        e.station_id = ship_col(row, 0, 6);
        d.entries.push_back(e);
        d.board_of.push_back(ship_col_int(row, 0, 7));
        break;
    }
    return true;
}

bool ship_central_duplicates(ShipDb *db, const ShipFilter &f, std::vector<ShipDuplicate> *out, ShipError *err) {
    bool whole = f.since_utc_ms == INT64_MIN && f.until_utc_ms == INT64_MAX;
    if (!ship_stream(db, "central duplicates", whole ? ship_dup_whole_sql : ship_dup_window_sql, ship_window_params(f),
                     ship_dup_row, out, err))
        return false;
    if (out->empty()) return true;
    std::string list = "{";
    for (size_t i = 0; i < out->size(); i++) list += (i ? "," : "") + ship_mac((*out)[i].address);
    list += "}";
    ShipDupSink k{out};
    return ship_stream(db, "central duplicates", ship_dup_entries_sql, {f.station, list}, ship_dup_entry, &k, err);
}
