// The central queries: records read back into the stores' own structs in one snapshot,
// the ledger by the stores' rule, conflicts, stations and ranges. Every value read is
// checked as it would be from a file; a value in no form we write reads as absent.
#include <algorithm>
#include <map>

#include "ship/central.h"
#include "ship/db_internal.h"

// The passes a filter selects: $1 station or '', $2 since, $3 until, $4 address or NULL.
#define SHIP_FILTER                                                                            \
    "($1 = '' OR p.station_id = nullif($1, '')::uuid) AND p.started_utc_ms >= $2::bigint AND " \
    "p.started_utc_ms < $3::bigint AND ($4::text IS NULL OR p.address_carried = $4 OR "        \
    "p.address_tested = $4 OR EXISTS (SELECT 1 FROM qc.steps g WHERE g.station_id = "          \
    "p.station_id AND g.record_id = p.record_id AND g.kind = 'mac_write' AND g.flag = 1 AND "  \
    "g.address = $4))"
#define SHIP_FILTERED "(SELECT station_id, record_id FROM qc.passes p WHERE " SHIP_FILTER ")"

static ShipParams ship_filter_params(const ShipFilter &f) {
    return {f.station, std::to_string(f.since_utc_ms), std::to_string(f.until_utc_ms), ship_mac(f.address)};
}

template <typename E, size_t N>
static std::optional<E> ship_named(const std::string &name, const E (&all)[N], const char *(*name_of)(E)) {
    for (E e : all)
        if (name == name_of(e)) return e;
    return std::nullopt;
}

static constexpr RecOutcome ship_outcomes[] = {RecOutcome::Passed, RecOutcome::Failed, RecOutcome::DownloadFailed,
                                               RecOutcome::Aborted, RecOutcome::Interrupted};
static constexpr RecStepKind ship_step_kinds[] = {RecStepKind::MacWrite, RecStepKind::Firmware,
                                                  RecStepKind::FactoryReset};
static constexpr RecStepState ship_step_states[] = {RecStepState::Open, RecStepState::Done, RecStepState::Interrupted};
static constexpr RecEventKind ship_event_kinds[] = {
    RecEventKind::Next, RecEventKind::Label,          RecEventKind::Tab,          RecEventKind::FactoryRepeat,
    RecEventKind::Esc,  RecEventKind::AnotherAddress, RecEventKind::GuardRefused, RecEventKind::FreshPings};

static std::optional<int16_t> ship_col16(const ShipResult &res, int row, int col) {
    auto v = ship_col_opt(res, row, col);
    if (!v || *v < INT16_MIN || *v > INT16_MAX) return std::nullopt;
    return (int16_t)*v;
}

static uint32_t ship_col_count(const ShipResult &res, int row, int col) {
    int64_t v = ship_col_int(res, row, col);
    return v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

static RecCheck ship_col_check(const ShipResult &res, int row, int col) {
    auto v = ship_col_opt(res, row, col);
    if (!v) return RecCheck::NotMade;
    return *v == 0 ? RecCheck::Right : RecCheck::Wrong;
}

static const char ship_sql_passes[] =
    "SELECT qc.hex_id(p.station_id), qc.hex_id(p.record_id), p.run_id, p.seq, p.phase, p.after_tab, p.outcome, "
    "p.started_utc_ms, p.ended_utc_ms, p.duration_ms, p.address_carried, p.address_new, "
    "p.address_tested, p.label, encode(p.model, 'hex'), encode(p.hw_version, 'hex'), "
    "encode(p.rom_version, 'hex'), encode(p.fw_version, 'hex'), encode(p.server_name, 'hex'), "
    "p.ident_replies, p.model_check, p.name_check, p.label_check, encode(p.fw_file, 'hex'), "
    "p.fw_size, p.fw_sha256, p.banner, p.final_reset, p.board_id, p.board_ambiguous, p.first_banner, "
    "p.rework, p.run_mono_ms, p.clock_step_ms, p.clock_stepped FROM qc.passes p WHERE " SHIP_FILTER
    " ORDER BY p.started_utc_ms, p.station_id, p.run_id, p.seq";
static const char ship_sql_rows[] =
    "SELECT qc.hex_id(station_id), qc.hex_id(record_id), encode(label, 'hex'), sent, received, errors, state "
    "FROM qc.pass_rows WHERE (station_id, record_id) IN " SHIP_FILTERED " ORDER BY station_id, record_id, row_no";
static const char ship_sql_steps[] =
    "SELECT qc.hex_id(station_id), qc.hex_id(record_id), kind, state, address, flag, result, started_utc_ms, "
    "ended_utc_ms, duration_ms FROM qc.steps WHERE (station_id, record_id) IN " SHIP_FILTERED
    " ORDER BY station_id, record_id, step_no";
static const char ship_sql_events[] =
    "SELECT qc.hex_id(station_id), qc.hex_id(record_id), at_utc_ms, kind, address, value FROM qc.pass_events "
    "WHERE (station_id, record_id) IN " SHIP_FILTERED " ORDER BY station_id, record_id, event_no";

static std::optional<RecSha256> ship_sha(const std::string &hex) {
    std::string b;
    if (hex.size() != 64 || !ship_unhex(hex, &b)) return std::nullopt;
    RecSha256 d;
    std::copy(b.begin(), b.end(), d.begin());
    return d;
}

static RecPass ship_read_pass(const ShipResult &s, int i) {
    RecPass p;
    p.station_id = ship_col(s, i, 0);
    p.record_id = ship_col(s, i, 1);
    p.run_id = ship_col_int(s, i, 2);
    p.seq = ship_col_int(s, i, 3);
    p.phase = ship_col16(s, i, 4).value_or(0);
    p.after_tab = ship_col(s, i, 5) == "t";
    p.outcome = ship_named(ship_col(s, i, 6), ship_outcomes, rec_outcome_name).value_or(RecOutcome::Interrupted);
    p.started_utc_ms = ship_col_int(s, i, 7);
    p.ended_utc_ms = ship_col_opt(s, i, 8);
    p.duration_ms = ship_col_opt(s, i, 9);
    p.carried = ship_col_mac(s, i, 10).value_or(RecMac{});
    p.new_address = ship_col_mac(s, i, 11).value_or(RecMac{});
    p.tested = ship_col_mac(s, i, 12);
    p.label = ship_col_mac(s, i, 13);
    std::string *bytes[] = {&p.model, &p.hw_version, &p.rom_version, &p.fw_version, &p.server_name};
    for (int k = 0; k < 5; k++) *bytes[k] = ship_col_hex(s, i, 14 + k);
    p.ident_replies = ship_col16(s, i, 19);
    p.model_check = ship_col_check(s, i, 20);
    p.name_check = ship_col_check(s, i, 21);
    p.label_check = ship_col_check(s, i, 22);
    p.fw_file = ship_col_hex(s, i, 23);
    p.fw_size = ship_col_opt(s, i, 24);
    p.fw_sha256 = ship_sha(ship_col(s, i, 25));
    p.banner = ship_col16(s, i, 26);
    p.final_reset = ship_col(s, i, 27) == "t";
    p.board_id = ship_col_opt(s, i, 28);
    p.board_ambiguous = ship_col(s, i, 29) == "t";
    p.first_banner = ship_col16(s, i, 30);
    p.rework = ship_col16(s, i, 31).value_or(0);
    p.run_mono_ms = ship_col_opt(s, i, 32);
    p.clock_step_ms = ship_col_opt(s, i, 33);
    if (!ship_col_null(s, i, 34)) p.clock_stepped = ship_col(s, i, 34) == "t";
    return p;
}

// Fills the rows, steps and events of the passes; `at` finds a pass by station and record.
static void ship_read_parts(const ShipResult &rows, const ShipResult &steps, const ShipResult &events,
                            std::vector<RecPass> *passes) {
    std::map<std::pair<std::string, std::string>, RecPass *> at;
    for (RecPass &p : *passes) at[{p.station_id, p.record_id}] = &p;
    auto pass_of = [&](const ShipResult &r, int i) -> RecPass * {
        auto it = at.find({ship_col(r, i, 0), ship_col(r, i, 1)});
        return it == at.end() ? nullptr : it->second;
    };
    for (int i = 0; i < PQntuples(rows.r); i++)
        if (RecPass *p = pass_of(rows, i))
            p->rows.push_back(RecRow{ship_col_hex(rows, i, 2), ship_col_count(rows, i, 3), ship_col_count(rows, i, 4),
                                     ship_col_count(rows, i, 5), ship_col16(rows, i, 6).value_or(-1)});
    for (int i = 0; i < PQntuples(steps.r); i++) {
        RecPass *p = pass_of(steps, i);
        auto kind = ship_named(ship_col(steps, i, 2), ship_step_kinds, rec_step_kind_name);
        auto state = ship_named(ship_col(steps, i, 3), ship_step_states, rec_step_state_name);
        if (!p || !kind || !state) continue;
        RecStep st;
        st.kind = *kind;
        st.state = *state;
        st.address = ship_col_mac(steps, i, 4).value_or(RecMac{});
        st.flag = ship_col16(steps, i, 5).value_or(0);
        st.result = ship_col16(steps, i, 6);
        st.started_utc_ms = ship_col_int(steps, i, 7);
        st.ended_utc_ms = ship_col_opt(steps, i, 8);
        st.duration_ms = ship_col_opt(steps, i, 9);
        p->steps.push_back(st);
    }
    for (int i = 0; i < PQntuples(events.r); i++) {
        RecPass *p = pass_of(events, i);
        auto kind = ship_named(ship_col(events, i, 3), ship_event_kinds, rec_event_name);
        if (!p || !kind) continue;
        RecEvent e;
        e.kind = *kind;
        e.at_utc_ms = ship_col_int(events, i, 2);
        e.address = ship_col_mac(events, i, 4);
        e.value = ship_col16(events, i, 5).value_or(0);
        p->events.push_back(e);
    }
}

bool ship_central_passes(ShipDb *db, const ShipFilter &f, bool (*fn)(const RecPass &, void *), void *ctx,
                         ShipError *err) {
    ShipParams params = ship_filter_params(f);
    ShipResult passes, rows, steps, events;
    bool ok = ship_exec(db, "central records", "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", err) &&
              ship_run(db, "central records", ship_sql_passes, params, &passes, err, PGRES_TUPLES_OK) &&
              ship_run(db, "central table rows", ship_sql_rows, params, &rows, err, PGRES_TUPLES_OK) &&
              ship_run(db, "central journal", ship_sql_steps, params, &steps, err, PGRES_TUPLES_OK) &&
              ship_run(db, "central events", ship_sql_events, params, &events, err, PGRES_TUPLES_OK);
    ship_rollback(db);
    if (!ok) return false;
    std::vector<RecPass> out;
    for (int i = 0; i < PQntuples(passes.r); i++) out.push_back(ship_read_pass(passes, i));
    ship_read_parts(rows, steps, events, &out);
    for (const RecPass &p : out)
        if (!fn(p, ctx)) break;
    return true;
}

// A ledger entry from seven columns from `at` on: address, previous address, label,
// written, result, record id, station id.
static RecLedgerEntry ship_read_entry(const ShipResult &res, int row, int at) {
    RecLedgerEntry e;
    e.address = ship_col_mac(res, row, at).value_or(RecMac{});
    e.previous = ship_col_mac(res, row, at + 1).value_or(RecMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    e.label = ship_col_mac(res, row, at + 2);
    e.written_utc_ms = ship_col_int(res, row, at + 3);
    e.result = ship_col16(res, row, at + 4);
    e.record_id = ship_col(res, row, at + 5);
    e.station_id = ship_col(res, row, at + 6);
    return e;
}

bool ship_central_ledger(ShipDb *db, const ShipFilter &f, std::vector<RecLedgerEntry> *out, ShipError *err) {
    ShipResult res;
    if (!ship_run(db, "central ledger",
                  "SELECT address, previous_address, label, written_utc_ms, result, qc.hex_id(record_id), "
                  "qc.hex_id(station_id) FROM qc.ledger_writes WHERE $1 = '' OR station_id = nullif($1, '')::uuid "
                  "ORDER BY written_utc_ms, station_id, record_id, step_no",
                  {f.station}, &res, err, PGRES_TUPLES_OK))
        return false;
    for (int i = 0; i < PQntuples(res.r); i++)
        if (ship_col_mac(res, i, 0)) out->push_back(ship_read_entry(res, i, 0));
    return true;
}

bool ship_central_conflicts(ShipDb *db, const ShipFilter &f, std::vector<ShipConflict> *out, ShipError *err) {
    ShipResult res;
    if (!ship_run(db, "central conflicts",
                  "SELECT c.address, c.previous_address, c.label, c.written_utc_ms, c.result, "
                  "qc.hex_id(c.record_id), qc.hex_id(c.station_id), c.address, l.previous_address, l.label, "
                  "l.written_utc_ms, l.result, qc.hex_id(c.holder_record_id), qc.hex_id(c.holder_station_id), "
                  "c.found_utc_ms "
                  "FROM qc.ledger_conflicts c LEFT JOIN qc.ledger l ON l.address = c.address "
                  "WHERE $1 = '' OR c.station_id = nullif($1, '')::uuid OR c.holder_station_id = nullif($1, '')::uuid "
                  "ORDER BY c.written_utc_ms, c.station_id, c.record_id, c.step_no",
                  {f.station}, &res, err, PGRES_TUPLES_OK))
        return false;
    for (int i = 0; i < PQntuples(res.r); i++) {
        ShipConflict c;
        c.entry = ship_read_entry(res, i, 0);
        c.holder = ship_read_entry(res, i, 7);
        c.found_utc_ms = ship_col_int(res, i, 14);
        out->push_back(c);
    }
    return true;
}

bool ship_central_stations(ShipDb *db, const ShipFilter &f, std::vector<ShipStation> *out, ShipError *err) {
    ShipResult res;
    if (!ship_run(db, "central stations",
                  "SELECT qc.hex_id(s.station_id), "
                  "(SELECT count(*) FROM qc.passes p WHERE p.station_id = s.station_id), "
                  "(SELECT count(*) FROM qc.passes p WHERE p.station_id = s.station_id AND outcome = 'pass'), "
                  "(SELECT count(*) FROM qc.passes p WHERE p.station_id = s.station_id AND outcome IN ('fail', "
                  "'download_failed')), "
                  "(SELECT count(*) FROM qc.passes p WHERE p.station_id = s.station_id AND outcome = 'interrupted'), "
                  "(SELECT count(*) FROM qc.passes p WHERE p.station_id = s.station_id AND outcome = 'aborted'), "
                  "qc.hex_id(l.record_id), l.started_utc_ms, h.at_utc_ms, h.backlog, h.host, h.version, "
                  "(SELECT count(*) FROM qc.ledger_conflicts c WHERE c.station_id = s.station_id) "
                  "FROM qc.stations s "
                  "LEFT JOIN LATERAL (SELECT record_id, started_utc_ms FROM qc.passes p WHERE "
                  "p.station_id = s.station_id ORDER BY started_utc_ms DESC, run_id DESC, seq DESC "
                  "LIMIT 1) l ON true "
                  "LEFT JOIN LATERAL (SELECT at_utc_ms, backlog, host, version FROM qc.heartbeats b "
                  "WHERE b.station_id = s.station_id ORDER BY at_utc_ms DESC LIMIT 1) h ON true "
                  "WHERE $1 = '' OR s.station_id = nullif($1, '')::uuid ORDER BY 1",
                  {f.station}, &res, err, PGRES_TUPLES_OK))
        return false;
    for (int i = 0; i < PQntuples(res.r); i++) {
        ShipStation s;
        s.station_id = ship_col(res, i, 0);
        s.records = ship_col_int(res, i, 1);
        s.passed = ship_col_int(res, i, 2);
        s.failed = ship_col_int(res, i, 3);
        s.interrupted = ship_col_int(res, i, 4);
        s.aborted = ship_col_int(res, i, 5);
        s.last_record_id = ship_col(res, i, 6);
        s.last_started_utc_ms = ship_col_opt(res, i, 7);
        s.heartbeat_utc_ms = ship_col_opt(res, i, 8);
        s.backlog = ship_col_int(res, i, 9);
        s.host = ship_col(res, i, 10);
        s.version = ship_col(res, i, 11);
        s.conflicts = ship_col_int(res, i, 12);
        out->push_back(s);
    }
    return true;
}
