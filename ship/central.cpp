// The central queries: records streamed back into the stores' own structs, the ledger by
// the stores' rule, conflicts and stations. Every value read is checked as it would be
// from a file; a value in no form we write reads as absent.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "ship/central.h"
#include "ship/central_internal.h"

// The passes a filter selects: $1 station or '', $2 since, $3 until; with an address ($4),
// those of the boards it found (a UNION of look-ups by each address column, so every
// branch uses its own index), with half_done the interrupted ones.
#define SHIP_WINDOW                                                                                               \
    "($1 = '' OR p.station_id = nullif($1, '')::uuid) AND p.started_utc_ms >= $2::bigint AND p.started_utc_ms < " \
    "$3::bigint"
// hit finds the passes that show the address themselves, and sel adds the other passes of the same
// boards. If only the third pass of board 7 was tested with the address, its first two come along.
// Boards are matched by station and board id together, so an equal board id at another station
// brings in nothing. The UNION with hit also keeps passes whose board_id is null, which the join
// on board_id would lose.
static const char ship_sql_unit[] =
    "WITH hit AS (SELECT station_id, record_id FROM qc.passes WHERE address_carried = $4 UNION "
    "SELECT station_id, record_id FROM qc.passes WHERE address_tested = $4 UNION "
    "SELECT station_id, record_id FROM qc.passes WHERE label = $4 UNION "
    "SELECT station_id, record_id FROM qc.steps WHERE kind = 'mac_write' AND flag = 1 AND address = $4), "
    "sel AS (SELECT station_id, record_id FROM hit UNION SELECT p.station_id, p.record_id FROM qc.passes p "
    "JOIN (SELECT DISTINCT q.station_id, q.board_id FROM qc.passes q JOIN hit USING (station_id, record_id)) b "
    "ON b.station_id = p.station_id AND b.board_id = p.board_id) ";

// The order is that of the placeholders. $4 is added only with an address, because only
// ship_sql_unit mentions it and the server refuses a statement given more parameters than it uses.
static ShipParams ship_filter_params(const ShipFilter &f) {
    ShipParams p{f.station, std::to_string(f.since_utc_ms), std::to_string(f.until_utc_ms)};
    if (f.address) p.push_back(ship_mac(*f.address));
    return p;
}

// Turns stored text back into its enum value by comparing it with what name_of gives for each
// listed value, so the spelling is kept in one place. Text that matches none gives nothing, and
// the caller chooses the fallback.
template <typename E, size_t N>
static std::optional<E> ship_named(const std::string &name, const E (&all)[N], const char *(*name_of)(E)) {
    for (E e : all)
        if (name == name_of(e)) return e;
    return std::nullopt;
}

// An outcome that is not in this list reads as Interrupted in ship_read_pass, so a new one must be
// added here too.
static constexpr RecOutcome ship_outcomes[] = {RecOutcome::Passed, RecOutcome::Failed, RecOutcome::DownloadFailed,
                                               RecOutcome::Aborted, RecOutcome::Interrupted};
// ship_read_parts drops a step whose kind is not listed here or whose state is not in the list
// below.
static constexpr RecStepKind ship_step_kinds[] = {RecStepKind::MacWrite, RecStepKind::Firmware,
                                                  RecStepKind::FactoryReset};
static constexpr RecStepState ship_step_states[] = {RecStepState::Open, RecStepState::Done, RecStepState::Interrupted};
// An event kind that is not listed here vanishes from the passes read, without an error.
static constexpr RecEventKind ship_event_kinds[] = {
    RecEventKind::Next, RecEventKind::Label,          RecEventKind::Tab,          RecEventKind::FactoryRepeat,
    RecEventKind::Esc,  RecEventKind::AnotherAddress, RecEventKind::GuardRefused, RecEventKind::FreshPings};

// A number too large for 16 bits counts as absent, because the bare cast would wrap it into a
// believable value: 70000 would become 4464.
static std::optional<int16_t> ship_col16(const ShipResult &res, int row, int col) {
    auto v = ship_col_opt(res, row, col);
    if (!v || *v < INT16_MIN || *v > INT16_MAX) return std::nullopt;
    return (int16_t)*v;
}

// No value means the check was not made, 0 that it was right, and another number that it was
// wrong. A missing value must therefore not be turned into 0 on the way.
static RecCheck ship_col_check(const ShipResult &res, int row, int col) {
    auto v = ship_col_opt(res, row, col);
    if (!v) return RecCheck::NotMade;
    return *v == 0 ? RecCheck::Right : RecCheck::Wrong;
}

// A pass with its table rows, steps and events, each list one JSON array of arrays (text
// that no byte of a record can break): every child comes in the row of its pass.
static const char ship_sql_pass_columns[] =
    "SELECT qc.hex_id(p.station_id), qc.hex_id(p.record_id), p.run_id, p.seq, p.phase, p.after_tab, p.outcome, "
    "p.started_utc_ms, p.ended_utc_ms, p.duration_ms, p.address_carried, p.address_new, "
    "p.address_tested, p.label, encode(p.model, 'hex'), encode(p.hw_version, 'hex'), "
    "encode(p.rom_version, 'hex'), encode(p.fw_version, 'hex'), encode(p.server_name, 'hex'), "
    "p.ident_replies, p.model_check, p.name_check, p.label_check, encode(p.fw_file, 'hex'), "
    "p.fw_size, p.fw_sha256, p.banner, p.final_reset, p.board_id, p.board_ambiguous, p.first_banner, "
    "p.rework, p.run_mono_ms, p.clock_step_ms, p.clock_stepped, "
    "(SELECT json_agg(json_build_array(encode(r.label, 'hex'), r.sent, r.received, r.errors, r.state) "
    "ORDER BY r.row_no) FROM qc.pass_rows r WHERE r.station_id = p.station_id AND r.record_id = p.record_id), "
    "(SELECT json_agg(json_build_array(s.kind, s.state, s.address, s.flag, s.result, s.started_utc_ms, "
    "s.ended_utc_ms, s.duration_ms) ORDER BY s.step_no) FROM qc.steps s WHERE s.station_id = p.station_id "
    "AND s.record_id = p.record_id), "
    "(SELECT json_agg(json_build_array(e.at_utc_ms, e.kind, e.address, e.value) ORDER BY e.event_no) "
    "FROM qc.pass_events e WHERE e.station_id = p.station_id AND e.record_id = p.record_id) "
    "FROM qc.passes p ";

static std::optional<RecSha256> ship_sha(const std::string &hex) {
    std::string b;
    // The length is tested first: 64 digits decode to the 32 bytes of a SHA-256, so the copy below
    // fills the digest exactly.
    if (hex.size() != 64 || !ship_unhex(hex, &b)) return std::nullopt;
    RecSha256 d;
    std::copy(b.begin(), b.end(), d.begin());
    return d;
}

// The column numbers are positions in ship_sql_pass_columns, so a column added or moved there
// shifts the numbers here and in ship_read_parts. Columns 35 to 37 hold the JSON lists and are
// left to that function.
static RecPass ship_read_pass(const ShipResult &s, int i) {
    RecPass p;
    p.station_id = ship_col(s, i, 0);
    p.record_id = ship_col(s, i, 1);
    p.run_id = ship_col_int(s, i, 2);
    p.seq = ship_col_int(s, i, 3);
    p.phase = ship_col16(s, i, 4).value_or(0);
    // The server writes a boolean in text form as t or f, so whatever is not t reads as false.
    p.after_tab = ship_col(s, i, 5) == "t";
    p.outcome = ship_named(ship_col(s, i, 6), ship_outcomes, rec_outcome_name).value_or(RecOutcome::Interrupted);
    p.started_utc_ms = ship_col_int(s, i, 7);
    p.ended_utc_ms = ship_col_opt(s, i, 8);
    p.duration_ms = ship_col_opt(s, i, 9);
    // carried and new_address fall back to an address of zeros, while tested and label can stay
    // absent.
    p.carried = ship_col_mac(s, i, 10).value_or(RecMac{});
    p.new_address = ship_col_mac(s, i, 11).value_or(RecMac{});
    p.tested = ship_col_mac(s, i, 12);
    p.label = ship_col_mac(s, i, 13);
    // The order of these pointers must match columns 14 to 18: k = 2 puts column 16 into
    // rom_version. The query sends these values as hex, so bytes that are not valid text arrive
    // unchanged.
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
    // Set only when the column has a value; a null leaves the field as RecPass starts it, instead
    // of claiming that the clock did not step.
    if (!ship_col_null(s, i, 34)) p.clock_stepped = ship_col(s, i, 34) == "t";
    return p;
}

// A JSON value read as untrusted: an integer in range, or nothing.
static std::optional<int64_t> ship_j_int(const nlohmann::json &v) {
    // A number with a fraction or exponent, such as 3.0, is a float to the parser and reads as
    // nothing, as do text and null.
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}
// The type is tested first because get throws on a value that is not a string.
static std::string ship_j_text(const nlohmann::json &v) { return v.is_string() ? v.get<std::string>() : ""; }
static std::optional<int16_t> ship_j_16(const nlohmann::json &v) {
    auto n = ship_j_int(v);
    if (!n || *n < INT16_MIN || *n > INT16_MAX) return std::nullopt;
    return (int16_t)*n;
}
// Clamps instead of wrapping: -1 gives 0, and 5000000000 gives 4294967295. A value that is not an
// integer also counts as 0.
static uint32_t ship_j_count(const nlohmann::json &v) {
    int64_t n = ship_j_int(v).value_or(0);
    return n < 0 ? 0 : n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}
static std::optional<RecMac> ship_j_mac(const nlohmann::json &v) {
    RecMac m;
    // The order of the tests matters: get_ref throws unless the value is a string.
    if (!v.is_string() || !rec_mac_parse(v.get_ref<const std::string &>().c_str(), &m)) return std::nullopt;
    return m;
}

// A list of a pass from its column: one that is not an array of arrays of the expected
// width reads as empty.
static nlohmann::json ship_j_list(const ShipResult &s, int i, int col, size_t width) {
    // json_agg over no rows gives NULL, so this is the normal case of a pass without such
    // children.
    if (ship_col_null(s, i, col)) return nlohmann::json::array();
    // With exceptions turned off, malformed text gives a discarded value, which is not an array
    // and so ends as an empty list on the next line.
    nlohmann::json j = nlohmann::json::parse(ship_col(s, i, col), nullptr, false);
    if (!j.is_array()) return nlohmann::json::array();
    // One element of the wrong width empties the whole list. The readers index the elements
    // without a check of their own and rely on this.
    for (const nlohmann::json &e : j)
        if (!e.is_array() || e.size() != width) return nlohmann::json::array();
    return j;
}

// The table rows, steps and events of a pass; a step or event of a kind we do not know is
// left out.
static void ship_read_parts(const ShipResult &s, int i, RecPass *p) {
    // Column 35 and width 5 mirror the json_build_array of the rows: label in hex, sent, received,
    // errors, state. A row is kept even when a value is unusable: the label becomes empty, a count
    // 0 and the state -1.
    for (const nlohmann::json &r : ship_j_list(s, i, 35, 5)) {
        std::string label;
        if (!ship_unhex(ship_j_text(r[0]), &label)) label.clear();
        p->rows.push_back(
            RecRow{label, ship_j_count(r[1]), ship_j_count(r[2]), ship_j_count(r[3]), ship_j_16(r[4]).value_or(-1)});
    }
    for (const nlohmann::json &j : ship_j_list(s, i, 36, 8)) {
        auto kind = ship_named(ship_j_text(j[0]), ship_step_kinds, rec_step_kind_name);
        auto state = ship_named(ship_j_text(j[1]), ship_step_states, rec_step_state_name);
        // An unknown state drops the step as well, since putting in Open or Done would change what
        // the journal says happened.
        if (!kind || !state) continue;
        RecStep st;
        st.kind = *kind;
        st.state = *state;
        st.address = ship_j_mac(j[2]).value_or(RecMac{});
        st.flag = ship_j_16(j[3]).value_or(0);
        // Stays optional, so a step without a result can be told from one whose result is 0.
        st.result = ship_j_16(j[4]);
        st.started_utc_ms = ship_j_int(j[5]).value_or(0);
        st.ended_utc_ms = ship_j_int(j[6]);
        st.duration_ms = ship_j_int(j[7]);
        p->steps.push_back(st);
    }
    for (const nlohmann::json &j : ship_j_list(s, i, 37, 4)) {
        // In an event the time comes first and the kind second, unlike a step, where the kind is
        // element 0.
        auto kind = ship_named(ship_j_text(j[1]), ship_event_kinds, rec_event_name);
        if (!kind) continue;
        RecEvent e;
        e.kind = *kind;
        e.at_utc_ms = ship_j_int(j[0]).value_or(0);
        e.address = ship_j_mac(j[2]);
        e.value = ship_j_16(j[3]).value_or(0);
        p->events.push_back(e);
    }
}

// Sends one statement and hands its rows to fn as they arrive. A stop asked for by fn counts as
// success. A server error gives false, but rows that came before it have already been given to fn,
// so the caller must not take them for a full answer. The connection must have no other statement
// under way.
bool ship_stream(ShipDb *db, const char *what, const std::string &sql, const ShipParams &params,
                 bool (*fn)(const ShipResult &row, void *ctx), void *ctx, ShipError *err) {
    std::vector<const char *> vals;
    // The pointers lead into the strings of params, which must stay unchanged until the statement
    // is sent. A null pointer is sent as SQL NULL.
    for (const auto &p : params) vals.push_back(p ? p->c_str() : nullptr);
    // Single-row mode has to be set right after sending and before the first PQgetResult, or libpq
    // gathers the whole result in memory. No parameter types are given, hence the casts in the
    // SQL, and the last 0 asks for results as text.
    if (!PQsendQueryParams(db->conn, sql.c_str(), (int)vals.size(), nullptr, vals.data(), nullptr, nullptr, 0) ||
        !PQsetSingleRowMode(db->conn))
        return ship_fail(err, "%s: %s", what, PQerrorMessage(db->conn));
    bool going = true;
    std::string reason;
    // Every result is read, so the connection is ready for the next statement; one that
    // stopped early asks the server to cancel the rest.
    for (;;) {
        ShipResult row;
        row.r = PQgetResult(db->conn);
        // A null result marks the end of the statement, not an error.
        if (!row.r) break;
        ExecStatusType st = PQresultStatus(row.r);
        // Each row comes as its own result with this status; a last PGRES_TUPLES_OK without rows
        // closes a statement that went well.
        if (st == PGRES_SINGLE_TUPLE) {
            // Once going is false, rows already on their way are still read but no longer reach
            // fn.
            if (going && !fn(row, ctx)) {
                going = false;
                // PQcancel only makes a request, and the rows may all have been sent by then. Its
                // outcome is ignored because the loop reads on to the end either way.
                if (PGcancel *c = PQgetCancel(db->conn)) {
                    char buf[256];
                    (void)PQcancel(c, buf, sizeof buf);
                    PQfreeCancel(c);
                }
            }
        } else if (st != PGRES_TUPLES_OK && going && reason.empty()) {
            const char *m = PQresultErrorMessage(row.r);
            // An empty reason means success below, so an error without a message needs some text.
            // Only the first error is kept, and none after fn has stopped, because the cancel
            // itself comes back as an error.
            reason = m && *m ? m : "no reason given";
        }
    }
    if (reason.empty()) return true;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    for (char &c : reason)
        if (c == '\n' || c == '\t') c = ' ';
    return ship_fail(err, "%s: %s", what, reason.c_str());
}

namespace {
// Carries the caller's fn and ctx through the single ctx pointer of ship_stream. It lives on the
// stack of ship_central_passes, which is enough because ship_stream returns only after the last
// call.
struct ShipPassSink {
    bool (*fn)(const RecPass &, void *);
    void *ctx;
};
}  // namespace

// The row index is 0 because in single-row mode each result holds one row. The pass is built anew
// for each call and is gone afterwards, so fn must copy what it wants to keep.
static bool ship_pass_row(const ShipResult &row, void *ctx) {
    auto *k = static_cast<ShipPassSink *>(ctx);
    RecPass p = ship_read_pass(row, 0);
    ship_read_parts(row, 0, &p);
    return k->fn(p, k->ctx);
}

bool ship_central_passes(ShipDb *db, const ShipFilter &f, bool (*fn)(const RecPass &, void *), void *ctx,
                         ShipError *err) {
    std::string sql =
        f.address ? std::string(ship_sql_unit) + ship_sql_pass_columns + "JOIN sel USING (station_id, record_id) "
                  : std::string(ship_sql_pass_columns);
    // The window applies with an address too; a board's whole history comes only when since and
    // until keep their wide defaults.
    sql += "WHERE " SHIP_WINDOW;
    // The OR in SHIP_WINDOW stands in parentheses, so this AND narrows the whole condition and not
    // just its last part.
    if (f.half_done) sql += " AND p.outcome = 'interrupted'";
    // Station, run and seq after the start time settle ties, so passes that started in the same
    // millisecond come in the same order each time.
    sql += f.address || f.half_done ? " ORDER BY p.station_id, p.run_id, p.seq"
                                    : " ORDER BY p.started_utc_ms, p.station_id, p.run_id, p.seq";
    ShipPassSink sink{fn, ctx};
    return ship_stream(db, "central records", sql, ship_filter_params(f), ship_pass_row, &sink, err);
}

// Under REPEATABLE READ the snapshot is taken by the first query after BEGIN, not by BEGIN itself.
// A report that began this way must finish with ship_central_end, or the transaction stays open on
// the connection.
bool ship_central_begin(ShipDb *db, ShipError *err) {
    return ship_exec(db, "central snapshot", "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", err);
}

// Nothing was written, so a rollback loses nothing, and it also ends a transaction that a failed
// statement has aborted.
void ship_central_end(ShipDb *db) { ship_rollback(db); }

// A ledger entry from seven columns from `at` on: address, previous address, label,
// written, result, record id, station id.
static RecLedgerEntry ship_read_entry(const ShipResult &res, int row, int at) {
    RecLedgerEntry e;
    e.address = ship_col_mac(res, row, at).value_or(RecMac{});
    // The fallbacks differ: a missing previous address reads as six FF bytes, a missing address as
    // zeros.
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
    // nullif turns an empty station into NULL before the cast, because casting '' to uuid is an
    // error and SQL does not promise to test the left side of OR first.
    if (!ship_run(db, "central ledger",
                  "SELECT address, previous_address, label, written_utc_ms, result, qc.hex_id(record_id), "
                  "qc.hex_id(station_id) FROM qc.ledger_writes WHERE $1 = '' OR station_id = nullif($1, '')::uuid "
                  "ORDER BY written_utc_ms, station_id, record_id, step_no",
                  {f.station}, &res, err, PGRES_TUPLES_OK))
        return false;
    // A row without a readable address is skipped, as ship_read_entry would give it zeros and
    // unrelated writes would seem to share one address. Entries are appended, so what out already
    // holds stays.
    for (int i = 0; i < PQntuples(res.r); i++)
        if (ship_col_mac(res, i, 0)) out->push_back(ship_read_entry(res, i, 0));
    return true;
}

// Joins each later write to the holder of the same address, one result per later write: with
// holder A and later writes B and C, it gives B against A and C against A. The station is matched
// on either side, so a conflict between two stations shows up for both.
bool ship_central_conflicts(ShipDb *db, const ShipFilter &f, std::vector<ShipConflict> *out, ShipError *err) {
    ShipResult res;
    if (!ship_run(db, "central conflicts",
                  "SELECT e.address, e.previous_address, e.label, e.written_utc_ms, e.result, "
                  "qc.hex_id(e.record_id), qc.hex_id(e.station_id), h.address, h.previous_address, h.label, "
                  "h.written_utc_ms, h.result, qc.hex_id(h.record_id), qc.hex_id(h.station_id), "
                  "coalesce(e.found_utc_ms, h.found_utc_ms), e.corrected_utc_ms, h.corrected_utc_ms "
                  "FROM qc.conflict_writes e JOIN qc.conflict_writes h ON h.address = e.address AND h.holder "
                  "WHERE NOT e.holder AND ($1 = '' OR e.station_id = nullif($1, '')::uuid "
                  "OR h.station_id = nullif($1, '')::uuid) "
                  "ORDER BY e.corrected_utc_ms, e.station_id, e.record_id, e.step_no",
                  {f.station}, &res, err, PGRES_TUPLES_OK))
        return false;
    for (int i = 0; i < PQntuples(res.r); i++) {
        ShipConflict c;
        // Columns 0 to 6 are the later write and 7 to 13 the holder, both in the order
        // ship_read_entry expects. The times found and corrected follow from 14.
        c.entry = ship_read_entry(res, i, 0);
        c.holder = ship_read_entry(res, i, 7);
        c.found_utc_ms = ship_col_int(res, i, 14);
        c.entry_corrected_utc_ms = ship_col_int(res, i, 15);
        c.holder_corrected_utc_ms = ship_col_int(res, i, 16);
        out->push_back(c);
    }
    return true;
}

// The LEFT JOINs keep a station that has no passes or heartbeats yet. The passes are counted in
// subqueries and the latest pass and heartbeat are limited to one row each, so these joins cannot
// multiply a station or its counts.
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
                  "qc.hex_id(l.record_id), l.started_utc_ms, "
                  "(extract(epoch FROM k.received_at) * 1000)::bigint, h.backlog, h.host, h.version, "
                  "(SELECT count(*) FROM qc.ledger_conflicts c WHERE c.station_id = s.station_id), k.age_s, "
                  "k.offset_ms "
                  "FROM qc.stations s "
                  "LEFT JOIN LATERAL (SELECT record_id, started_utc_ms FROM qc.passes p WHERE "
                  "p.station_id = s.station_id ORDER BY started_utc_ms DESC, run_id DESC, seq DESC "
                  "LIMIT 1) l ON true "
                  "LEFT JOIN LATERAL (SELECT backlog, host, version FROM qc.heartbeats b "
                  "WHERE b.station_id = s.station_id ORDER BY received_at DESC, heartbeat_id DESC LIMIT 1) h ON true "
                  "LEFT JOIN qc.station_clock k ON k.station_id = s.station_id "
                  "WHERE $1 = '' OR s.station_id = nullif($1, '')::uuid ORDER BY 1",
                  {f.station}, &res, err, PGRES_TUPLES_OK))
        return false;
    for (int i = 0; i < PQntuples(res.r); i++) {
        ShipStation s;
        s.station_id = ship_col(res, i, 0);
        s.records = ship_col_int(res, i, 1);
        s.passed = ship_col_int(res, i, 2);
        // Covers both fail and download_failed: 3 of the one and 2 of the other give 5.
        s.failed = ship_col_int(res, i, 3);
        s.interrupted = ship_col_int(res, i, 4);
        s.aborted = ship_col_int(res, i, 5);
        s.last_record_id = ship_col(res, i, 6);
        s.last_started_utc_ms = ship_col_opt(res, i, 7);
        // The query multiplies the seconds by 1000 before the cast to bigint, which keeps the
        // milliseconds: 12.345 becomes 12345.
        s.heartbeat_utc_ms = ship_col_opt(res, i, 8);
        s.backlog = ship_col_int(res, i, 9);
        s.host = ship_col(res, i, 10);
        s.version = ship_col(res, i, 11);
        s.conflicts = ship_col_int(res, i, 12);
        // atof gives 0 for text that is not a number, so an age of 0 alone does not prove a fresh
        // heartbeat; heartbeat_utc_ms, from the same row of station_clock, tells whether there was
        // one.
        s.heartbeat_age_s = atof(ship_col(res, i, 13).c_str());
        s.offset_ms = ship_col_opt(res, i, 14);
        out->push_back(s);
    }
    return true;
}
