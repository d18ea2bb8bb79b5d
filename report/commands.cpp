// The table of qcreport's commands, the reports computed from loaded data and the store's
// own forms of the others.
#include "report/commands.h"

#include <algorithm>

#include "report/central.h"

namespace {

bool rep_check_unit(const std::string &arg, std::string *err) {
    RecMac m{};
    if (rec_mac_parse(arg.c_str(), &m)) return true;
    *err = "not an address of 12 hex digits: \"" + arg + "\"";
    return false;
}

bool rep_check_export(const std::string &arg, std::string *err) {
    if (arg == "--csv" || arg == "--jsonl") return true;
    *err = "export takes --csv or --jsonl, not \"" + arg + "\"";
    return false;
}

bool rep_do_summary(const RepData &d, const RepCall &c) {
    rep_print_summary(stdout, rep_summary(d, c.o), c.o);
    return true;
}

bool rep_do_failures(const RepData &d, const RepCall &c) {
    rep_print_failures(stdout, rep_pareto(d, c.o));
    return true;
}

bool rep_do_duplicates(const RepData &d, const RepCall &) {
    rep_print_duplicates(stdout, rep_duplicates(d.ledger));
    return true;
}

bool rep_do_interrupted(const RepData &d, const RepCall &) {
    std::vector<const RecPass *> running;
    std::vector<const RecPass *> half = rep_interrupted(d, &running);
    rep_print_interrupted(stdout, half, running);
    return true;
}

bool rep_do_html(const RepData &d, const RepCall &c) { return rep_write_page(c.cmd[1], rep_html(d, c.o), c.err); }

RecQuery rep_query(const RepOptions &o) {
    RecQuery q;
    q.since_utc_ms = o.since_utc_ms;
    q.until_utc_ms = o.until_utc_ms;
    q.training = o.training;
    return q;
}

bool rep_store_unit(RecReader *r, const RepCall &c) {
    RecQuery q = rep_query(c.o);
    if (!rec_mac_parse(c.cmd[1].c_str(), &q.address.emplace())) return false;  // checked before
    std::vector<RecPass> passes;
    RecError e;
    if (!rec_read_passes(r, q, rep_collect, &passes, &e)) {
        *c.err = e.text;
        return false;
    }
    rep_print_unit(stdout, passes);
    return true;
}

bool rep_store_export(RecReader *r, const RepCall &c) {
    RecQuery q = rep_query(c.o);
    return c.cmd[1] == "--csv" ? rep_export_csv(r, q, stdout, c.err) : rep_export_jsonl(r, q, stdout, c.err);
}

constexpr RepCommand rep_table[] = {
    {"summary", "", "passes, failures, units, yield and first-pass yield per period", nullptr, rep_do_summary, nullptr,
     nullptr},
    {"failures", "", "failing table rows, checks and download results by count (Pareto)", nullptr, rep_do_failures,
     nullptr, nullptr},
    {"unit", "ADDRESS", "every pass of one unit (12 hex digits), oldest first", rep_check_unit, nullptr, rep_store_unit,
     rep_central_unit},
    {"duplicates", "", "addresses given to more than one unit", nullptr, rep_do_duplicates, nullptr, nullptr},
    {"interrupted", "", "units left half done, with the step they were in", nullptr, rep_do_interrupted, nullptr,
     nullptr},
    {"export", "--csv|--jsonl", "every record a line: CSV (RFC 4180) or JSON, table rows nested", rep_check_export,
     nullptr, rep_store_export, rep_central_export},
    {"html", "OUT", "one self-contained HTML page: summary, charts, lists", nullptr, rep_do_html, nullptr, nullptr},
    {"stations", "", "with --central: every station, its last record and its backlog", nullptr, nullptr, nullptr,
     rep_central_stations},
    {"ranges", "", "with --central: every station's phase-2 address ranges, and overlaps", nullptr, nullptr, nullptr,
     rep_central_ranges},
    {"conflicts", "", "with --central: addresses the factory's ledger found given twice", nullptr, nullptr, nullptr,
     rep_central_conflicts},
};

}  // namespace

std::span<const RepCommand> rep_commands() { return rep_table; }

const RepCommand *rep_command(const std::string &name) {
    for (const RepCommand &c : rep_table)
        if (name == c.name) return &c;
    return nullptr;
}

std::string rep_commands_usage() {
    std::string out;
    for (const RepCommand &c : rep_table) {
        std::string head = std::string("  ") + c.name + (*c.args ? " " : "") + c.args;
        head.resize(std::max<size_t>(head.size() + 2, 21), ' ');
        out += head + c.help + "\n";
    }
    return out;
}
