// The table of qcreport's commands, the reports computed from loaded data and the store's
// own forms of the others.
#include "report/commands.h"

#include <algorithm>

#include "report/central.h"
#include "report/store.h"

namespace {

// Holds the commands as one constant table of function pointers, which rep_command searches and
// rep_commands_usage prints. The rep_do_ functions compute from records that are already loaded.
// The rep_local_ functions go through rep_in_store, which opens a RepStore, runs one rep_s_
// function on it and closes it again; rep_store_export streams from the caller's reader instead.
// Commands that take a word read it straight from c.cmd[1], so a caller must have made sure the
// word is there before it calls them.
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
    rep_print_duplicates(stdout, rep_duplicates(d));
    return true;
}

bool rep_do_interrupted(const RepData &d, const RepCall &c) {
    std::vector<const RecPass *> running;
    // One call yields both lists: the half-done passes as the result, those still running through
    // the pointer. Both hold pointers to passes, which rep_unit_passes turns into the form the
    // printer takes.
    std::vector<const RecPass *> half = rep_interrupted(d, c.o, &running);
    rep_print_interrupted(stdout, rep_unit_passes(half), rep_unit_passes(running));
    return true;
}

bool rep_do_html(const RepData &d, const RepCall &c) {
    // There is no RepStore on this path, so the reason of a failed write goes straight to c.err.
    return rep_write_page(c.cmd[1], rep_html(rep_page_of(d, c.o), c.o), c.err);
}

// The store's forms: computed by SQL in the store (report/store.cpp).
bool rep_in_store(RecReader *, const RepCall &c, bool (*fn)(RepStore &, const RepCall &)) {
    RepStore st;
    st.o = c.o;
    // A failed open skips fn, and either failure leaves its reason in st.err.
    bool ok = rep_store_open(st, c.o.store) && fn(st, c);
    // Copied before the close and over whatever *c.err held, so a rep_s_ function has to report
    // through st.err.
    if (!ok) *c.err = st.err;
    // Runs after a failed open too, so there is one way out for all cases.
    rep_store_close(st);
    return ok;
}

bool rep_s_summary(RepStore &st, const RepCall &) {
    RepSummary s;
    if (!rep_store_summary(st, &s)) return false;
    rep_print_summary(stdout, s, st.o);
    return true;
}

bool rep_s_failures(RepStore &st, const RepCall &) {
    std::vector<RepCause> causes;
    if (!rep_store_pareto(st, &causes)) return false;
    rep_print_failures(stdout, causes);
    return true;
}

bool rep_s_duplicates(RepStore &st, const RepCall &) {
    std::vector<RepDuplicate> dups;
    if (!rep_store_duplicates(st, &dups)) return false;
    rep_print_duplicates(stdout, dups);
    return true;
}

bool rep_s_interrupted(RepStore &st, const RepCall &) {
    std::vector<RepUnitPass> half, running;
    if (!rep_store_half_done(st, &half, &running)) return false;
    rep_print_interrupted(stdout, half, running);
    return true;
}

bool rep_s_unit(RepStore &st, const RepCall &c) {
    RecMac m{};
    std::vector<RepUnitPass> passes;
    // Parsed a second time because rep_check_unit answers yes or no and drops the address it read.
    if (!rec_mac_parse(c.cmd[1].c_str(), &m) || !rep_store_unit(st, m, &passes)) return false;
    rep_print_unit(stdout, passes);
    return true;
}

bool rep_s_html(RepStore &st, const RepCall &c) {
    RepPage page;
    // Read through the query handle the store already has open, so no second connection is needed
    // for the page's heading.
    page.station_id = rec_read_station_id(rec_sql_reader(st.q));
    // The chain stops at the first query that fails, before the output file is touched.
    if (!rep_store_summary(st, &page.summary) || !rep_store_pareto(st, &page.causes) ||
        !rep_store_half_done(st, &page.half, &page.running) || !rep_store_duplicates(st, &page.dups))
        return false;
    // The reason goes to st.err, not c.err: rep_in_store overwrites *c.err with st.err when this
    // returns false.
    return rep_write_page(c.cmd[1], rep_html(page, st.o), &st.err);
}

// The table's `local` column takes plain function pointers without room for an extra argument, so
// each of these six binds one rep_s_ function to rep_in_store.
bool rep_local_summary(RecReader *r, const RepCall &c) { return rep_in_store(r, c, rep_s_summary); }
bool rep_local_failures(RecReader *r, const RepCall &c) { return rep_in_store(r, c, rep_s_failures); }
bool rep_local_duplicates(RecReader *r, const RepCall &c) { return rep_in_store(r, c, rep_s_duplicates); }
bool rep_local_interrupted(RecReader *r, const RepCall &c) { return rep_in_store(r, c, rep_s_interrupted); }
bool rep_local_unit(RecReader *r, const RepCall &c) { return rep_in_store(r, c, rep_s_unit); }
bool rep_local_html(RecReader *r, const RepCall &c) { return rep_in_store(r, c, rep_s_html); }

// Carries over the time window and the training switch; the other options, such as the period,
// have no effect on an export.
RecQuery rep_query(const RepOptions &o) {
    RecQuery q;
    q.since_utc_ms = o.since_utc_ms;
    q.until_utc_ms = o.until_utc_ms;
    q.training = o.training;
    return q;
}

bool rep_store_export(RecReader *r, const RepCall &c) {
    RecQuery q = rep_query(c.o);
    // Whatever is not --csv is exported as JSON lines, which relies on rep_check_export having
    // refused other words.
    return c.cmd[1] == "--csv" ? rep_export_csv(r, q, stdout, c.err) : rep_export_jsonl(r, q, stdout, c.err);
}

// Rows are positional: name, args, help, check, from_data, local, central. Their order is the
// order of the usage lines.
constexpr RepCommand rep_table[] = {
    {"summary", "", "passes, failures, boards, yield and first-pass yield per period", nullptr, rep_do_summary,
     rep_local_summary, rep_central_summary},
    {"failures", "", "failing table rows, checks and download results by count (Pareto)", nullptr, rep_do_failures,
     rep_local_failures, rep_central_failures},
    {"unit", "ADDRESS", "the whole history of the board(s) that had ADDRESS (12 hex digits)", rep_check_unit, nullptr,
     rep_local_unit, rep_central_unit},
    {"duplicates", "", "addresses given to more than one board", nullptr, rep_do_duplicates, rep_local_duplicates,
     rep_central_duplicates},
    {"interrupted", "", "units left half done, with the step they were in", nullptr, rep_do_interrupted,
     rep_local_interrupted, rep_central_interrupted},
    {"export", "--csv|--jsonl", "every record a line: CSV (RFC 4180) or JSON, table rows nested", rep_check_export,
     nullptr, rep_store_export, rep_central_export},
    {"html", "OUT", "one self-contained HTML page: summary, charts, lists", nullptr, rep_do_html, rep_local_html,
     rep_central_html},
    {"stations", "", "with --central: every station, its last record and its backlog", nullptr, nullptr, nullptr,
     rep_central_stations},
    {"ranges", "", "with --central: every station's phase-2 address ranges, and overlaps", nullptr, nullptr, nullptr,
     rep_central_ranges},
    {"conflicts", "", "with --central: addresses the factory's ledger found given twice", nullptr, nullptr, nullptr,
     rep_central_conflicts},
};

}  // namespace

std::span<const RepCommand> rep_commands() { return rep_table; }

// Exact, case-sensitive match. The pointer leads into the constant table, so it stays valid for
// the whole run and is not to be freed.
const RepCommand *rep_command(const std::string &name) {
    for (const RepCommand &c : rep_table)
        if (name == c.name) return &c;
    return nullptr;
}

std::string rep_commands_usage() {
    std::string out;
    for (const RepCommand &c : rep_table) {
        std::string head = std::string("  ") + c.name + (*c.args ? " " : "") + c.args;
        // Pads to column 21 but keeps at least two spaces before the help: "  summary" (9
        // characters) grows to 21, while "  export --csv|--jsonl" (22) grows to 24 and its help
        // starts further right.
        head.resize(std::max<size_t>(head.size() + 2, 21), ' ');
        out += head + c.help + "\n";
    }
    return out;
}
