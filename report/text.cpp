// The plain-text reports on standard output: summary, failures, a unit's history,
// duplicates and interrupted units. Device strings go out as the screen shows them.
#include "report/report.h"

// Lays out results that were worked out beforehand as fixed-width tables and indented lists,
// writing to the FILE the caller hands in and keeping no state between calls. Local times come
// from rep_local_time, which follows the process's zone, so rep_zone_set has to run first or the
// times will not match the zone the summary names. The list printers keep the order they are
// given, and an empty list gets one bracketed line instead of silence. The summary's closing notes
// are built apart from the printing, as plain strings.
void rep_print_summary(FILE *f, const RepSummary &s, const RepOptions &o) {
    const char *by = o.period == RepPeriod::Hour ? "hour" : o.period == RepPeriod::Day ? "day" : "shift";
    fprintf(f, "Times in %s; by %s.%s\n", o.zone.c_str(), by, o.training ? " Training records included." : "");
    fprintf(f, "%-32s %7s %7s %7s %7s %8s %8s\n", "period", "passes", "fails", "units", "passed", "yield", "1st-pass");
    // Both percentages divide by units, not by passes, so repeated passes of a board do not lower
    // the yield: 10 passes over 8 units with 6 passed show 75.0%.
    auto row = [&](const RepCounts &c, const char *name) {
        fprintf(f, "%-32s %7lld %7lld %7lld %7lld %7.1f%% %7.1f%%\n", name, (long long)c.passes, (long long)c.failures,
                (long long)c.units, (long long)c.passed, 100 * rep_ratio(c.passed, c.units),
                100 * rep_ratio(c.first_pass, c.units));
    };
    for (const RepCounts &c : s.periods) row(c, c.period.c_str());
    // The total comes ready in s.total and is not added up from the rows above.
    row(s.total, "total");
    for (const std::string &l : rep_summary_notes(s, o)) fprintf(f, "%s\n", l.c_str());
}

// Returns the notes without line ends, in a fixed order. A count of zero leaves its note out, so a
// run with nothing to remark gives an empty vector.
std::vector<std::string> rep_summary_notes(const RepSummary &s, const RepOptions &o) {
    std::vector<std::string> notes;
    auto n = [](int64_t v) { return std::to_string(v); };
    if (s.ambiguous)
        notes.push_back(n(s.ambiguous) +
                        " passes carried an address given to two boards and were taken for the later "
                        "one (ambiguous).");
    if (s.stepped) notes.push_back(n(s.stepped) + " passes ran while the wall clock stepped: ordered by run and seq.");
    if (s.step_unknown) notes.push_back("Clock steps: unknown for " + n(s.step_unknown) + " passes (schema 1).");
    if (!o.training && s.training_left_out) notes.push_back(n(s.training_left_out) + " training passes left out.");
    return notes;
}

// Needs two loops, as the shares need the full total before the first row is printed. The
// cumulative column follows the order of `causes`, which is not sorted here: counts 6, 3 and 1
// give shares 60, 30 and 10% and cumulate to 60, 90 and 100%.
void rep_print_failures(FILE *f, const std::vector<RepCause> &causes) {
    int64_t total = 0, running = 0;
    for (const RepCause &c : causes) total += c.count;
    fprintf(f, "%-48s %7s %7s %7s\n", "cause", "count", "share", "cumul.");
    for (const RepCause &c : causes) {
        running += c.count;
        fprintf(f, "%-48s %7lld %6.1f%% %6.1f%%\n", c.name.c_str(), (long long)c.count, 100 * rep_ratio(c.count, total),
                100 * rep_ratio(running, total));
    }
    if (causes.empty()) fprintf(f, "(no failing passes)\n");
}

// Wraps plain passes for rep_print_unit when nothing is known of their boards: board 0 suppresses
// the board heading, and the empty `stepped` suppresses the clock remark. The pointers are
// dereferenced unchecked, so none may be null.
std::vector<RepUnitPass> rep_unit_passes(const std::vector<const RecPass *> &passes) {
    std::vector<RepUnitPass> v;
    for (const RecPass *p : passes) v.push_back(RepUnitPass{*p, rep_mac(p->carried), 0, false, std::nullopt});
    return v;
}

void rep_print_unit(FILE *f, const std::vector<RepUnitPass> &passes) {
    // Starts at a value unlike 0, the mark for an unknown board, and unlike any board expected in
    // the list.
    int64_t board = -1;
    for (const RepUnitPass &u : passes) {
        const RecPass &p = u.p;
        // A heading appears whenever the board changes, so passes of one board must be adjacent:
        // boards 5, 5, 7 give two headings, but 5, 7, 5 would give three.
        if (u.board != board && u.board) fprintf(f, "board %lld:\n", (long long)u.board);
        board = u.board;
        fprintf(f, "%s  %-15s carried %s", rep_local_time(p.started_utc_ms).c_str(), rec_outcome_name(p.outcome),
                u.carried.c_str());
        // Address writes stay on the pass's own line, which is ended further down by the model and
        // record. A step without a stored result shows "none", which keeps it apart from a result
        // of 0.
        for (const RecStep &s : p.steps)
            if (s.kind == RecStepKind::MacWrite)
                fprintf(f, "  wrote %s flag %d result %s", rep_mac(s.address).c_str(), s.flag,
                        s.result ? std::to_string(*s.result).c_str() : "none");
        if (p.label) fprintf(f, "  label %s", rep_mac(p.label).c_str());
        fprintf(f, "  model \"%s\" name \"%s\"  record %s\n", rep_cp437(p.model).c_str(),
                rep_cp437(p.server_name).c_str(), p.record_id.c_str());
        if (u.ambiguous) fprintf(f, "    ambiguous: the address it carried was given to two boards; the later taken\n");
        // Tests that a value is there before reading it: an empty `stepped` means unknown and
        // prints nothing, just like a known false.
        if (u.stepped && *u.stepped)
            fprintf(f, "    the wall clock stepped during its run: its time is not its order\n");
        if (p.outcome == RecOutcome::Interrupted || p.outcome == RecOutcome::Open)
            fprintf(f, "    interrupted %s\n", rep_half_done_step(p).c_str());
        // Flag 1 marks the repeated reset; factory resets with another flag are passed over.
        for (const RecStep &s : p.steps)
            if (s.kind == RecStepKind::FactoryReset && s.flag == 1)
                fprintf(f, "    rework: factory reset repeated (F1), result %s\n",
                        s.result ? std::to_string(*s.result).c_str() : "none");
        for (const RecRow &r : p.rows)
            if (r.state == 2)
                fprintf(f, "    failed %s: send %u receive %u error %u\n", rep_cp437(r.label).c_str(), r.send,
                        r.receive, r.error);
    }
    if (passes.empty()) fprintf(f, "(no pass of this unit)\n");
}

void rep_print_duplicates(FILE *f, const std::vector<RepDuplicate> &dups) {
    for (const RepDuplicate &d : dups) {
        fprintf(f, "%s given to %d boards:\n", rep_mac(d.address).c_str(), d.units);
        // `boards` runs parallel to `entries` by index. It may be shorter, and 0 stands for an
        // unknown board; both cases print "?".
        for (size_t i = 0; i < d.entries.size(); i++) {
            const RecLedgerEntry &e = d.entries[i];
            fprintf(f, "    %s  board %s that carried %s  label %s  result %s  record %s\n",
                    rep_local_time(e.written_utc_ms).c_str(),
                    i < d.boards.size() && d.boards[i] ? std::to_string(d.boards[i]).c_str() : "?",
                    rep_mac(e.previous).c_str(), e.label ? rep_mac(e.label).c_str() : "-",
                    e.result ? std::to_string(*e.result).c_str() : "none", e.record_id.c_str());
        }
    }
    if (dups.empty()) fprintf(f, "(no address given to more than one board)\n");
}

void rep_print_interrupted(FILE *f, const std::vector<RepUnitPass> &half, const std::vector<RepUnitPass> &running) {
    auto line = [&](const RepUnitPass &u, const char *state) {
        fprintf(f, "%s  %-26s carried %s  %s  record %s\n", rep_local_time(u.p.started_utc_ms).c_str(), state,
                u.carried.c_str(), rep_half_done_step(u.p).c_str(), u.p.record_id.c_str());
    };
    // This list mixes passes already closed as interrupted with ones whose outcome still says
    // otherwise, and the state text tells them apart.
    for (const RepUnitPass &u : half)
        line(u, u.p.outcome == RecOutcome::Interrupted ? "interrupted" : "interrupted (not yet closed)");
    for (const RepUnitPass &u : running) line(u, "in progress");
    if (half.empty() && running.empty()) fprintf(f, "(no half-done unit)\n");
}
