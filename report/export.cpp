// Every record, one line each: RFC 4180 CSV (quoting by libcsv) and JSON lines (nlohmann's
// writer, table rows, steps and events nested). The columns are listed once, here, and
// documented in the README; their order is part of the format.
#include <csv.h>

#include <nlohmann/json.hpp>

#include "report/report.h"

using Json = nlohmann::ordered_json;

// Turns each pass into one list of named values and writes that list as a CSV line or a JSON
// object. rep_export writes the header, then hands rep_export_record to rec_read_passes as the
// callback with a RepExportSink as its context, so passes are written one by one rather than
// collected. Both formats and the CSV header take their columns from rep_fields, which keeps names
// and values in step. Write errors stay recorded in the stream, and rep_export_flushed checks for
// them at the end.
struct RepField {
    const char *name;
    Json value;
};

// A text cell that a spreadsheet would take for a formula gets a leading apostrophe.
static std::string rep_inert(std::string s) {
    // Looks at the first character alone, since that is what makes a cell a formula: "=A1" becomes
    // "'=A1", while "A=1" stays as it is.
    if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r'))
        s.insert(s.begin(), '\'');
    return s;
}

std::string rep_csv_line(const std::vector<std::string> &cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); i++) {
        // The comma goes before each cell but the first, so an empty last cell still keeps its
        // place.
        if (i) line.push_back(',');
        // Quoted, every quote doubled: never more than twice the cell and two.
        size_t at = line.size();
        line.resize(at + 2 * cells[i].size() + 2);
        // csv_write returns the length it produced, and the line is cut back to it. The cell a"b
        // gets room for 8 bytes, fills 6 with its quotes, and the line shrinks by 2.
        line.resize(at + csv_write(line.data() + at, line.size() - at, cells[i].data(), cells[i].size()));
    }
    return line;
}

// A check that is neither right nor wrong gives an empty string, not null, in both formats.
static const char *rep_check_name(RecCheck c) {
    return c == RecCheck::Right ? "right" : c == RecCheck::Wrong ? "wrong" : "";
}

static std::string rep_sha_hex(const std::optional<RecSha256> &d) {
    std::string s;
    // A missing digest becomes an empty string, so fw_sha256 is "" in JSON where other absent
    // values are null.
    if (!d) return s;
    // Two hex digits and the terminating zero; %02x keeps the leading zero, so byte 10 gives "0a"
    // and the digest has a fixed length.
    char b[3];
    for (uint8_t v : *d) {
        snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

static const char *rep_state_name(int16_t state) {
    return state == 0 ? "OK" : state == 1 ? "Testing" : state == 2 ? "Failure" : "";
}

// One record as ordered fields; numbers stay numbers, absent values are null.
// One record as its columns in order (a list, not a map: a line is built without looking
// a name up); numbers stay numbers, absent values are null.
static std::vector<RepField> rep_fields(const RecPass &p) {
    // Either step can be missing from a pass, which is why each use of w and fw below tests the
    // pointer first.
    const RecStep *w = rep_write_of(p);
    const RecStep *fw = rep_step_of(p, RecStepKind::Firmware);
    // Tests for presence, not for the value: a stored 0 is exported as 0 and only an absent one as
    // null.
    auto opt = [](const auto &v) { return v ? Json(*v) : Json(nullptr); };
    auto mac = [](const std::optional<RecMac> &m) { return m ? Json(rep_mac(m)) : Json(nullptr); };
    std::vector<RepField> j;
    // Room for the 35 columns below, so the list does not reallocate while it is filled.
    j.reserve(36);
    j.push_back({"record_id", p.record_id});
    j.push_back({"station_id", p.station_id});
    j.push_back({"run_id", p.run_id});
    j.push_back({"seq", p.seq});
    j.push_back({"training", p.training});
    j.push_back({"phase", p.phase});
    j.push_back({"after_tab", p.after_tab});
    j.push_back({"outcome", rec_outcome_name(p.outcome)});
    j.push_back({"started_utc", rep_utc_iso(p.started_utc_ms)});
    j.push_back({"ended_utc", p.ended_utc_ms ? Json(rep_utc_iso(*p.ended_utc_ms)) : Json(nullptr)});
    j.push_back({"duration_ms", opt(p.duration_ms)});
    j.push_back({"address_carried", rep_mac(p.carried)});
    j.push_back({"address_new", rep_mac(p.new_address)});
    j.push_back({"address_written", w ? Json(rep_mac(w->address)) : Json(nullptr)});
    j.push_back({"write_flag", w ? Json(w->flag) : Json(nullptr)});
    j.push_back({"write_result", w ? opt(w->result) : Json(nullptr)});
    j.push_back({"address_tested", mac(p.tested)});
    j.push_back({"label", mac(p.label)});
    j.push_back({"model", rep_cp437(p.model)});
    j.push_back({"hw_version", rep_cp437(p.hw_version)});
    j.push_back({"rom_version", rep_cp437(p.rom_version)});
    j.push_back({"fw_version", rep_cp437(p.fw_version)});
    j.push_back({"server_name", rep_cp437(p.server_name)});
    j.push_back({"ident_replies", opt(p.ident_replies)});
    j.push_back({"model_check", rep_check_name(p.model_check)});
    j.push_back({"name_check", rep_check_name(p.name_check)});
    j.push_back({"label_check", rep_check_name(p.label_check)});
    j.push_back({"fw_file", rep_cp437(p.fw_file)});
    j.push_back({"fw_size", opt(p.fw_size)});
    j.push_back({"fw_sha256", rep_sha_hex(p.fw_sha256)});
    j.push_back({"transfer_result", fw ? opt(fw->result) : Json(nullptr)});
    j.push_back({"transfer_ms", fw ? opt(fw->duration_ms) : Json(nullptr)});
    // A banner value of 0 is OK and other values are FAILURE; null means that none was recorded.
    j.push_back({"banner", p.banner ? Json(*p.banner == 0 ? "OK" : "FAILURE") : Json(nullptr)});
    j.push_back({"final_reset", p.final_reset});
    // Has to stay the last column: the loop below fills it through j.back(). A later matching
    // event replaces an earlier one, so the last decision of the pass stands, and it stays ""
    // without one.
    j.push_back({"decision", ""});
    for (const RecEvent &e : p.events)
        if (e.kind == RecEventKind::Next || e.kind == RecEventKind::Label || e.kind == RecEventKind::Tab ||
            e.kind == RecEventKind::Esc)
            j.back().value = rec_event_name(e.kind);
    return j;
}

static std::string rep_cell(const Json &v) {
    if (v.is_null()) return "";
    // Only text goes through rep_inert. Numbers take the dump below, so a negative number keeps
    // its minus sign without an apostrophe.
    if (v.is_string()) return rep_inert(v.get<std::string>());
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    return v.dump();
}

// The signature is the one rec_read_passes calls back, so the sink arrives as a void pointer and
// has to be a RepExportSink. Returns false once the stream has an error.
bool rep_export_record(const RecPass &p, void *ctx) {
    auto *s = static_cast<RepExportSink *>(ctx);
    std::vector<RepField> fields = rep_fields(p);
    if (s->csv) {
        // CSV has no nesting, so the table rows share one last cell, as in "LAN 100/99/1 Failure;
        // ...", with the numbers in the order send, receive, error.
        std::string rows;
        for (const RecRow &r : p.rows) {
            if (!rows.empty()) rows += "; ";
            rows += rep_cp437(r.label) + " " + std::to_string(r.send) + "/" + std::to_string(r.receive) + "/" +
                    std::to_string(r.error) + " " + rep_state_name(r.state);
        }
        std::vector<std::string> cells;
        cells.reserve(fields.size() + 1);
        for (const RepField &x : fields) cells.push_back(rep_cell(x.value));
        // Made inert as a whole because the cell begins with the first row's label, which comes
        // from the record.
        cells.push_back(rep_inert(rows));
        std::string line = rep_csv_line(cells);
        line += "\r\n";
        fwrite(line.data(), 1, line.size(), s->f);
        return !ferror(s->f);
    }
    Json j;
    // Json is the ordered kind, so the keys come out in the order of rep_fields. The values are
    // moved out, and fields is not to be read after this.
    for (RepField &x : fields) j[x.name] = std::move(x.value);
    Json rows = Json::array(), steps = Json::array(), events = Json::array();
    for (const RecRow &r : p.rows)
        rows.push_back(Json{{"label", rep_cp437(r.label)},
                            {"send", r.send},
                            {"receive", r.receive},
                            {"error", r.error},
                            {"state", rep_state_name(r.state)}});
    for (const RecStep &st : p.steps)
        steps.push_back(Json{{"kind", rec_step_kind_name(st.kind)},
                             {"state", rec_step_state_name(st.state)},
                             {"address", rep_mac(st.address)},
                             {"flag", st.flag},
                             {"result", st.result ? Json(*st.result) : Json(nullptr)},
                             {"started_utc", rep_utc_iso(st.started_utc_ms)},
                             {"duration_ms", st.duration_ms ? Json(*st.duration_ms) : Json(nullptr)}});
    for (const RecEvent &e : p.events)
        events.push_back(Json{{"kind", rec_event_name(e.kind)},
                              {"at_utc", rep_utc_iso(e.at_utc_ms)},
                              {"address", e.address ? Json(rep_mac(e.address)) : Json(nullptr)},
                              {"value", e.value}});
    j["rows"] = rows;
    j["steps"] = steps;
    j["events"] = events;
    // Indent -1 keeps the record on one line, with line breaks inside strings escaped. The replace
    // handler turns invalid UTF-8 into a replacement character; the default would throw.
    std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    fprintf(s->f, "%s\n", line.c_str());
    return !ferror(s->f);
}

void rep_export_header(const RepExportSink &s) {
    // JSON lines carry their names in each record and need no header.
    if (!s.csv) return;
    std::vector<std::string> names;
    // An empty pass serves for the names alone, so rep_fields has to work without steps, events or
    // optional values.
    for (const RepField &x : rep_fields(RecPass{})) names.push_back(x.name);
    // Matches the extra cell that rep_export_record appends after the fields.
    names.push_back("rows");
    fprintf(s.f, "%s\r\n", rep_csv_line(names).c_str());
}

bool rep_export_flushed(FILE *f, std::string *err) {
    // Output is buffered, so a full disk may show only at the flush; ferror also catches an
    // earlier write that failed.
    if (fflush(f) == 0 && !ferror(f)) return true;
    *err = "cannot write the export";
    return false;
}

static bool rep_export(RecReader *r, const RecQuery &q, FILE *f, bool csv, std::string *err) {
    RepExportSink sink{f, csv};
    rep_export_header(sink);
    RecError e;
    // On failure the header and the lines already written stay in f.
    if (!rec_read_passes(r, q, rep_export_record, &sink, &e)) {
        *err = e.text;
        return false;
    }
    return rep_export_flushed(f, err);
}

bool rep_export_csv(RecReader *r, const RecQuery &q, FILE *f, std::string *err) {
    return rep_export(r, q, f, true, err);
}

bool rep_export_jsonl(RecReader *r, const RecQuery &q, FILE *f, std::string *err) {
    return rep_export(r, q, f, false, err);
}
