// Every record, one line each: RFC 4180 CSV (every cell quoted) and JSON lines (table rows,
// steps and events nested). The columns are listed once, here, and documented in the
// README; their order is part of the format. A store's export is streamed: one query over
// the passes and one over each of their parts, all in the station's order and merged a
// pass at a time, so memory stays flat whatever the history, and nothing is cut: a device
// value too large to hold is read from the file piece by piece as it is written.
#include <csv.h>

#include <array>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cp437/cp437.h"
#include "records/reader_sql.h"
#include "report/report.h"

namespace {

constexpr const char *rep_columns[] = {
    "record_id",  "station_id",   "run_id",          "seq",         "training",        "phase",       "after_tab",
    "outcome",    "started_utc",  "ended_utc",       "duration_ms", "address_carried", "address_new", "address_written",
    "write_flag", "write_result", "address_tested",  "label",       "model",           "hw_version",  "rom_version",
    "fw_version", "server_name",  "ident_replies",   "model_check", "name_check",      "label_check", "fw_file",
    "fw_size",    "fw_sha256",    "transfer_result", "transfer_ms", "banner",          "final_reset", "decision"};
constexpr size_t REP_NCOL = std::size(rep_columns);

// A device value longer than this stays in the store until it is written, and is read
// from the file in pieces of this size.
constexpr size_t REP_PIECE = 64 * 1024;
// Steps and events a pass holds while its line is written (the station writes a handful);
// beyond this a damaged store's pass is cut, and standard error says so.
constexpr size_t REP_MAX_PARTS = 100'000;

// Null, a number, a flag, text as it is, or a device string (bytes shown through code
// page 437); Stored is a device string left in the store (column `column` of the pass).
enum class RepKind : uint8_t { Null, Int, Bool, Text, Device, Stored };
struct RepVal {
    RepKind kind = RepKind::Null;
    int64_t i = 0;
    std::string s;
    const char *column = nullptr;
};

void rep_null(RepVal &v) { v.kind = RepKind::Null; }
void rep_int(RepVal &v, int64_t x) {
    v.kind = RepKind::Int;
    v.i = x;
}
void rep_opt(RepVal &v, const std::optional<int64_t> &x) { x ? rep_int(v, *x) : rep_null(v); }
void rep_opt(RepVal &v, const std::optional<int16_t> &x) { x ? rep_int(v, *x) : rep_null(v); }
void rep_bool(RepVal &v, bool x) {
    v.kind = RepKind::Bool;
    v.i = x;
}
void rep_text(RepVal &v, std::string_view t) {
    v.kind = RepKind::Text;
    v.s.assign(t);
}
void rep_device(RepVal &v, const std::string &bytes) {
    v.kind = RepKind::Device;
    v.s.assign(bytes);
}
void rep_mac_val(RepVal &v, const RecMac &m) {
    char hex[13];
    rec_mac_hex(m, hex);
    rep_text(v, std::string_view(hex, 12));
}
void rep_opt_mac(RepVal &v, const std::optional<RecMac> &m) { m ? rep_mac_val(v, *m) : rep_null(v); }

const char *rep_check_name(RecCheck c) { return c == RecCheck::Right ? "right" : c == RecCheck::Wrong ? "wrong" : ""; }

const char *rep_state_name(int16_t state) {
    return state == 0 ? "OK" : state == 1 ? "Testing" : state == 2 ? "Failure" : "";
}

void rep_sha_val(RepVal &v, const std::optional<RecSha256> &d) {
    rep_text(v, "");
    if (!d) return;
    static const char hex[] = "0123456789abcdef";
    for (uint8_t b : *d) {
        v.s.push_back(hex[b >> 4]);
        v.s.push_back(hex[b & 15]);
    }
}

// One record as its columns in order; numbers stay numbers, absent values are null.
void rep_values(const RecPass &p, RepVal *v) {
    const RecStep *w = rep_write_of(p);
    const RecStep *fw = rep_step_of(p, RecStepKind::Firmware);
    rep_text(v[0], p.record_id);
    rep_text(v[1], p.station_id);
    rep_int(v[2], p.run_id);
    rep_int(v[3], p.seq);
    rep_bool(v[4], p.training);
    rep_int(v[5], p.phase);
    rep_bool(v[6], p.after_tab);
    rep_text(v[7], rec_outcome_name(p.outcome));
    rep_text(v[8], rep_utc_iso(p.started_utc_ms));
    p.ended_utc_ms ? rep_text(v[9], rep_utc_iso(*p.ended_utc_ms)) : rep_null(v[9]);
    rep_opt(v[10], p.duration_ms);
    rep_mac_val(v[11], p.carried);
    rep_mac_val(v[12], p.new_address);
    w ? rep_mac_val(v[13], w->address) : rep_null(v[13]);
    w ? rep_int(v[14], w->flag) : rep_null(v[14]);
    w ? rep_opt(v[15], w->result) : rep_null(v[15]);
    rep_opt_mac(v[16], p.tested);
    rep_opt_mac(v[17], p.label);
    const std::string *dev[] = {&p.model, &p.hw_version, &p.rom_version, &p.fw_version, &p.server_name};
    for (int i = 0; i < 5; i++) rep_device(v[18 + i], *dev[i]);
    rep_opt(v[23], p.ident_replies);
    rep_text(v[24], rep_check_name(p.model_check));
    rep_text(v[25], rep_check_name(p.name_check));
    rep_text(v[26], rep_check_name(p.label_check));
    rep_device(v[27], p.fw_file);
    rep_opt(v[28], p.fw_size);
    rep_sha_val(v[29], p.fw_sha256);
    fw ? rep_opt(v[30], fw->result) : rep_null(v[30]);
    fw ? rep_opt(v[31], fw->duration_ms) : rep_null(v[31]);
    p.banner ? rep_text(v[32], *p.banner == 0 ? "OK" : "FAILURE") : rep_null(v[32]);
    rep_bool(v[33], p.final_reset);
    rep_text(v[34], "");
    for (const RecEvent &e : p.events)
        if (e.kind == RecEventKind::Next || e.kind == RecEventKind::Label || e.kind == RecEventKind::Tab ||
            e.kind == RecEventKind::Esc)
            rep_text(v[34], rec_event_name(e.kind));
}

// Each byte's glyph as UTF-8 (a constant table, built once).
struct RepGlyph {
    char b[3];
    uint8_t n;
};
const RepGlyph *rep_glyphs() {
    static const auto table = [] {
        std::array<RepGlyph, 256> t{};
        for (int i = 0; i < 256; i++) t[i].n = (uint8_t)cp437_utf8(cp437_unicode[i], t[i].b);
        return t;
    }();
    return table.data();
}

// A text cell that a spreadsheet would take for a formula gets a leading apostrophe.
bool rep_formula_start(char c) { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; }

// Where the lines go: a buffer written out as it fills.
struct RepOut {
    FILE *f = nullptr;
    bool csv = true;
    std::string buf;
    RecSql *q = nullptr;  // the store of Stored values
    int64_t rowid = 0;    // the pass being written
    std::string err;      // a read error; the export then fails
};

void rep_drain(RepOut &o) {
    if (o.buf.size() < REP_PIECE) return;
    fwrite(o.buf.data(), 1, o.buf.size(), o.f);
    o.buf.clear();
}

void rep_int_text(std::string &b, int64_t x) {
    char t[24];
    b.append(t, std::to_chars(t, t + sizeof t, x).ptr);
}

// Text inside a quoted cell or a JSON string, escaped for it.
void rep_escaped(RepOut &o, std::string_view t) {
    if (o.csv) {
        for (char c : t) {
            if (c == '"') o.buf.push_back('"');
            o.buf.push_back(c);
        }
        return;
    }
    bool plain = true;
    for (char c : t) plain = plain && (unsigned char)c >= 0x20 && (unsigned char)c < 0x80 && c != '"' && c != '\\';
    if (plain) {
        o.buf.append(t);
        return;
    }
    // Control characters and bytes that are not UTF-8 as nlohmann's writer gives them.
    std::string j = nlohmann::json(std::string(t)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    o.buf.append(j, 1, j.size() - 2);
}

// Device bytes through code page 437, escaped for the cell or string they are in.
void rep_glyphs_of(RepOut &o, std::string_view bytes) {
    const RepGlyph *g = rep_glyphs();
    for (unsigned char b : bytes) {
        if (b == '"') o.buf.append(o.csv ? "\"\"" : "\\\"");
        else if (b == '\\' && !o.csv) o.buf.append("\\\\");
        else o.buf.append(g[b].b, g[b].n);
    }
    rep_drain(o);
}

struct RepPieces {
    RepOut *o;
    bool first;
};

bool rep_piece(std::string_view bytes, void *ctx) {
    auto *p = static_cast<RepPieces *>(ctx);
    if (p->first && p->o->csv && !bytes.empty() && rep_formula_start(rep_glyphs()[(unsigned char)bytes[0]].b[0]))
        p->o->buf.push_back('\'');
    p->first = false;
    rep_glyphs_of(*p->o, bytes);
    return true;
}

void rep_value(RepOut &o, const RepVal &v) {
    std::string &b = o.buf;
    switch (v.kind) {
    case RepKind::Null:
        if (o.csv) b.append("\"\"");
        else b.append("null");
        return;
    case RepKind::Int:
    case RepKind::Bool:
        if (o.csv) b.push_back('"');
        if (v.kind == RepKind::Int) rep_int_text(b, v.i);
        else b.append(o.csv ? (v.i ? "1" : "0") : (v.i ? "true" : "false"));
        if (o.csv) b.push_back('"');
        return;
    case RepKind::Text:
        b.push_back('"');
        if (o.csv && !v.s.empty() && rep_formula_start(v.s[0])) b.push_back('\'');
        rep_escaped(o, v.s);
        b.push_back('"');
        return;
    case RepKind::Device:
        b.push_back('"');
        if (o.csv && !v.s.empty() && rep_formula_start(rep_glyphs()[(unsigned char)v.s[0]].b[0])) b.push_back('\'');
        rep_glyphs_of(o, v.s);
        b.push_back('"');
        return;
    case RepKind::Stored: {
        b.push_back('"');
        RepPieces p{&o, true};
        RecError e;
        if (!rec_sql_pieces(o.q, "passes", v.column, o.rowid, REP_PIECE, rep_piece, &p, &e) && o.err.empty())
            o.err = e.text;
        b.push_back('"');
        return;
    }
    }
}

void rep_key(RepOut &o, const char *name, bool first = false) {
    if (!first) o.buf.push_back(',');
    o.buf.push_back('"');
    o.buf.append(name);
    o.buf.append("\":");
}

// The columns of a record; the rows follow one by one, then the tail.
void rep_put_head(RepOut &o, const RepVal *v) {
    if (!o.csv) o.buf.push_back('{');
    for (size_t i = 0; i < REP_NCOL; i++) {
        if (o.csv) {
            if (i) o.buf.push_back(',');
        } else {
            rep_key(o, rep_columns[i], i == 0);
        }
        rep_value(o, v[i]);
    }
    o.buf.append(o.csv ? ",\"" : ",\"rows\":[");
}

void rep_put_row(RepOut &o, const RecRow &r, size_t n) {
    const RepGlyph *g = rep_glyphs();
    std::string &b = o.buf;
    if (o.csv) {
        if (n) b.append("; ");
        else if (!r.label.empty() && rep_formula_start(g[(unsigned char)r.label[0]].b[0])) b.push_back('\'');
        rep_glyphs_of(o, r.label);
        b.push_back(' ');
        rep_int_text(b, r.send);
        b.push_back('/');
        rep_int_text(b, r.receive);
        b.push_back('/');
        rep_int_text(b, r.error);
        b.push_back(' ');
        b.append(rep_state_name(r.state));
        return;
    }
    if (n) b.push_back(',');
    b.append("{\"label\":\"");
    rep_glyphs_of(o, r.label);
    b.append("\",\"send\":");
    rep_int_text(b, r.send);
    b.append(",\"receive\":");
    rep_int_text(b, r.receive);
    b.append(",\"error\":");
    rep_int_text(b, r.error);
    b.append(",\"state\":\"");
    b.append(rep_state_name(r.state));
    b.append("\"}");
}

void rep_put_tail(RepOut &o, const std::vector<RecStep> &steps, const std::vector<RecEvent> &events) {
    if (o.csv) {
        o.buf.append("\"\r\n");
        rep_drain(o);
        return;
    }
    RepVal v;
    o.buf.append("],\"steps\":[");
    for (size_t i = 0; i < steps.size(); i++) {
        const RecStep &st = steps[i];
        o.buf.append(i ? ",{" : "{");
        rep_key(o, "kind", true), rep_text(v, rec_step_kind_name(st.kind)), rep_value(o, v);
        rep_key(o, "state"), rep_text(v, rec_step_state_name(st.state)), rep_value(o, v);
        rep_key(o, "address"), rep_mac_val(v, st.address), rep_value(o, v);
        rep_key(o, "flag"), rep_int(v, st.flag), rep_value(o, v);
        rep_key(o, "result"), rep_opt(v, st.result), rep_value(o, v);
        rep_key(o, "started_utc"), rep_text(v, rep_utc_iso(st.started_utc_ms)), rep_value(o, v);
        rep_key(o, "duration_ms"), rep_opt(v, st.duration_ms), rep_value(o, v);
        o.buf.push_back('}');
    }
    o.buf.append("],\"events\":[");
    for (size_t i = 0; i < events.size(); i++) {
        const RecEvent &e = events[i];
        o.buf.append(i ? ",{" : "{");
        rep_key(o, "kind", true), rep_text(v, rec_event_name(e.kind)), rep_value(o, v);
        rep_key(o, "at_utc"), rep_text(v, rep_utc_iso(e.at_utc_ms)), rep_value(o, v);
        rep_key(o, "address"), rep_opt_mac(v, e.address), rep_value(o, v);
        rep_key(o, "value"), rep_int(v, e.value), rep_value(o, v);
        o.buf.push_back('}');
    }
    o.buf.append("]}\n");
    rep_drain(o);
}

void rep_put_header(RepOut &o) {
    if (!o.csv) return;
    std::vector<std::string> names(std::begin(rep_columns), std::end(rep_columns));
    names.push_back("rows");
    o.buf += rep_csv_line(names) + "\r\n";
}

bool rep_finish(RepOut &o, std::string *err) {
    fwrite(o.buf.data(), 1, o.buf.size(), o.f);
    o.buf.clear();
    if (!o.err.empty()) {
        *err = o.err;
        return false;
    }
    if (fflush(o.f) == 0 && !ferror(o.f)) return true;
    *err = "cannot write the export";
    return false;
}

// ---- a store, streamed ---------------------------------------------------------------------

// The columns of a pass, as the pass reader takes them; a device value longer than
// REP_PIECE comes as NULL with its flag set.
#define REP_BIG(c)                                                                 \
    "CASE WHEN typeof(" c ") = 'blob' AND length(" c ") > 65536 THEN NULL ELSE " c \
    " END, "                                                                       \
    "typeof(" c ") = 'blob' AND length(" c ") > 65536"
const char rep_pass_columns[] =
    "p.rowid, p.record_id, p.station_id, p.run_id, p.seq, p.phase, p.training, p.after_tab, p.outcome, "
    "p.started_utc_ms, p.ended_utc_ms, p.duration_ms, p.address_carried, p.address_new, p.address_tested, "
    "p.label, " REP_BIG("p.model") ", " REP_BIG("p.hw_version") ", " REP_BIG("p.rom_version") ", " REP_BIG(
        "p.fw_version") ", " REP_BIG("p.server_name") ", p.ident_replies, p.model_check, p.name_check, "
                        "p.label_check, " REP_BIG("p.fw_file") ", p.fw_size, p.fw_sha256, p.banner, p.final_reset";
static_assert(REP_PIECE == 65536, "REP_BIG's bound");
constexpr const char *rep_device_columns[] = {"model", "hw_version", "rom_version", "fw_version", "server_name"};

std::optional<int16_t> rep_opt16(RecSqlStmt *s, int c) {
    auto v = rec_sql_opt(s, c);
    if (!v || *v < INT16_MIN || *v > INT16_MAX) return std::nullopt;
    return (int16_t)*v;
}

std::optional<RecMac> rep_mac_of(RecSqlStmt *s, int c) {
    std::string_view t = rec_sql_bytes(s, c);
    char z[13];
    RecMac m;
    if (t.size() != 12) return std::nullopt;
    memcpy(z, t.data(), 12);
    z[12] = 0;
    if (!rec_mac_parse(z, &m)) return std::nullopt;
    return m;
}

RecCheck rep_check_of(RecSqlStmt *s, int c) {
    auto v = rec_sql_opt(s, c);
    return !v ? RecCheck::NotMade : *v == 0 ? RecCheck::Right : RecCheck::Wrong;
}

std::optional<RecSha256> rep_sha_of(RecSqlStmt *s, int c) {
    std::string_view t = rec_sql_bytes(s, c);
    if (t.size() != 64) return std::nullopt;
    RecSha256 d;
    auto val = [](char x) { return isxdigit((unsigned char)x) ? (x <= '9' ? x - '0' : (x | 0x20) - 'a' + 10) : -1; };
    for (size_t k = 0; k < 32; k++) {
        int hi = val(t[2 * k]), lo = val(t[2 * k + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        d[k] = (uint8_t)(hi * 16 + lo);
    }
    return d;
}

template <typename E, size_t N>
std::optional<E> rep_named(std::string_view name, const E (&all)[N], const char *(*name_of)(E)) {
    for (E e : all)
        if (name == name_of(e)) return e;
    return std::nullopt;
}

constexpr RecOutcome rep_outcomes[] = {RecOutcome::Open,           RecOutcome::Passed,  RecOutcome::Failed,
                                       RecOutcome::DownloadFailed, RecOutcome::Aborted, RecOutcome::Interrupted};
constexpr RecStepKind rep_step_kinds[] = {RecStepKind::MacWrite, RecStepKind::Firmware, RecStepKind::FactoryReset};
constexpr RecStepState rep_step_states[] = {RecStepState::Open, RecStepState::Done, RecStepState::Interrupted,
                                            RecStepState::Reserved};
constexpr RecEventKind rep_event_kinds[] = {
    RecEventKind::Next, RecEventKind::Label,          RecEventKind::Tab,          RecEventKind::FactoryRepeat,
    RecEventKind::Esc,  RecEventKind::AnotherAddress, RecEventKind::GuardRefused, RecEventKind::FreshPings};

// The pass of row s, without its parts; *big tells which device values stayed in the store.
void rep_pass_of(RecSqlStmt *s, RecPass &p, bool *big) {
    p.record_id.assign(rec_sql_bytes(s, 1));
    p.station_id.assign(rec_sql_bytes(s, 2));
    p.run_id = rec_sql_int(s, 3);
    p.seq = rec_sql_int(s, 4);
    p.phase = rep_opt16(s, 5).value_or(0);
    p.training = rec_sql_int(s, 6) != 0;
    p.after_tab = rec_sql_int(s, 7) != 0;
    p.outcome = rep_named(rec_sql_bytes(s, 8), rep_outcomes, rec_outcome_name).value_or(RecOutcome::Interrupted);
    p.started_utc_ms = rec_sql_int(s, 9);
    p.ended_utc_ms = rec_sql_opt(s, 10);
    p.duration_ms = rec_sql_opt(s, 11);
    p.carried = rep_mac_of(s, 12).value_or(RecMac{});
    p.new_address = rep_mac_of(s, 13).value_or(RecMac{});
    p.tested = rep_mac_of(s, 14);
    p.label = rep_mac_of(s, 15);
    std::string *dev[] = {&p.model, &p.hw_version, &p.rom_version, &p.fw_version, &p.server_name};
    for (int i = 0; i < 5; i++) {
        dev[i]->assign(rec_sql_bytes(s, 16 + 2 * i));
        big[i] = rec_sql_int(s, 17 + 2 * i) != 0;
    }
    p.ident_replies = rep_opt16(s, 26);
    p.model_check = rep_check_of(s, 27);
    p.name_check = rep_check_of(s, 28);
    p.label_check = rep_check_of(s, 29);
    p.fw_file.assign(rec_sql_bytes(s, 30));
    big[5] = rec_sql_int(s, 31) != 0;
    p.fw_size = rec_sql_opt(s, 32);
    p.fw_sha256 = rep_sha_of(s, 33);
    p.banner = rep_opt16(s, 34);
    p.final_reset = rec_sql_int(s, 35) != 0;
}

// A statement over the parts of the passes, in the passes' order, with the row it stands at.
struct RepPart {
    RecSqlStmt *s = nullptr;
    int at = 0;  // 1 a row, 0 the end, -1 an error
    size_t dropped = 0;
};

bool rep_part_next(RepPart &r, RecError *e) { return (r.at = rec_sql_next(r.s, e)) >= 0; }

// Whether the part's row belongs to the pass at rowid.
bool rep_part_of(const RepPart &r, int64_t rowid) { return r.at == 1 && rec_sql_int(r.s, 0) == rowid; }

struct RepStream {
    RecSql *q = nullptr;
    RecSqlStmt *pass = nullptr;
    RepPart rows, steps, events;
};

void rep_stream_close(RepStream &st) {
    for (RecSqlStmt *s : {st.pass, st.rows.s, st.steps.s, st.events.s}) rec_sql_finalize(s);
    if (st.q) {
        RecError e;
        (void)rec_sql_each(st.q, "COMMIT", {}, nullptr, nullptr, &e);
    }
    rec_sql_close(st.q);
}

// Whether the file holds the passes in the station's order (rowids rising with run and
// seq, as when one station writes it): then every statement reads the table front to back,
// not through the index of that order and back into the table for each pass, which is
// most of a stream's cost. The index alone tells, in a fraction of the time.
bool rep_rowid_rises(RecSqlStmt *row, void *ctx) {
    auto *last = static_cast<int64_t *>(ctx);
    int64_t r = rec_sql_int(row, 0);
    if (r < *last) {
        *last = INT64_MAX;
        return false;
    }
    *last = r;
    return true;
}

bool rep_rowids_in_order(RecSql *q, bool *yes, RecError *e) {
    int64_t last = INT64_MIN;
    if (!rec_sql_each(q, "SELECT rowid FROM passes ORDER BY run_id, seq, rowid", {}, rep_rowid_rises, &last, e))
        return false;
    *yes = last != INT64_MAX;
    return true;
}

bool rep_stream_open(RepStream &st, const std::string &path, const RecQuery &q, bool csv, RecError *e) {
    int version = 0;
    if (!(st.q = rec_sql_open(path.c_str(), &version, e))) return false;
    // The window in the text (a bound parameter would hide from the planner that a whole
    // history is best read in the station's order through its index).
    std::string where = " WHERE 1";
    if (q.since_utc_ms != INT64_MIN) where += " AND p.started_utc_ms >= " + std::to_string(q.since_utc_ms);
    if (q.until_utc_ms != INT64_MAX) where += " AND p.started_utc_ms < " + std::to_string(q.until_utc_ms);
    if (!q.training) where += " AND p.training = 0";
    bool in_order = false;
    if (!rep_rowids_in_order(st.q, &in_order, e)) return false;
    const std::string order = in_order ? " ORDER BY p.rowid" : " ORDER BY p.run_id, p.seq, p.rowid";
    auto part = [&](const char *cols, const char *table, const char *filter, const char *no) {
        return std::string("SELECT p.rowid, ") + cols + " FROM passes p JOIN " + table +
               " c ON c.record_id = p.record_id" + where + filter + order + ", c." + no;
    };
    // CSV needs of the steps only the MAC write and the transfer, of the events the decision.
    std::string sql[] = {std::string("SELECT ") + rep_pass_columns + " FROM passes p" + where + order,
                         part("c.label, c.sent, c.received, c.errors, c.state", "pass_rows", "", "row_no"),
                         part("c.kind, c.state, c.address, c.flag, c.result, c.started_utc_ms, c.duration_ms", "steps",
                              csv ? " AND c.kind IN ('mac_write', 'firmware')" : "", "step_no"),
                         part("c.kind, c.at_utc_ms, c.address, c.value", "pass_events",
                              csv ? " AND c.kind IN ('next', 'label', 'tab', 'esc')" : "", "event_no")};
    // One read transaction: every statement sees the same store.
    if (!rec_sql_each(st.q, "BEGIN", {}, nullptr, nullptr, e)) return false;
    RecSqlStmt **to[] = {&st.pass, &st.rows.s, &st.steps.s, &st.events.s};
    for (int i = 0; i < 4; i++) {
        if (!(*to[i] = rec_sql_prepare(st.q, sql[i].c_str(), e))) return false;
        rec_sql_start(*to[i], {});
    }
    return rep_part_next(st.rows, e) && rep_part_next(st.steps, e) && rep_part_next(st.events, e);
}

uint32_t rep_count(RecSqlStmt *s, int c) {
    int64_t v = rec_sql_int(s, c);
    return v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

// The steps and events of the pass at rowid, as the pass reader gives them.
bool rep_parts_of(RepStream &st, RecPass &p, int64_t rowid, RecError *e) {
    p.steps.clear();
    p.events.clear();
    st.steps.dropped = st.events.dropped = 0;
    for (; rep_part_of(st.steps, rowid); rep_part_next(st.steps, e)) {
        RecSqlStmt *s = st.steps.s;
        auto kind = rep_named(rec_sql_bytes(s, 1), rep_step_kinds, rec_step_kind_name);
        auto state = rep_named(rec_sql_bytes(s, 2), rep_step_states, rec_step_state_name);
        if (!kind || !state) continue;  // not a step this program knows
        if (p.steps.size() == REP_MAX_PARTS) {
            st.steps.dropped++;
            continue;
        }
        RecStep x;
        x.kind = *kind;
        x.state = *state;
        x.address = rep_mac_of(s, 3).value_or(RecMac{});
        x.flag = rep_opt16(s, 4).value_or(0);
        x.result = rep_opt16(s, 5);
        x.started_utc_ms = rec_sql_int(s, 6);
        x.duration_ms = rec_sql_opt(s, 7);
        p.steps.push_back(x);
    }
    for (; rep_part_of(st.events, rowid); rep_part_next(st.events, e)) {
        RecSqlStmt *s = st.events.s;
        auto kind = rep_named(rec_sql_bytes(s, 1), rep_event_kinds, rec_event_name);
        if (!kind) continue;
        if (p.events.size() == REP_MAX_PARTS) {
            st.events.dropped++;
            continue;
        }
        RecEvent x;
        x.kind = *kind;
        x.at_utc_ms = rec_sql_int(s, 2);
        x.address = rep_mac_of(s, 3);
        x.value = rep_opt16(s, 4).value_or(0);
        p.events.push_back(x);
    }
    for (const RepPart *r : {&st.steps, &st.events})
        if (r->dropped)
            fprintf(stderr, "qcreport: record %s: %zu of its %s left out of the export (it has more than %zu)\n",
                    p.record_id.c_str(), r->dropped, r == &st.steps ? "steps" : "events", REP_MAX_PARTS);
    return st.steps.at >= 0 && st.events.at >= 0;
}

bool rep_export_store(const std::string &path, const RecQuery &q, FILE *f, bool csv, std::string *err) {
    RepStream st;
    RecError e;
    RepOut o;
    o.f = f;
    o.csv = csv;
    bool ok = rep_stream_open(st, path, q, csv, &e);
    o.q = st.q;
    RecPass p;
    RecRow row;
    RepVal v[REP_NCOL];
    bool big[6] = {};
    if (ok) rep_put_header(o);
    int at = 0;
    while (ok && (at = rec_sql_next(st.pass, &e)) == 1) {
        o.rowid = rec_sql_int(st.pass, 0);
        rep_pass_of(st.pass, p, big);
        if (!(ok = rep_parts_of(st, p, o.rowid, &e))) break;
        rep_values(p, v);
        for (int i = 0; i < 6; i++)
            if (big[i]) {
                RepVal &x = v[i < 5 ? 18 + i : 27];
                x.kind = RepKind::Stored;
                x.column = i < 5 ? rep_device_columns[i] : "fw_file";
            }
        rep_put_head(o, v);
        size_t n = 0;
        for (; rep_part_of(st.rows, o.rowid); rep_part_next(st.rows, &e)) {
            RecSqlStmt *s = st.rows.s;
            row.label.assign(rec_sql_bytes(s, 1));
            row.send = rep_count(s, 2);
            row.receive = rep_count(s, 3);
            row.error = rep_count(s, 4);
            row.state = rep_opt16(s, 5).value_or(-1);
            rep_put_row(o, row, n++);
        }
        ok = st.rows.at >= 0;
        rep_put_tail(o, p.steps, p.events);
        if (ferror(f)) break;
    }
    ok = ok && at >= 0;
    if (!ok) o.err = e.text;
    bool done = rep_finish(o, err);
    rep_stream_close(st);
    return done;
}

}  // namespace

std::string rep_csv_line(const std::vector<std::string> &cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); i++) {
        if (i) line.push_back(',');
        // Quoted, every quote doubled: never more than twice the cell and two.
        size_t at = line.size();
        line.resize(at + 2 * cells[i].size() + 2);
        line.resize(at + csv_write(line.data() + at, line.size() - at, cells[i].data(), cells[i].size()));
    }
    return line;
}

// One whole pass, read elsewhere, as its line.
static void rep_put_pass(RepOut &o, const RecPass &p) {
    RepVal v[REP_NCOL];
    rep_values(p, v);
    rep_put_head(o, v);
    for (size_t i = 0; i < p.rows.size(); i++) rep_put_row(o, p.rows[i], i);
    rep_put_tail(o, p.steps, p.events);
}

bool rep_export_passes(const std::vector<RecPass> &passes, FILE *f, bool csv, std::string *err) {
    RepOut o;
    o.f = f;
    o.csv = csv;
    rep_put_header(o);
    for (const RecPass &p : passes) {
        rep_put_pass(o, p);
        if (ferror(f)) break;
    }
    return rep_finish(o, err);
}

// The sink's lines go out a pass at a time, so nothing of the history is held.
static void rep_sink_write(const RepExportSink &s, void (*put)(RepOut &, const void *), const void *what) {
    RepOut o;
    o.f = s.f;
    o.csv = s.csv;
    put(o, what);
    fwrite(o.buf.data(), 1, o.buf.size(), o.f);
}

void rep_export_header(const RepExportSink &s) {
    rep_sink_write(
        s, [](RepOut &o, const void *) { rep_put_header(o); }, nullptr);
}

bool rep_export_record(const RecPass &p, void *sink) {
    const auto &s = *static_cast<const RepExportSink *>(sink);
    rep_sink_write(
        s, [](RepOut &o, const void *what) { rep_put_pass(o, *static_cast<const RecPass *>(what)); }, &p);
    return !ferror(s.f);
}

bool rep_export_flushed(FILE *f, std::string *err) {
    if (fflush(f) == 0 && !ferror(f)) return true;
    *err = "cannot write the export";
    return false;
}

bool rep_export_csv(const std::string &store, const RecQuery &q, FILE *f, std::string *err) {
    return rep_export_store(store, q, f, true, err);
}

bool rep_export_jsonl(const std::string &store, const RecQuery &q, FILE *f, std::string *err) {
    return rep_export_store(store, q, f, false, err);
}
