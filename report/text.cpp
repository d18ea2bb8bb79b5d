// The plain-text reports on standard output: summary, failures, a unit's history,
// duplicates and interrupted units. Device strings go out as the screen shows them.
#include "report/report.h"

// The heading names the zone and period, with shift as the fallback for a period that is neither
// Hour nor Day. Both percentages divide by units, not by passes, so a unit tested three times
// weighs once: 45 passed of 50 units prints 90.0%.
void rep_print_summary(FILE *f, const RepSummary &s, const RepOptions &o) {
    const char *by = o.period == RepPeriod::Hour ? "hour" : o.period == RepPeriod::Day ? "day" : "shift";
    fprintf(f, "Times in %s; by %s.%s\n", o.zone.c_str(), by, o.training ? " Training records included." : "");
    fprintf(f, "%-32s %7s %7s %7s %7s %8s %8s\n", "period", "passes", "fails", "units", "passed", "yield", "1st-pass");
    // One lambda prints the periods and the total, which keeps their columns aligned. The widths
    // are minimums: a shift label such as "2024-03-05 shift 2 (14:00)" takes 26 of the 32
    // characters, and a name over 32 would push its row to the right.
    auto row = [&](const RepCounts &c, const char *name) {
        fprintf(f, "%-32s %7lld %7lld %7lld %7lld %7.1f%% %7.1f%%\n", name, (long long)c.passes, (long long)c.failures,
                (long long)c.units, (long long)c.passed, 100 * rep_ratio(c.passed, c.units),
                100 * rep_ratio(c.first_pass, c.units));
    };
    for (const RepCounts &c : s.periods) row(c, c.period.c_str());
    row(s.total, "total");
}

// The counts are summed first because each share needs the grand total. The cumulative column
// follows the order the caller gives: counts 6, 3 and 1 print shares of 60.0, 30.0 and 10.0 and
// running values of 60.0, 90.0 and 100.0.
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

void rep_print_unit(FILE *f, const std::vector<RecPass> &passes) {
    for (const RecPass &p : passes) {
        // Null when the pass has no write to show; the "wrote" part is then left out.
        const RecStep *w = rep_write_of(p);
        fprintf(f, "%s  %-15s carried %s", rep_local_time(p.started_utc_ms).c_str(), rec_outcome_name(p.outcome),
                rep_mac(p.carried).c_str());
        // The result is optional, so "none" stays distinct from a result of 0. The temporary
        // strings behind c_str() live until the fprintf call ends, so they must not be moved into
        // a pointer variable first.
        if (w)
            fprintf(f, "  wrote %s flag %d result %s", rep_mac(w->address).c_str(), w->flag,
                    w->result ? std::to_string(*w->result).c_str() : "none");
        if (p.label) fprintf(f, "  label %s", rep_mac(p.label).c_str());
        // This call ends the line begun above, so optional parts have to be printed before it.
        fprintf(f, "  model \"%s\" name \"%s\"  record %s\n", rep_cp437(p.model).c_str(),
                rep_cp437(p.server_name).c_str(), p.record_id.c_str());
        // Rows in a state other than 2 are passed over without a trace.
        for (const RecRow &r : p.rows)
            if (r.state == 2)
                fprintf(f, "    failed %s: send %u receive %u error %u\n", rep_cp437(r.label).c_str(), r.send,
                        r.receive, r.error);
    }
    if (passes.empty()) fprintf(f, "(no pass of this unit)\n");
}

void rep_print_duplicates(FILE *f, const std::vector<RepDuplicate> &dups) {
    for (const RepDuplicate &d : dups) {
        fprintf(f, "%s given to %d units:\n", rep_mac(d.address).c_str(), d.units);
        // A missing label prints as "-" and a missing result as "none", so each entry keeps the
        // same fields.
        for (const RecLedgerEntry &e : d.entries)
            fprintf(f, "    %s  unit that carried %s  label %s  result %s  record %s\n",
                    rep_local_time(e.written_utc_ms).c_str(), rep_mac(e.previous).c_str(),
                    e.label ? rep_mac(e.label).c_str() : "-", e.result ? std::to_string(*e.result).c_str() : "none",
                    e.record_id.c_str());
    }
    if (dups.empty()) fprintf(f, "(no address given to more than one unit)\n");
}

void rep_print_interrupted(FILE *f, const std::vector<const RecPass *> &half,
                           const std::vector<const RecPass *> &running) {
    // Both lists share this format; the state column is 26 wide to keep the fields after it in
    // line.
    auto line = [&](const RecPass *p, const char *state) {
        fprintf(f, "%s  %-26s carried %s  in %s  record %s\n", rep_local_time(p->started_utc_ms).c_str(), state,
                rep_mac(p->carried).c_str(), rep_half_done_step(*p).c_str(), p->record_id.c_str());
    };
    // The outcome tells the two kinds apart: a pass in this list with an outcome other than
    // Interrupted is shown as not yet closed.
    for (const RecPass *p : half)
        line(p, p->outcome == RecOutcome::Interrupted ? "interrupted" : "interrupted (not yet closed)");
    for (const RecPass *p : running) line(p, "in progress");
    // Printed when both lists are empty; one running pass is enough to suppress it.
    if (half.empty() && running.empty()) fprintf(f, "(no half-done unit)\n");
}
