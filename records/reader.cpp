// Reading a store for reports: a read-only connection that never blocks the station (WAL
// readers see the last commit), and values taken from the file only after checking them.
#include <cstring>

#include <nlohmann/json.hpp>

#include "records/rec_internal.h"

// Opens a record store on a read-only connection and turns its SQL rows into RecPass, RecRun and
// RecLedgerEntry values. A RecReader comes out of rec_read_open only after the application id,
// schema version and station id have been read, and the read functions rely on that version to
// choose their column lists. Each read function prepares its statements, steps through the rows
// and checks the final SQLite code, so a read error is told apart from the end of the data. Column
// values pass through small converters that turn NULL, out-of-range or unknown content into an
// empty value, a default or a skipped row. Passes go one at a time to a callback, while runs and
// ledger entries are appended to the caller's vector.
struct RecReader {
    sqlite3 *db = nullptr;
    std::string path, station_id;
    int64_t version = 0;  // the store's schema: 1 or 2, each read as it is
};

// Runs a query for its first column of its first row; on failure *out keeps the value it had.
static bool rec_read_int(sqlite3 *db, const char *sql, int64_t *out) {
    RecStmt s;
    if (sqlite3_prepare_v2(db, sql, -1, &s.st, nullptr) != SQLITE_OK || sqlite3_step(s.st) != SQLITE_ROW) return false;
    *out = sqlite3_column_int64(s.st, 0);
    return true;
}

RecReader *rec_read_open(const char *path, RecError *err) {
    sqlite3 *db = nullptr;
    if (!rec_connect(path, true, &db, err)) return nullptr;
    int64_t app = 0, version = 0;
    bool ok = false;
    // SQLite reads the file header at the first query, not when opening, so a file that is no
    // database at all also fails here and gets this message.
    if (!rec_read_int(db, "PRAGMA application_id", &app) || !rec_read_int(db, "PRAGMA user_version", &version) ||
        app != REC_APPLICATION_ID)
        rec_fail(err, "%s is not a qcstation record store", path);
    else if (version > REC_SCHEMA_VERSION)
        rec_fail(err, "%s was written by a newer qcstation (schema %lld; this one knows up to %d)", path,
                 (long long)version, REC_SCHEMA_VERSION);
    else if (version < 1) rec_fail(err, "%s: damaged record store (no schema)", path);
    else ok = true;  // an older schema is read as it is: migrating is the station's job
    // The reader is built even when a check has failed, so that rec_read_close can release the
    // connection on the one failure path below.
    auto *r = new RecReader;
    r->db = db;
    r->path = path;
    r->version = version;
    // The station id is read only after the checks passed; otherwise a second failure could
    // replace the reason already in err.
    if (!ok || !rec_read_station_id(db, &r->station_id, err)) {
        rec_read_close(r);
        return nullptr;
    }
    return r;
}

void rec_read_close(RecReader *r) {
    if (!r) return;
    // Accepts a null handle, and with statements still unfinalized it defers the real close
    // instead of refusing it.
    sqlite3_close_v2(r->db);
    delete r;
}

// The pointer leads into the reader's own string and is dead after rec_read_close.
const char *rec_read_station_id(RecReader *r) { return r->station_id.c_str(); }

int rec_read_schema(RecReader *r) { return (int)r->version; }

bool rec_read_run_alive(RecReader *r, int64_t run_id) { return rec_run_alive(r->path, run_id); }

// Finds the enum value by comparing the stored text with what name_of gives for each listed value,
// so there is no second table of names to keep in step. An unknown name gives nullopt and the
// caller picks the fallback.
template <typename E, size_t N>
static std::optional<E> rec_enum_named(const std::string &name, const E (&all)[N], const char *(*name_of)(E)) {
    for (E e : all)
        if (name == name_of(e)) return e;
    return std::nullopt;
}

// These four lists are what rec_enum_named can find: a new enum value must be added here too. An
// outcome left out is read as Interrupted; a step or event left out is dropped from its pass.
static constexpr RecOutcome rec_outcomes[] = {RecOutcome::Open,           RecOutcome::Passed,  RecOutcome::Failed,
                                              RecOutcome::DownloadFailed, RecOutcome::Aborted, RecOutcome::Interrupted};
static constexpr RecStepKind rec_step_kinds[] = {RecStepKind::MacWrite, RecStepKind::Firmware,
                                                 RecStepKind::FactoryReset};
static constexpr RecStepState rec_step_states[] = {RecStepState::Open, RecStepState::Done, RecStepState::Interrupted,
                                                   RecStepState::Reserved};
static constexpr RecEventKind rec_event_kinds[] = {
    RecEventKind::Next, RecEventKind::Label,          RecEventKind::Tab,          RecEventKind::FactoryRepeat,
    RecEventKind::Esc,  RecEventKind::AnotherAddress, RecEventKind::GuardRefused, RecEventKind::FreshPings};

// The column holds a difference flag, not a success flag: NULL is NotMade, 0 is Right, and any
// other number is Wrong.
static RecCheck rec_col_check(RecStmt *s, int i) {
    auto v = rec_col_opt(s, i);
    if (!v) return RecCheck::NotMade;
    return *v == 0 ? RecCheck::Right : RecCheck::Wrong;
}

// A number outside 16 bits counts as absent rather than being cut down: 40000 gives nullopt, where
// a plain cast would give -25536.
static std::optional<int16_t> rec_col_opt16(RecStmt *s, int i) {
    auto v = rec_col_opt(s, i);
    if (!v || *v < INT16_MIN || *v > INT16_MAX) return std::nullopt;
    return (int16_t)*v;
}

// Clamps instead of wrapping: -5 becomes 0 and 5000000000 becomes 4294967295.
static uint32_t rec_col_count(RecStmt *s, int i) {
    int64_t v = rec_col_int(s, i);
    return v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

static std::optional<RecSha256> rec_col_sha(RecStmt *s, int i) {
    std::string t = rec_col_text(s, i);
    // 32 bytes at two digits each; a NULL or shortened digest ends here as no digest.
    if (t.size() != 64) return std::nullopt;
    RecSha256 d;
    for (size_t k = 0; k < 32; k++) {
        char pair[3] = {t[2 * k], t[2 * k + 1], 0};
        char *end = nullptr;
        unsigned long v = strtoul(pair, &end, 16);
        // strtoul skips leading blanks and takes a sign, so " 5" or "+5" would use up both
        // characters; the test of the first character refuses those. The end pointer catches a bad
        // second one: "4g" stops after the 4.
        if (end != pair + 2 || !isxdigit((unsigned char)pair[0])) return std::nullopt;
        d[k] = (uint8_t)v;
    }
    return d;
}

// The statements that fill one pass's table rows, steps and events.
struct RecPassParts {
    RecStmt rows, steps, events;
};

// Appends the pass's rows, steps and events, in the order of their numbers. p->record_id must be
// set beforehand. On false, p may be partly filled.
static bool rec_read_parts(RecReader *r, RecPassParts *q, RecPass *p, RecError *err) {
    for (RecStmt *s : {&q->rows, &q->steps, &q->events}) {
        // The three statements are reused for every pass. SQLite refuses a new binding on a
        // statement that has been stepped and not reset, so the reset comes first.
        sqlite3_reset(s->st);
        rec_bind_text(s, 1, p->record_id);
    }
    int rc;
    while ((rc = sqlite3_step(q->rows.st)) == SQLITE_ROW)
        p->rows.push_back(RecRow{rec_col_text(&q->rows, 0), rec_col_count(&q->rows, 1), rec_col_count(&q->rows, 2),
                                 rec_col_count(&q->rows, 3), rec_col_opt16(&q->rows, 4).value_or(-1)});
    // The loop ends on any code but a row; only SQLITE_DONE means that all rows were seen.
    if (rc != SQLITE_DONE) return rec_fail_db(r->db, err, "table rows");
    while ((rc = sqlite3_step(q->steps.st)) == SQLITE_ROW) {
        RecStmt *s = &q->steps;
        auto kind = rec_enum_named(rec_col_text(s, 0), rec_step_kinds, rec_step_kind_name);
        auto state = rec_enum_named(rec_col_text(s, 1), rec_step_states, rec_step_state_name);
        if (!kind || !state) continue;  // not a step this program knows
        RecStep st;
        st.kind = *kind;
        st.state = *state;
        // A missing or unreadable address becomes RecMac{}, while result and the end times below
        // stay optional.
        st.address = rec_col_mac(s, 2).value_or(RecMac{});
        st.flag = rec_col_opt16(s, 3).value_or(0);
        st.result = rec_col_opt16(s, 4);
        st.started_utc_ms = rec_col_int(s, 5);
        st.ended_utc_ms = rec_col_opt(s, 6);
        st.duration_ms = rec_col_opt(s, 7);
        p->steps.push_back(st);
    }
    if (rc != SQLITE_DONE) return rec_fail_db(r->db, err, "journal");
    while ((rc = sqlite3_step(q->events.st)) == SQLITE_ROW) {
        RecStmt *s = &q->events;
        auto kind = rec_enum_named(rec_col_text(s, 1), rec_event_kinds, rec_event_name);
        // As with steps, an event of unknown kind is skipped and the rest of the pass is kept.
        if (!kind) continue;
        RecEvent e;
        e.kind = *kind;
        e.at_utc_ms = rec_col_int(s, 0);
        e.address = rec_col_mac(s, 2);
        e.value = rec_col_opt16(s, 3).value_or(0);
        p->events.push_back(e);
    }
    if (rc != SQLITE_DONE) return rec_fail_db(r->db, err, "events");
    return true;
}

// The columns of schema 2 that schema 1 has not: a schema-1 store gives them empty.
static const char rec_v2_columns[] =
    "board_id, board_ambiguous, first_banner, rework, run_mono_ms, "
    "clock_step_ms, clock_stepped";
// Seven values in the order of the seven schema 2 columns, so indexes 29 to 35 mean the same for
// both schemas. A column added to one list needs its counterpart here.
static const char rec_v1_columns[] = "NULL, 0, NULL, NULL, NULL, NULL, NULL";

// One outer statement walks the passes, and three inner ones fetch the parts of each. The RecPass
// given to fn is a local that ends with the iteration, so fn must copy what it wants to keep.
bool rec_read_passes(RecReader *r, const RecQuery &q, bool (*fn)(const RecPass &, void *), void *ctx, RecError *err) {
    RecStmt s;
    RecPassParts parts;
    // The column order is the contract with the numeric indexes below: a column inserted in the
    // middle shifts all that follow. The time range is half-open. The address matches a pass that
    // carried or tested it, or one with a mac_write step for it whose flag is 1.
    std::string sql = std::string(
                          "SELECT record_id, station_id, run_id, seq, phase, training, after_tab, "
                          "outcome, started_utc_ms, ended_utc_ms, duration_ms, address_carried, "
                          "address_new, address_tested, label, model, hw_version, rom_version, "
                          "fw_version, server_name, ident_replies, model_check, name_check, "
                          "label_check, fw_file, fw_size, fw_sha256, banner, final_reset, ") +
                      (r->version >= 2 ? rec_v2_columns : rec_v1_columns) +
                      " FROM passes WHERE started_utc_ms >= ?1 AND started_utc_ms < ?2 "
                      "AND (?3 OR training = 0) AND (?4 IS NULL OR address_carried = ?4 OR "
                      "address_tested = ?4 OR record_id IN (SELECT record_id FROM steps WHERE "
                      "kind = 'mac_write' AND flag = 1 AND address = ?4)) "
                      "ORDER BY run_id, seq, rowid";
    // All four are prepared once, before the first row, instead of once per pass.
    if (!rec_prepare(r->db, &s, sql.c_str(), err) ||
        !rec_prepare(r->db, &parts.rows,
                     "SELECT label, sent, received, errors, state FROM pass_rows "
                     "WHERE record_id = ?1 ORDER BY row_no",
                     err) ||
        !rec_prepare(r->db, &parts.steps,
                     "SELECT kind, state, address, flag, result, started_utc_ms, ended_utc_ms, "
                     "duration_ms FROM steps WHERE record_id = ?1 ORDER BY step_no",
                     err) ||
        !rec_prepare(r->db, &parts.events,
                     "SELECT at_utc_ms, kind, address, value FROM pass_events "
                     "WHERE record_id = ?1 ORDER BY event_no",
                     err))
        return false;
    rec_bind_int(&s, 1, q.since_utc_ms);
    rec_bind_int(&s, 2, q.until_utc_ms);
    // Bound as a number: 1 makes the training condition true for every row, 0 leaves only rows
    // with training = 0.
    rec_bind_int(&s, 3, q.training);
    rec_bind_mac(&s, 4, q.address);
    int rc;
    // While this statement is between its first row and its end, the connection keeps one read
    // transaction, so the inner reads see the same commit as the pass itself. A slow fn holds that
    // snapshot open.
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        RecPass p;
        p.record_id = rec_col_text(&s, 0);
        p.station_id = rec_col_text(&s, 1);
        p.run_id = rec_col_int(&s, 2);
        p.seq = rec_col_int(&s, 3);
        p.phase = rec_col_opt16(&s, 4).value_or(0);
        p.training = rec_col_int(&s, 5) != 0;
        p.after_tab = rec_col_int(&s, 6) != 0;
        // An outcome name not in rec_outcomes is reported as Interrupted, so the pass is still
        // delivered.
        p.outcome =
            rec_enum_named(rec_col_text(&s, 7), rec_outcomes, rec_outcome_name).value_or(RecOutcome::Interrupted);
        p.started_utc_ms = rec_col_int(&s, 8);
        p.ended_utc_ms = rec_col_opt(&s, 9);
        p.duration_ms = rec_col_opt(&s, 10);
        p.carried = rec_col_mac(&s, 11).value_or(RecMac{});
        p.new_address = rec_col_mac(&s, 12).value_or(RecMac{});
        p.tested = rec_col_mac(&s, 13);
        p.label = rec_col_mac(&s, 14);
        // The order must match columns 15 to 19, since the loop pairs them by position.
        std::string *bytes[] = {&p.model, &p.hw_version, &p.rom_version, &p.fw_version, &p.server_name};
        for (int i = 0; i < 5; i++) *bytes[i] = rec_col_bytes(&s, 15 + i);
        p.ident_replies = rec_col_opt16(&s, 20);
        p.model_check = rec_col_check(&s, 21);
        p.name_check = rec_col_check(&s, 22);
        p.label_check = rec_col_check(&s, 23);
        p.fw_file = rec_col_bytes(&s, 24);
        p.fw_size = rec_col_opt(&s, 25);
        p.fw_sha256 = rec_col_sha(&s, 26);
        p.banner = rec_col_opt16(&s, 27);
        p.final_reset = rec_col_int(&s, 28) != 0;
        p.board_id = rec_col_opt(&s, 29);
        p.board_ambiguous = rec_col_int(&s, 30) != 0;
        p.first_banner = rec_col_opt16(&s, 31);
        p.run_mono_ms = rec_col_opt(&s, 33);
        p.clock_step_ms = rec_col_opt(&s, 34);
        // Assigned only when the column has a value; for schema 1 it is NULL and the field stays
        // as RecPass starts it.
        if (auto st = rec_col_opt(&s, 35)) p.clock_stepped = *st != 0;
        // Has to come before the rework count, whose fallback goes through p.events.
        if (!rec_read_parts(r, &parts, &p, err)) return false;
        if (auto rw = rec_col_opt16(&s, 32)) {
            p.rework = *rw;
        } else {
            // Schema 1 kept every F1 repeat as an event, and the banner only as it ended.
            for (const RecEvent &e : p.events) p.rework += e.kind == RecEventKind::FactoryRepeat;
            // Without a repeat there was one banner, so the final one is also the first. With two
            // FactoryRepeat events rework is 2, and first_banner stays as its column gave it.
            if (p.rework == 0) p.first_banner = p.banner;
        }
        // Stopping early is a success. It returns here because rc is still SQLITE_ROW and would
        // fail the check after the loop.
        if (!fn(p, ctx)) return true;
    }
    if (rc != SQLITE_DONE) return rec_fail_db(r->db, err, "passes");
    return true;
}

// Bytes from the hexadecimal text the store keeps them as, at most `cap`; a text that is
// not hexadecimal digits in pairs gives none.
static std::vector<uint8_t> rec_hex_text_bytes(const std::string &t, size_t cap) {
    std::vector<uint8_t> out;
    auto val = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    // Text that is too long gives nothing at all rather than its first cap bytes.
    if (t.size() % 2 != 0 || t.size() / 2 > cap) return out;
    for (size_t i = 0; i < t.size(); i += 2) {
        int hi = val(t[i]), lo = val(t[i + 1]);
        // Drops the bytes gathered so far: "12zz" gives an empty vector, not 0x12.
        if (hi < 0 || lo < 0) return {};
        // "1f" gives 1 * 16 + 15 = 31.
        out.push_back((uint8_t)(hi * 16 + lo));
    }
    return out;
}

// Appends to *runs without clearing it; on a read error the runs read so far remain there.
bool rec_read_runs(RecReader *r, std::vector<RecRun> *runs, RecError *err) {
    RecStmt s;
    std::string sql = std::string(
                          "SELECT run_id, station_id, started_utc_ms, ended_utc_ms, exit_status, "
                          "version, host, pid, node, argv, phase, barcode, fdelay, swdelay, "
                          "utp_delay, factory_wait, check_srvname, download, check_model, "
                          "check_range, model_chosen, net, frame, clock_rate, training, guard, "
                          "tester_node, tester_model, tester_fw, mac_head, mac_low, mac_high, ") +
                      (r->version >= 2 ? "line" : "NULL") + " FROM runs ORDER BY run_id";
    if (!rec_prepare(r->db, &s, sql.c_str(), err)) return false;
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        RecRun u;
        u.run_id = rec_col_int(&s, 0);
        u.station_id = rec_col_text(&s, 1);
        u.started_utc_ms = rec_col_int(&s, 2);
        u.ended_utc_ms = rec_col_opt(&s, 3);
        u.exit_status = rec_col_opt(&s, 4);
        u.version = rec_col_text(&s, 5);
        u.host = rec_col_text(&s, 6);
        u.pid = rec_col_int(&s, 7);
        u.node = rec_col_mac(&s, 8).value_or(RecMac{});
        // With exceptions turned off, malformed JSON gives a discarded value that is not an array,
        // so argv stays empty and the run is still read. Elements that are not strings are passed
        // over.
        nlohmann::json args = nlohmann::json::parse(rec_col_text(&s, 9), nullptr, false);
        if (args.is_array())
            for (const auto &a : args)
                if (a.is_string()) u.argv.push_back(a.get<std::string>());
        // Paired by position with columns 10 to 19; NULL or a number beyond 16 bits becomes 0.
        int16_t *nums[] = {&u.phase,        &u.barcode,       &u.fdelay,   &u.swdelay,     &u.utp_delay,
                           &u.factory_wait, &u.check_srvname, &u.download, &u.check_model, &u.check_range};
        for (int i = 0; i < 10; i++) *nums[i] = rec_col_opt16(&s, 10 + i).value_or(0);
        u.model_chosen = rec_col_bytes(&s, 20);
        u.net = rec_col_text(&s, 21);
        u.frame = rec_col_text(&s, 22);
        u.clock_rate = sqlite3_column_double(s.st, 23);
        u.training = rec_col_int(&s, 24) != 0;
        u.guard = rec_col_int(&s, 25) != 0;
        u.tester_node = rec_col_mac(&s, 26);
        u.tester_model = rec_col_bytes(&s, 27);
        u.tester_fw = rec_col_bytes(&s, 28);
        // The head may have any length up to 6 bytes, but low and high are copied only when
        // exactly 3 bytes long, otherwise their fields keep their initial values.
        u.mac_head = rec_hex_text_bytes(rec_col_text(&s, 29), 6);
        std::vector<uint8_t> low = rec_hex_text_bytes(rec_col_text(&s, 30), 3);
        std::vector<uint8_t> high = rec_hex_text_bytes(rec_col_text(&s, 31), 3);
        if (low.size() == 3) std::copy(low.begin(), low.end(), u.mac_low.begin());
        if (high.size() == 3) std::copy(high.begin(), high.end(), u.mac_high.begin());
        u.line = rec_col_text(&s, 32);
        runs->push_back(u);
    }
    if (rc != SQLITE_DONE) return rec_fail_db(r->db, err, "runs");
    return true;
}

// Appends entries by time written, with record_id settling ties. Rows still in state 'reserved'
// are left out by the query, whatever training says.
bool rec_read_ledger(RecReader *r, bool training, std::vector<RecLedgerEntry> *entries, RecError *err) {
    RecStmt s;
    if (!rec_prepare(r->db, &s,
                     "SELECT address, previous_address, label, written_utc_ms, result, "
                     "record_id, station_id, training FROM ledger WHERE (?1 OR training = 0) "
                     "AND state <> 'reserved' ORDER BY written_utc_ms, record_id",
                     err))
        return false;
    rec_bind_int(&s, 1, training);
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        auto address = rec_col_mac(&s, 0);
        // An entry without a readable address is skipped, and the read goes on.
        if (!address) continue;
        RecLedgerEntry e;
        e.address = *address;
        // All 0xFF takes the place of a previous address that is missing or unreadable.
        e.previous = rec_col_mac(&s, 1).value_or(RecMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        e.label = rec_col_mac(&s, 2);
        e.written_utc_ms = rec_col_int(&s, 3);
        e.result = rec_col_opt16(&s, 4);
        e.record_id = rec_col_text(&s, 5);
        e.station_id = rec_col_text(&s, 6);
        e.training = rec_col_int(&s, 7) != 0;
        entries->push_back(e);
    }
    // Entries appended before the error stay in *entries, so the caller must look at the result
    // before using them.
    if (rc != SQLITE_DONE) return rec_fail_db(r->db, err, "ledger");
    return true;
}
