// Shipping one batch: the finished records after the store position are read from the
// store first (a short read, nothing held afterwards), then sent in one transaction with
// the runs they need, their ledger entries, a heartbeat and the new position. Records go
// as one JSON document per table, so a batch costs a dozen round trips whatever its size.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "records/version.h"
#include "ship/db_internal.h"

using json = nlohmann::json;

// Wall-clock time as milliseconds since the Unix epoch. Whoever sets the clock moves it, so it
// dates rows but gives no order between them; the order of shipping comes from the store position
// alone.
static int64_t ship_utc_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The seconds are widened before the multiplication so that it is done in 64 bits; the
    // nanoseconds are cut, not rounded: 1700000000 s and 123999999 ns give 1700000000123.
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Record and station ids as the store makes them: 32 lower-case hexadecimal digits.
static bool ship_id_ok(const std::string &id) {
    // The check does more than keep odd ids out: ship_array puts record ids unquoted into an array
    // literal, which works because an id that passed here has no comma, brace, quote or space.
    if (id.size() != 32) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Free text from a store as JSON can carry it into a text column: no NUL bytes (bytes that
// are not UTF-8 become U+FFFD when the document is written).
static std::string ship_text(const std::string &s) {
    std::string t = s;
    t.erase(std::remove(t.begin(), t.end(), '\0'), t.end());
    return t;
}

// Compact JSON with non-ASCII characters left as they are. The replace handler matters: the
// default one throws on bytes that are not UTF-8. Object keys come out sorted, so equal values
// give equal text, which ship_plan relies on when it compares a run with what was last sent.
static std::string ship_dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

static json ship_opt(const std::optional<int64_t> &v) { return v ? json(*v) : json(nullptr); }
static json ship_opt(const std::optional<std::string> &v) { return v ? json(*v) : json(nullptr); }

static std::string ship_hex_bytes(const uint8_t *p, size_t n) { return ship_hex(std::string((const char *)p, n)); }

// Bytes of an address range in the store's form: upper-case hexadecimal.
static std::string ship_hex_upper(const uint8_t *p, size_t n) {
    std::string h = ship_hex_bytes(p, n);
    // The lambda takes an unsigned char because toupper is undefined for negative values other
    // than EOF.
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return (char)toupper(c); });
    return h;
}

// What of a run is sent, also what tells whether it changed since it was last sent.
static json ship_run_json(const RecRun &u) {
    json argv = json::array();
    for (const std::string &a : u.argv) argv.push_back(ship_text(a));
    return json{{"run_id", u.run_id},
                {"started_utc_ms", u.started_utc_ms},
                {"ended_utc_ms", ship_opt(u.ended_utc_ms)},
                {"exit_status", ship_opt(u.exit_status)},
                {"version", ship_text(u.version)},
                {"host", ship_text(u.host)},
                {"pid", u.pid},
                {"node", ship_mac(u.node)},
                {"argv", argv},
                {"phase", u.phase},
                {"barcode", u.barcode},
                {"fdelay", u.fdelay},
                {"swdelay", u.swdelay},
                {"utp_delay", u.utp_delay},
                {"factory_wait", u.factory_wait},
                {"check_srvname", u.check_srvname},
                {"download", u.download},
                {"check_model", u.check_model},
                {"check_range", u.check_range},
                {"mac_head", ship_hex_upper(u.mac_head.data(), u.mac_head.size())},
                {"mac_low", ship_hex_upper(u.mac_low.data(), 3)},
                {"mac_high", ship_hex_upper(u.mac_high.data(), 3)},
                {"model_chosen", ship_hex(u.model_chosen)},
                {"net", ship_text(u.net)},
                {"frame", ship_text(u.frame)},
                {"clock_rate", u.clock_rate},
                {"guard", u.guard},
                {"tester_node", ship_opt(ship_mac(u.tester_node))},
                {"tester_model", u.tester_node ? json(ship_hex(u.tester_model)) : json(nullptr)},
                {"tester_fw", u.tester_node ? json(ship_hex(u.tester_fw)) : json(nullptr)},
                {"line", u.line.empty() ? json(nullptr) : json(ship_text(u.line))}};
}

// A batch's records as COPY text, one buffer per staging table: fields split by tabs,
// \N for NULL, backslash, tab, newline and carriage return escaped; bytes in bytea's hex
// form. Text fields carry no NUL and only UTF-8 (ship_text_utf8).
struct ShipCopy {
    std::string passes, rows, steps, events;
};

// Free text as a text column takes it: NUL bytes dropped, anything that is not UTF-8
// replaced by U+FFFD, as the JSON path has always done.
static std::string ship_text_utf8(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = (unsigned char)s[i];
        if (c == 0) {
            i++;
            continue;
        }
        size_t len = c < 0x80                   ? 1
                     : (c >= 0xC2 && c <= 0xDF) ? 2
                     : (c >= 0xE0 && c <= 0xEF) ? 3
                     : (c >= 0xF0 && c <= 0xF4) ? 4
                                                : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; k++) ok = ((unsigned char)s[i + k] & 0xC0) == 0x80;
        if (ok && len == 3) {
            unsigned char d = (unsigned char)s[i + 1];
            ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d > 0x9F);
        }
        if (ok && len == 4) {
            unsigned char d = (unsigned char)s[i + 1];
            ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d > 0x8F);
        }
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i++;
        }
    }
    return out;
}

static void ship_field_text(std::string *b, const std::string &v) {
    for (char c : v) {
        switch (c) {
        case '\\': *b += "\\\\"; break;
        case '\t': *b += "\\t"; break;
        case '\n': *b += "\\n"; break;
        case '\r': *b += "\\r"; break;
        default: *b += c;
        }
    }
}

// One field and the separator after it ('\t', or '\n' at a line's end).
static void ship_f(std::string *b, const std::string &v, char end = '\t') {
    ship_field_text(b, v);
    *b += end;
}
static void ship_f(std::string *b, const char *v, char end = '\t') { ship_f(b, std::string(v), end); }
static void ship_f(std::string *b, int64_t v, char end = '\t') {
    *b += std::to_string(v);
    *b += end;
}
static void ship_f(std::string *b, bool v, char end = '\t') {
    *b += v ? 't' : 'f';
    *b += end;
}
static void ship_null(std::string *b, char end = '\t') {
    *b += "\\N";
    *b += end;
}
template <typename T>
static void ship_f(std::string *b, const std::optional<T> &v, char end = '\t') {
    if (v) ship_f(b, (int64_t)*v, end);
    else ship_null(b, end);
}
static void ship_f(std::string *b, const std::optional<bool> &v, char end = '\t') {
    if (v) ship_f(b, *v, end);
    else ship_null(b, end);
}
static void ship_f(std::string *b, const std::optional<std::string> &v, char end = '\t') {
    if (v) ship_f(b, *v, end);
    else ship_null(b, end);
}
// Bytes in bytea's hex input form; the backslash escaped for COPY.
static void ship_bytes(std::string *b, const std::string &v, char end = '\t') {
    *b += "\\\\x";
    *b += ship_hex(v);
    *b += end;
}
static void ship_check_f(std::string *b, RecCheck c) {
    if (c == RecCheck::NotMade) ship_null(b);
    else ship_f(b, (int64_t)c);
}

// The columns of each staging table, in the order the lines give them.
#define SHIP_PASS_COLS                                                                                   \
    "station_id, record_id, run_id, seq, phase, after_tab, outcome, started_utc_ms, ended_utc_ms, "      \
    "duration_ms, address_carried, address_new, address_tested, label, model, hw_version, rom_version, " \
    "fw_version, server_name, ident_replies, model_check, name_check, label_check, fw_file, fw_size, "   \
    "fw_sha256, banner, final_reset, store_pos, board_id, board_ambiguous, first_banner, rework, "       \
    "run_mono_ms, clock_step_ms, clock_stepped"
#define SHIP_ROW_COLS "station_id, record_id, row_no, label, sent, received, errors, state"
#define SHIP_STEP_COLS \
    "station_id, record_id, step_no, kind, state, address, flag, result, started_utc_ms, ended_utc_ms, duration_ms"
#define SHIP_EVENT_COLS "station_id, record_id, event_no, at_utc_ms, kind, address, value"

static void ship_add_pass(ShipCopy *d, const std::string &sid, const RecPass &p, int64_t pos) {
    std::string *b = &d->passes;
    ship_f(b, sid);
    ship_f(b, p.record_id);
    ship_f(b, p.run_id);
    ship_f(b, p.seq);
    ship_f(b, (int64_t)p.phase);
    ship_f(b, p.after_tab);
    ship_f(b, rec_outcome_name(p.outcome));
    ship_f(b, p.started_utc_ms);
    ship_f(b, p.ended_utc_ms);
    ship_f(b, p.duration_ms);
    ship_f(b, ship_mac(p.carried));
    ship_f(b, ship_mac(p.new_address));
    ship_f(b, ship_mac(p.tested));
    ship_f(b, ship_mac(p.label));
    for (const std::string *v : {&p.model, &p.hw_version, &p.rom_version, &p.fw_version, &p.server_name})
        ship_bytes(b, *v);
    ship_f(b, p.ident_replies);
    ship_check_f(b, p.model_check);
    ship_check_f(b, p.name_check);
    ship_check_f(b, p.label_check);
    ship_bytes(b, p.fw_file);
    ship_f(b, p.fw_size);
    ship_f(b, p.fw_sha256 ? std::optional(ship_hex_bytes(p.fw_sha256->data(), 32)) : std::nullopt);
    ship_f(b, p.banner);
    ship_f(b, p.final_reset);
    ship_f(b, pos);
    ship_f(b, p.board_id);
    if (p.board_id) ship_f(b, p.board_ambiguous);
    else ship_null(b);
    ship_f(b, p.first_banner);
    ship_f(b, (int64_t)p.rework);
    ship_f(b, p.run_mono_ms);
    ship_f(b, p.clock_step_ms);
    ship_f(b, p.clock_stepped, '\n');
    for (size_t i = 0; i < p.rows.size(); i++) {
        const RecRow &r = p.rows[i];
        b = &d->rows;
        ship_f(b, sid);
        ship_f(b, p.record_id);
        ship_f(b, (int64_t)i);
        ship_bytes(b, r.label);
        ship_f(b, (int64_t)r.send);
        ship_f(b, (int64_t)r.receive);
        ship_f(b, (int64_t)r.error);
        ship_f(b, (int64_t)r.state, '\n');
    }
    for (size_t i = 0; i < p.steps.size(); i++) {
        const RecStep &s = p.steps[i];
        b = &d->steps;
        ship_f(b, sid);
        ship_f(b, p.record_id);
        ship_f(b, (int64_t)i);
        ship_f(b, rec_step_kind_name(s.kind));
        ship_f(b, rec_step_state_name(s.state));
        ship_f(b, ship_mac(s.address));
        ship_f(b, (int64_t)s.flag);
        ship_f(b, s.result);
        ship_f(b, s.started_utc_ms);
        ship_f(b, s.ended_utc_ms);
        ship_f(b, s.duration_ms, '\n');
    }
    for (size_t i = 0; i < p.events.size(); i++) {
        const RecEvent &e = p.events[i];
        b = &d->events;
        ship_f(b, sid);
        ship_f(b, p.record_id);
        ship_f(b, (int64_t)i);
        ship_f(b, e.at_utc_ms);
        ship_f(b, rec_event_name(e.kind));
        ship_f(b, ship_mac(e.address));
        ship_f(b, (int64_t)e.value, '\n');
    }
}

// The session's staging tables: the columns of the tables they feed, no constraints,
// emptied at every commit. Made once per connection.
static bool ship_staging(ShipDb *db, ShipError *err) {
    if (db->staging) return true;
    std::string sql;
    const std::pair<const char *, const char *> tables[] = {{"passes", SHIP_PASS_COLS},
                                                            {"pass_rows", SHIP_ROW_COLS},
                                                            {"steps", SHIP_STEP_COLS},
                                                            {"pass_events", SHIP_EVENT_COLS}};
    for (const auto &[t, cols] : tables)
        sql += std::string("CREATE TEMP TABLE ship_") + t + " ON COMMIT DELETE ROWS AS SELECT " + cols + " FROM qc." +
               t + " WITH NO DATA; ";
    db->staging = ship_exec(db, "staging tables", sql.c_str(), err);
    return db->staging;
}

// Sends one buffer into a staging table by COPY.
static bool ship_copy(ShipDb *db, const char *table, const char *cols, const std::string &data, ShipError *err) {
    if (data.empty()) return true;
    std::string sql = std::string("COPY pg_temp.ship_") + table + " (" + cols + ") FROM STDIN";
    ShipResult res;
    res.r = PQexec(db->conn, sql.c_str());
    if (PQresultStatus(res.r) != PGRES_COPY_IN) {
        ship_fail(err, "staging %s: %s", table, PQerrorMessage(db->conn));
        ship_note_state(res.r, err);
        return false;
    }
    bool sent = PQputCopyData(db->conn, data.data(), (int)data.size()) == 1 && PQputCopyEnd(db->conn, nullptr) == 1;
    bool ok = sent;
    for (PGresult *r; (r = PQgetResult(db->conn)) != nullptr; PQclear(r)) {
        if (PQresultStatus(r) != PGRES_COMMAND_OK && ok) {
            ok = false;
            ship_fail(err, "staging %s: %s", table, PQresultErrorMessage(r));
            ship_note_state(r, err);
        }
    }
    if (!sent) ship_fail(err, "staging %s: %s", table, PQerrorMessage(db->conn));
    // libpq's messages end in a newline; a log line does not.
    for (char *e = err ? err->text + strlen(err->text) : nullptr; e && e > err->text && e[-1] == '\n'; *--e = 0) {}
    return ok;
}

static const char ship_sql_runs[] =
    "INSERT INTO qc.runs (station_id, run_id, started_utc_ms, ended_utc_ms, exit_status, version, "
    "host, pid, node, argv, phase, barcode, fdelay, swdelay, utp_delay, factory_wait, "
    "check_srvname, download, check_model, check_range, mac_head, mac_low, mac_high, "
    "model_chosen, net, frame, clock_rate, guard, tester_node, tester_model, tester_fw, line) "
    "SELECT $1::uuid, x.run_id, x.started_utc_ms, x.ended_utc_ms, x.exit_status, x.version, x.host, "
    "x.pid, x.node, x.argv, x.phase, x.barcode, x.fdelay, x.swdelay, x.utp_delay, "
    "x.factory_wait, x.check_srvname, x.download, x.check_model, x.check_range, x.mac_head, "
    "x.mac_low, x.mac_high, decode(x.model_chosen, 'hex'), x.net, x.frame, x.clock_rate, "
    "x.guard, x.tester_node, decode(x.tester_model, 'hex'), decode(x.tester_fw, 'hex'), x.line "
    "FROM jsonb_to_recordset($2::jsonb) AS x(run_id bigint, started_utc_ms bigint, "
    "ended_utc_ms bigint, exit_status bigint, version text, host text, pid bigint, node text, "
    "argv jsonb, phase smallint, barcode smallint, fdelay smallint, swdelay smallint, "
    "utp_delay smallint, factory_wait smallint, check_srvname smallint, download smallint, "
    "check_model smallint, check_range smallint, mac_head text, mac_low text, mac_high text, "
    "model_chosen text, net text, frame text, clock_rate double precision, guard boolean, "
    "tester_node text, tester_model text, tester_fw text, line text) "
    "ON CONFLICT (station_id, run_id) DO UPDATE SET ended_utc_ms = EXCLUDED.ended_utc_ms, "
    "exit_status = EXCLUDED.exit_status, tester_node = EXCLUDED.tester_node, "
    "tester_model = EXCLUDED.tester_model, tester_fw = EXCLUDED.tester_fw";

// From the staging tables into the central ones; a record already there (sent again
// after a commit whose end was not seen) is left as it is.
#define SHIP_FROM_STAGING(table, cols) "INSERT INTO qc." table " (" cols ") SELECT " cols " FROM pg_temp.ship_" table
static const char ship_sql_passes[] =
    "INSERT INTO qc.passes (shipped_utc_ms, " SHIP_PASS_COLS ") SELECT $1::bigint, " SHIP_PASS_COLS
    " FROM pg_temp.ship_passes ON CONFLICT (station_id, record_id) DO NOTHING RETURNING record_id";
static const char ship_sql_rows[] = SHIP_FROM_STAGING("pass_rows", SHIP_ROW_COLS) " ON CONFLICT DO NOTHING";
static const char ship_sql_steps[] = SHIP_FROM_STAGING("steps", SHIP_STEP_COLS) " ON CONFLICT DO NOTHING";
static const char ship_sql_events[] = SHIP_FROM_STAGING("pass_events", SHIP_EVENT_COLS) " ON CONFLICT DO NOTHING";

// The first write of each address takes it; the ones that find it taken are looked at after.
// The batch's ledger writes, read from its staging tables by the rule of qc.ledger_writes,
// entered in address order: two stations entering one set of addresses then wait for
// each other in one order and never deadlock. The counts tell whether any found its
// address taken (a record the database had already finds its own entry: no conflict).
static const char ship_sql_ledger[] =
    "WITH c AS (SELECT s.address, s.station_id, s.record_id, s.step_no, p.address_carried AS previous_address, "
    "p.label, s.started_utc_ms AS written_utc_ms, s.result FROM pg_temp.ship_steps s "
    "JOIN pg_temp.ship_passes p USING (station_id, record_id) "
    "WHERE s.kind = 'mac_write' AND s.flag = 1 AND p.phase = 2 AND (s.result IS NULL OR s.result <> -1)), "
    "i AS (INSERT INTO qc.ledger (address, station_id, record_id, step_no, previous_address, label, "
    "written_utc_ms, result) SELECT * FROM c ORDER BY address, written_utc_ms, record_id, step_no "
    "ON CONFLICT (address) DO NOTHING RETURNING 1) "
    "SELECT (SELECT count(*) FROM c), (SELECT count(*) FROM i)";

static const char ship_sql_losers[] =
    "SELECT w.record_id, w.step_no, w.address, w.previous_address, w.label, w.written_utc_ms, "
    "w.result FROM qc.ledger_writes w WHERE w.station_id = $1::uuid AND w.record_id = ANY($2::uuid[]) "
    "AND NOT EXISTS (SELECT 1 FROM qc.ledger l WHERE l.station_id = w.station_id "
    "AND l.record_id = w.record_id AND l.step_no = w.step_no) "
    "ORDER BY w.written_utc_ms, w.record_id, w.step_no";

// Who holds each address (first) and which entries already lost it.
static const char ship_sql_holders[] =
    "SELECT address, station_id, record_id, previous_address, result, 0 FROM qc.ledger "
    "WHERE address = ANY($1::text[]) UNION ALL "
    "SELECT address, station_id, record_id, previous_address, result, 1 FROM qc.ledger_conflicts "
    "WHERE address = ANY($1::text[]) ORDER BY 6";

static const char ship_sql_conflicts[] =
    "INSERT INTO qc.ledger_conflicts (station_id, record_id, step_no, address, previous_address, "
    "label, written_utc_ms, result, holder_station_id, holder_record_id, found_utc_ms) "
    "SELECT $1::uuid, x.record_id, x.step_no, x.address, x.previous_address, x.label, x.written_utc_ms, "
    "x.result, x.holder_station_id, x.holder_record_id, $3 FROM jsonb_to_recordset($2::jsonb) AS "
    "x(record_id uuid, step_no integer, address text, previous_address text, label text, "
    "written_utc_ms bigint, result smallint, holder_station_id uuid, holder_record_id uuid) "
    "ON CONFLICT DO NOTHING";

// Writes a PostgreSQL array literal: two items a and b give {a,b}, none gives {}. Nothing is
// quoted or escaped, so the items must not contain commas, braces, quotes, backslashes or spaces;
// the callers pass record ids and ledger addresses.
static std::string ship_array(const std::vector<std::string> &items) {
    std::string a = "{";
    for (size_t i = 0; i < items.size(); i++) a += (i ? "," : "") + items[i];
    return a + "}";
}

// An entry of the central ledger, as the guard's rule of the same unit reads it.
struct ShipHeld {
    RecLedgerEntry e;
    bool conflict = false;
};

// The columns the rule reads: the address, the address before it, and the write's result.
static RecLedgerEntry ship_entry(const ShipResult &res, int row, int address, int previous, int result) {
    // The last three arguments are column numbers, because the ledger queries return their columns
    // in different places. The station and record ids are left for the caller to fill.
    RecLedgerEntry e;
    e.address = ship_col_mac(res, row, address).value_or(RecMac{});
    // A missing previous address reads as FF:FF:FF:FF:FF:FF, while a missing address above reads
    // as all zeros; a NULL result leaves the entry's default in place.
    e.previous = ship_col_mac(res, row, previous).value_or(RecMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    if (auto v = ship_col_opt(res, row, result)) e.result = (int16_t)*v;
    return e;
}

// Files the batch's ledger entries: an address taken by another unit (by the guard's rule,
// against the holder and every entry that lost it before) is a conflict; the same unit
// again is a re-test and enters nothing.
static bool ship_ledger(ShipDb *db, const std::string &station, const std::string &ids, int64_t now, int *conflicts,
                        ShipError *err) {
    ShipResult res, losers, held;
    if (!ship_run(db, "ledger", ship_sql_ledger, {}, &res, err, PGRES_TUPLES_OK)) return false;
    if (ship_col(res, 0, 0) == ship_col(res, 0, 1)) return true;
    if (!ship_run(db, "ledger", ship_sql_losers, {station, ids}, &losers, err, PGRES_TUPLES_OK)) return false;
    int n = PQntuples(losers.r);
    if (n == 0) return true;
    std::vector<std::string> addresses;
    for (int i = 0; i < n; i++) addresses.push_back(ship_col(losers, i, 2));
    if (!ship_run(db, "ledger", ship_sql_holders, {ship_array(addresses)}, &held, err, PGRES_TUPLES_OK)) return false;
    std::map<std::string, std::vector<ShipHeld>> by;
    for (int i = 0; i < PQntuples(held.r); i++) {
        ShipHeld h{ship_entry(held, i, 0, 3, 4), ship_col(held, i, 5) == "1"};
        h.e.station_id = ship_col(held, i, 1);
        h.e.record_id = ship_col(held, i, 2);
        by[ship_col(held, i, 0)].push_back(h);
    }
    json lost = json::array();
    for (int i = 0; i < n; i++) {
        RecLedgerEntry e = ship_entry(losers, i, 2, 3, 6);
        std::vector<ShipHeld> &entries = by[ship_col(losers, i, 2)];
        bool same = false;
        for (const ShipHeld &h : entries) same = same || rec_ledger_same_unit(h.e, e.previous);
        if (same || entries.empty()) continue;
        const RecLedgerEntry &holder = entries.front().e;
        lost.push_back(json{{"record_id", ship_col(losers, i, 0)},
                            {"step_no", ship_col_int(losers, i, 1)},
                            {"address", ship_col(losers, i, 2)},
                            {"previous_address", ship_col(losers, i, 3)},
                            {"label", ship_col_null(losers, i, 4) ? json(nullptr) : json(ship_col(losers, i, 4))},
                            {"written_utc_ms", ship_col_int(losers, i, 5)},
                            {"result", ship_opt(ship_col_opt(losers, i, 6))},
                            {"holder_station_id", holder.station_id},
                            {"holder_record_id", holder.record_id}});
        e.station_id = station;
        entries.push_back(ShipHeld{e, true});
    }
    *conflicts = (int)lost.size();
    return lost.empty() || ship_run(db, "ledger conflicts", ship_sql_conflicts,
                                    {station, ship_dump(lost), std::to_string(now)}, &res, err, PGRES_COMMAND_OK);
}

// Reads the position from the database; a position whose record the store no longer
// holds there (renumbered by VACUUM, or another file) starts the scan again from the
// beginning, which costs time but, being idempotent, nothing else.
static bool ship_load_pos(ShipDb *db, RecShipReader *r, ShipState *st, ShipError *err) {
    ShipResult res;
    if (!ship_run(db, "shipping position",
                  "SELECT pass_pos, qc.hex_id(pass_record_id) FROM qc.ship_progress WHERE station_id = $1",
                  {st->station_id}, &res, err, PGRES_TUPLES_OK))
        return false;
    st->pos = 0;
    st->above.clear();
    if (PQntuples(res.r) == 1) {
        int64_t pos = ship_col_int(res, 0, 0);
        std::string id;
        RecError rerr;
        if (!rec_ship_id_at(r, pos, &id, &rerr)) return ship_fail(err, "%s", rerr.text);
        if (id == ship_col(res, 0, 1)) st->pos = pos;
    }
    st->loaded = true;
    return true;
}

static const char ship_sql_station[] =
    "INSERT INTO qc.stations (station_id, first_shipped_utc_ms) VALUES ($1, $2) ON CONFLICT DO NOTHING";

// A heartbeat in a transaction of its own, so that a batch the database refuses never
// takes the sign of life with it. offset_ms: the station's clock against the server's.
static bool ship_heartbeat_row(ShipDb *db, const ShipState &st, int stored, ShipError *err) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "?");
    int64_t now = ship_utc_ms();
    ShipResult res;
    return ship_run(db, "station", ship_sql_station, {st.station_id, std::to_string(now)}, &res, err,
                    PGRES_COMMAND_OK) &&
           ship_run(db, "heartbeat",
                    "INSERT INTO qc.heartbeats (station_id, at_utc_ms, last_record_id, store_pos, backlog, stored, "
                    "host, version, offset_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
                    "$2::bigint - (extract(epoch FROM statement_timestamp()) * 1000)::bigint)",
                    {st.station_id, std::to_string(now),
                     st.last_record.empty() ? std::nullopt : std::optional(st.last_record), std::to_string(st.pos),
                     std::to_string(st.backlog), std::to_string(stored), ship_text_utf8(host), qc_version()},
                    &res, err, PGRES_COMMAND_OK);
}

bool ship_heartbeat(ShipDb *db, const ShipState &st, ShipError *err) { return ship_heartbeat_row(db, st, 0, err); }

bool ship_note_error(ShipDb *db, const ShipState &st, const char *text, ShipError *err) {
    ShipResult res;
    // A station whose first batch fails gets its row here.
    return ship_run(db, "station",
                    "INSERT INTO qc.stations (station_id, first_shipped_utc_ms, last_error, last_error_at) "
                    "VALUES ($1, $2, $3, now()) ON CONFLICT (station_id) DO UPDATE SET last_error = "
                    "EXCLUDED.last_error, last_error_at = EXCLUDED.last_error_at",
                    {st.station_id, std::to_string(ship_utc_ms()), ship_text_utf8(text)}, &res, err, PGRES_COMMAND_OK);
}

// What the local read of a batch found.
struct ShipPlan {
    // Includes the marks whose records are later skipped; the position moves past these too, so
    // they are not tried again on each call.
    std::vector<RecShipMark> take;  // finished records to send
    std::vector<RecPass> records;   // those read back, in order
    std::vector<json> runs;         // runs to send
    // The text of each non-training run as just read; ship_batch copies it to runs_sent for the
    // runs it sent, once the commit succeeded.
    std::map<int64_t, std::string> runs_now;
    int64_t pos = 0;  // the position once the batch is stored
    // The record id at pos, saved beside it so that ship_load_pos can tell whether the store still
    // matches.
    std::string pos_id;
    int skipped = 0;
};

// Picks the batch from the store: passes after the position in the order written, open
// ones left for later (the position stops before the first of them), training ones
// passed over, and records that cannot be shipped (an id or a run that is not the
// store's) skipped.
static bool ship_plan(RecShipReader *r, ShipState *st, int limit, ShipPlan *plan, ShipError *err) {
    // Only reads: st is left unchanged and the result goes into the plan, so a batch that fails
    // later has nothing to undo here.
    RecError rerr;
    bool changed = false;
    std::vector<RecRun> runs;
    // The runs are read when the store changed or when none is known as sent, which is also the
    // case after a failed batch because ship_batch clears runs_sent. Otherwise the list stays
    // empty and no run is sent.
    if (!rec_ship_changed(r, &changed, &rerr) ||
        ((changed || st->runs_sent.empty()) && !rec_ship_runs(r, &runs, &rerr)))
        return ship_fail(err, "%s", rerr.text);
    // Runs sent earlier count as shippable from the start, since the read above may have been left
    // out; without them, new passes of a known run would be skipped.
    std::set<int64_t> shippable_runs;
    for (const auto &[id, sent] : st->runs_sent) shippable_runs.insert(id);
    for (const RecRun &u : runs) {
        if (u.training) continue;
        shippable_runs.insert(u.run_id);
        // The whole text is compared, so a run that has ended since is sent again: its
        // ended_utc_ms went from null to a number.
        std::string now = ship_dump(ship_run_json(u));
        plan->runs_now[u.run_id] = now;
        auto it = st->runs_sent.find(u.run_id);
        if (it == st->runs_sent.end() || it->second != now) plan->runs.push_back(ship_run_json(u));
    }
    plan->pos = st->pos;
    // Needed even if the position does not move: a batch that sends only a changed run still
    // writes the progress row, with its record id.
    if (!rec_ship_id_at(r, st->pos, &plan->pos_id, &rerr)) return ship_fail(err, "%s", rerr.text);
    bool blocked = false;
    // scan goes on past open passes to find finished ones behind them, while plan->pos stops
    // before the first open one.
    int64_t scan = st->pos;
    std::vector<RecShipMark> marks;
    // Bounds the work of one call when there is little to take: with a limit of 500 it asks for at
    // most 20 x 500 = 10000 marks. Where these are training passes the position still moves over
    // them, and the next call continues from there.
    for (int chunk = 0; chunk < 20 && (int)plan->take.size() < limit; chunk++) {
        marks.clear();
        if (!rec_ship_marks(r, scan, limit, &marks, &rerr)) return ship_fail(err, "%s", rerr.text);
        if (marks.empty()) break;
        for (const RecShipMark &m : marks) {
            if ((int)plan->take.size() >= limit) break;
            scan = m.pos;
            // A training pass counts as done even while open, so it does not hold up the position.
            bool done = m.training || st->above.count(m.pos);
            bool take = !done && !m.open;
            if (take) plan->take.push_back(m);
            // Example: the position is 10, 11 and 13 are finished, 12 is open. 11 and 13 are
            // taken, the position stops at 11, and ship_batch notes 13 in above. Once 12 is
            // finished, the next call takes it, finds 13 done, and moves the position to 13.
            if (!blocked && (done || take)) {
                plan->pos = m.pos;
                plan->pos_id = m.record_id;
            } else {
                blocked = true;
            }
        }
    }
    // Not the same as nothing to do: the position may have moved over training passes, or runs may
    // be waiting.
    if (plan->take.empty()) return true;
    if (!rec_ship_records(r, plan->take, &plan->records, &rerr)) return ship_fail(err, "%s", rerr.text);
    std::vector<RecPass> ok;
    // Drops records with a malformed id and those whose run is not among the shippable ones; the
    // order of the rest is kept, as ship_batch takes the last one for its heartbeat.
    for (RecPass &p : plan->records)
        if (ship_id_ok(p.record_id) && shippable_runs.count(p.run_id)) ok.push_back(std::move(p));
    // Counts both losses, those not read back and those dropped here: 500 taken, 498 read back and
    // 1 dropped leave 497 records and 3 skipped.
    plan->skipped = (int)(plan->take.size() - ok.size());
    plan->records = std::move(ok);
    return true;
}

bool ship_batch(ShipDb *db, RecShipReader *r, ShipState *st, int limit, ShipBatch *out, ShipError *err) {
    *out = ShipBatch{};
    if (st->station_id.empty()) st->station_id = rec_ship_station_id(r);
    if (!ship_id_ok(st->station_id))
        return ship_fail(err, "the store's station id \"%s\" is not one a station makes",
                         ship_text(st->station_id).substr(0, 64).c_str());
    if (!st->loaded && !ship_load_pos(db, r, st, err)) return false;
    ShipPlan plan;
    if (!ship_plan(r, st, limit, &plan, err)) return false;
    RecError rerr;
    int64_t after = 0;
    if (!rec_ship_backlog(r, plan.pos, &after, &rerr)) return ship_fail(err, "%s", rerr.text);
    std::set<int64_t> above = st->above;
    for (const RecShipMark &m : plan.take)
        if (m.pos > plan.pos) above.insert(m.pos);
    above.erase(above.begin(), above.upper_bound(plan.pos));
    int64_t backlog = std::max<int64_t>(0, after - (int64_t)above.size());
    if (plan.take.empty() && plan.runs.empty() && plan.pos == st->pos) {
        st->backlog = backlog;
        return true;
    }

    ShipCopy copy;
    std::map<std::string, int64_t> pos_of;
    for (const RecShipMark &m : plan.take) pos_of[m.record_id] = m.pos;
    const std::string &sid = st->station_id;
    for (const RecPass &p : plan.records) ship_add_pass(&copy, sid, p, pos_of[p.record_id]);
    int64_t now = ship_utc_ms();
    ShipResult res;
    bool ok = ship_staging(db, err) && ship_exec(db, "batch", "BEGIN", err) &&
              ship_run(db, "station", ship_sql_station, {sid, std::to_string(now)}, &res, err, PGRES_COMMAND_OK) &&
              (plan.runs.empty() ||
               ship_run(db, "runs", ship_sql_runs, {sid, ship_dump(plan.runs)}, &res, err, PGRES_COMMAND_OK));
    std::vector<std::string> fresh;
    if (ok && !plan.records.empty()) {
        ok = ship_copy(db, "passes", SHIP_PASS_COLS, copy.passes, err) &&
             ship_copy(db, "pass_rows", SHIP_ROW_COLS, copy.rows, err) &&
             ship_copy(db, "steps", SHIP_STEP_COLS, copy.steps, err) &&
             ship_copy(db, "pass_events", SHIP_EVENT_COLS, copy.events, err) &&
             ship_run(db, "records", ship_sql_passes, {std::to_string(now)}, &res, err, PGRES_TUPLES_OK);
        for (int i = 0; ok && i < PQntuples(res.r); i++) fresh.push_back(ship_col(res, i, 0));
    }
    if (ok && !fresh.empty()) {
        ok = ship_run(db, "table rows", ship_sql_rows, {}, &res, err, PGRES_COMMAND_OK) &&
             ship_run(db, "journal", ship_sql_steps, {}, &res, err, PGRES_COMMAND_OK) &&
             ship_run(db, "events", ship_sql_events, {}, &res, err, PGRES_COMMAND_OK) &&
             ship_ledger(db, sid, ship_array(fresh), now, &out->conflicts, err);
    }
    ShipState next = *st;
    next.pos = plan.pos;
    next.backlog = backlog;
    if (!plan.records.empty()) next.last_record = plan.records.back().record_id;
    ok = ok &&
         ship_run(db, "shipping position",
                  "INSERT INTO qc.ship_progress (station_id, pass_pos, pass_record_id, updated_utc_ms) "
                  "VALUES ($1, $2, $3, $4) ON CONFLICT (station_id) DO UPDATE SET pass_pos = EXCLUDED.pass_pos, "
                  "pass_record_id = EXCLUDED.pass_record_id, updated_utc_ms = EXCLUDED.updated_utc_ms, "
                  "received_at = now()",
                  {sid, std::to_string(plan.pos), plan.pos_id.empty() ? std::nullopt : std::optional(plan.pos_id),
                   std::to_string(now)},
                  &res, err, PGRES_COMMAND_OK) &&
         ship_exec(db, "batch", "COMMIT", err);
    if (!ok) {
        // The reason stays in err whatever the rollback says.
        ship_rollback(db);
        // Whether an interrupted COMMIT took is not known here; the database knows.
        st->loaded = false;
        st->runs_sent.clear();
        return false;
    }
    next.above = std::move(above);
    for (const json &u : plan.runs) {
        int64_t id = u["run_id"].get<int64_t>();
        next.runs_sent[id] = plan.runs_now[id];
    }
    *st = std::move(next);
    out->sent = true;
    out->stored = (int)fresh.size();
    out->present = (int)plan.records.size() - out->stored;
    out->skipped = plan.skipped;
    out->runs = (int)plan.runs.size();
    // The records are in; a heartbeat that fails now is tried again with the next one.
    ShipError beat;
    out->beat = ship_heartbeat_row(db, *st, out->stored, &beat);
    return true;
}
