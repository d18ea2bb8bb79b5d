// The reports over the factory's database: summary, failures and duplicates computed in
// the server over the window, and the passes a report lists (a unit's history, half-done
// units, exports) streamed one at a time, so that qcreport's memory and the bytes it reads
// follow what it prints, not the history.
#include "report/central.h"

#include <algorithm>
#include <cstdio>

#include "report/commands.h"
#include "report/store.h"
#include "ship/central.h"

namespace {

// Answers each report command from the central database. rep_central finds the command, connects,
// checks the station and hands a filter to the command's function, which sets the time window
// where it applies, runs the ship_central queries and prints. The rep_c_ helpers turn query
// results into the report's own types and are shared by the printed reports, the HTML page and the
// _of functions, which return data instead of printing. Errors travel as ShipError until
// rep_c_fail copies the text into the call's err and returns false.
bool rep_c_fail(const ShipError &e, const RepCall &c) {
    *c.err = e.text;
    return false;
}

void rep_c_window(ShipFilter &f, const RepOptions &o) {
    f.since_utc_ms = o.since_utc_ms;
    f.until_utc_ms = o.until_utc_ms;
}

// The start of the period after the one that starts at `start`: the guess for the
// period's usual length when it holds, else the first millisecond whose period differs
// (periods only move forward in time).
int64_t rep_c_next_start(int64_t start, const RepOptions &o) {
    std::vector<int64_t> guesses;
    if (o.period == RepPeriod::Hour) guesses = {3'600'000};
    else if (o.period == RepPeriod::Day) guesses = {86'400'000, 82'800'000, 90'000'000};
    else
        for (size_t i = 0; i < o.shifts.size(); i++) {
            // Shifts are minutes of the day, and the last one runs to the first of the next day:
            // with 360, 840 and 1320 its gap is 360 + 1440 - 1320 = 480 minutes.
            int gap = (i + 1 < o.shifts.size() ? o.shifts[i + 1] : o.shifts[0] + 24 * 60) - o.shifts[i];
            // A clock change inside a shift makes it an hour shorter or longer. A 60-minute gap
            // less 60 gives 0, which the g > 0 test below drops.
            for (int dst : {0, -60, 60}) guesses.push_back((int64_t)(gap + dst) * 60'000);
        }
    // A guess holds only if a period starts exactly there and the millisecond before still belongs
    // to this one. A 23-hour day rejects 86,400,000, where no period starts, and accepts
    // 82,800,000.
    for (int64_t g : guesses)
        if (g > 0 && rep_period_start(start + g, o) == start + g && rep_period_start(start + g - 1, o) == start)
            return start + g;
    // Doubles the distance until hi is past the period, then halves the gap. For a period of
    // 100,000 ms, hi goes from 60,000 to 120,000, and the bisection closes in until hi is start +
    // 100,000.
    int64_t lo = start, hi = start + 60'000;  // lo in the period, hi past it
    while (rep_period_start(hi, o) == start) hi += hi - start;
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        (rep_period_start(mid, o) == start ? lo : hi) = mid;
    }
    return hi;
}

// The summary of the window, the server counting by the periods that cover its passes.
bool rep_c_summary(ShipDb *db, const ShipFilter &f, const RepOptions &o, RepSummary *s, const RepCall &c) {
    ShipError e;
    bool any = false;
    int64_t first = 0, last = 0;
    if (!ship_central_span(db, f, &any, &first, &last, &e)) return rep_c_fail(e, c);
    std::vector<int64_t> starts;
    // With no passes t starts at 1 and last is 0, so no period is added. Otherwise the list begins
    // with the period holding the first pass and ends with the one holding the last, including
    // periods between them that have no passes.
    for (int64_t t = any ? rep_period_start(first, o) : 1; t <= last; t = rep_c_next_start(t, o)) starts.push_back(t);
    ShipSummary sum;
    if (!ship_central_summary(db, f, starts, &sum, &e)) return rep_c_fail(e, c);
    for (const ShipPeriodCounts &p : sum.periods) {
        RepCounts r;
        r.period = rep_period_of(p.start, o);
        r.passes = p.passes;
        r.failures = p.failures;
        r.units = p.boards;
        r.passed = p.passed;
        r.first_pass = p.first_pass;
        s->periods.push_back(r);
        // The totals are the sums of the period figures, not a separate count by the server.
        for (auto [to, from] : {std::pair{&s->total.passes, r.passes},
                                {&s->total.failures, r.failures},
                                {&s->total.units, r.units},
                                {&s->total.passed, r.passed},
                                {&s->total.first_pass, r.first_pass}})
            *to += from;
    }
    s->ambiguous = sum.ambiguous;
    s->stepped = sum.stepped;
    s->step_unknown = sum.step_unknown;
    return true;  // the database holds no training passes: none left out
}

// Turns the server's raw causes into the names the report prints. Different raw causes can end up
// with the same name, so the counts are added up in a map before the list is built.
bool rep_c_causes(ShipDb *db, const ShipFilter &f, std::vector<RepCause> *out, const RepCall &c) {
    std::vector<ShipCause> raw;
    ShipError e;
    if (!ship_central_causes(db, f, &raw, &e)) return rep_c_fail(e, c);
    std::map<std::string, int64_t> counts;
    for (const ShipCause &k : raw) {
        switch (k.kind) {
        case ShipCause::Named: counts[k.text] += k.count; break;
        case ShipCause::Row: counts["table row " + rep_cp437(k.text)] += k.count; break;
        // Several codes may share one download cause; their counts then merge.
        case ShipCause::Download: counts[rep_download_cause_of(k.code)] += k.count; break;
        case ShipCause::HalfDone:
            counts["interrupted " + rep_half_done_at(rep_store_steps_of(k.text))] += k.count;
            break;
        }
    }
    for (const auto &[name, n] : counts) out->push_back(RepCause{name, n});
    // The map yields names in order and the stable sort keeps that order among equal counts: b 5,
    // a 2, c 2 prints b, a, c.
    std::stable_sort(out->begin(), out->end(), [](const RepCause &a, const RepCause &b) { return a.count > b.count; });
    return true;
}

bool rep_c_duplicates(ShipDb *db, const ShipFilter &f, std::vector<RepDuplicate> *out, const RepCall &c) {
    std::vector<ShipDuplicate> raw;
    ShipError e;
    if (!ship_central_duplicates(db, f, &raw, &e)) return rep_c_fail(e, c);
    // The loop variable is not const, so that each entries list can be moved out of raw, which is
    // not used again.
    for (ShipDuplicate &d : raw) out->push_back(RepDuplicate{d.address, d.boards, std::move(d.entries), d.board_of});
    return true;
}

// Row callback for ship_central_passes; ctx must be a std::vector<RepUnitPass>. A pass without a
// board id gets board 0.
bool rep_c_unit_pass(const RecPass &p, void *ctx) {
    static_cast<std::vector<RepUnitPass> *>(ctx)->push_back(
        RepUnitPass{p, rep_mac(p.carried), p.board_id.value_or(0), p.board_ambiguous, p.clock_stepped});
    return true;
}

// f is a copy on purpose: the half_done flag must not reach the caller's filter, which
// rep_central_html goes on to use for duplicates.
bool rep_c_half_done(ShipDb *db, ShipFilter f, std::vector<RepUnitPass> *half, const RepCall &c) {
    f.half_done = true;
    ShipError e;
    if (!ship_central_passes(db, f, rep_c_unit_pass, half, &e)) return rep_c_fail(e, c);
    return true;
}

}  // namespace

bool rep_central_summary(ShipDb *db, ShipFilter &f, const RepCall &c) {
    rep_c_window(f, c.o);
    RepSummary s;
    if (!rep_c_summary(db, f, c.o, &s, c)) return false;
    rep_print_summary(stdout, s, c.o);
    return true;
}

bool rep_central_failures(ShipDb *db, ShipFilter &f, const RepCall &c) {
    rep_c_window(f, c.o);
    std::vector<RepCause> causes;
    if (!rep_c_causes(db, f, &causes, c)) return false;
    rep_print_failures(stdout, causes);
    return true;
}

bool rep_central_duplicates(ShipDb *db, ShipFilter &f, const RepCall &c) {
    rep_c_window(f, c.o);
    std::vector<RepDuplicate> dups;
    if (!rep_c_duplicates(db, f, &dups, c)) return false;
    rep_print_duplicates(stdout, dups);
    return true;
}

bool rep_central_interrupted(ShipDb *db, ShipFilter &f, const RepCall &c) {
    rep_c_window(f, c.o);
    std::vector<RepUnitPass> half;
    if (!rep_c_half_done(db, f, &half, c)) return false;
    rep_print_interrupted(stdout, half, {});
    return true;
}

// Gathers all four parts before anything is written, so a failed query produces no page.
bool rep_central_html(ShipDb *db, ShipFilter &f, const RepCall &c) {
    rep_c_window(f, c.o);
    RepPage page;
    page.station_id = f.station;
    ShipError e;
    if (!ship_central_begin(db, &e)) return rep_c_fail(e, c);
    // The && chain stops at the first failure, so c.err keeps that query's message.
    // ship_central_end still runs after a failure, closing what ship_central_begin opened.
    bool ok = rep_c_summary(db, f, c.o, &page.summary, c) && rep_c_causes(db, f, &page.causes, c) &&
              rep_c_half_done(db, f, &page.half, c) && rep_c_duplicates(db, f, &page.dups, c);
    ship_central_end(db);
    return ok && rep_write_page(c.cmd[1], rep_html(page, c.o), c.err);
}

bool rep_central_unit(ShipDb *db, ShipFilter &f, const RepCall &c) {
    // emplace makes the filter's address present and the parser fills it in place. A false return
    // here sets no error text, so the address has to be validated before the call.
    if (!rec_mac_parse(c.cmd[1].c_str(), &f.address.emplace())) return false;  // checked before
    rep_c_window(f, c.o);
    std::vector<RepUnitPass> passes;
    ShipError e;
    if (!ship_central_passes(db, f, rep_c_unit_pass, &passes, &e)) return rep_c_fail(e, c);
    rep_print_unit(stdout, passes);
    return true;
}

// Writes each pass as it arrives, so a failure midway leaves the header and earlier records
// already on stdout.
bool rep_central_export(ShipDb *db, ShipFilter &f, const RepCall &c) {
    rep_c_window(f, c.o);
    RepExportSink sink{stdout, c.cmd[1] == "--csv"};
    rep_export_header(sink);
    ShipError e;
    if (!ship_central_passes(db, f, rep_export_record, &sink, &e)) {
        // The stream also stops when writing fails, for instance on a closed pipe. The output
        // error is then the real cause, so it is reported instead of e.
        if (ferror(stdout)) return rep_export_flushed(stdout, c.err);
        return rep_c_fail(e, c);
    }
    return rep_export_flushed(stdout, c.err);
}

// Sets no time window, so the since and until options do not narrow this report; the same goes for
// ranges and conflicts below.
bool rep_central_stations(ShipDb *db, ShipFilter &f, const RepCall &c) {
    std::vector<ShipStation> st;
    ShipError e;
    if (!ship_central_stations(db, f, &st, &e)) return rep_c_fail(e, c);
    ship_print_stations(stdout, st);
    return true;
}

bool rep_central_ranges(ShipDb *db, ShipFilter &f, const RepCall &c) {
    std::vector<ShipRange> ranges;
    std::vector<ShipOverlap> overlaps;
    ShipError e;
    if (!ship_central_ranges(db, f, &ranges, &overlaps, &e)) return rep_c_fail(e, c);
    ship_print_ranges(stdout, ranges, overlaps);
    return true;
}

bool rep_central_conflicts(ShipDb *db, ShipFilter &f, const RepCall &c) {
    std::vector<ShipConflict> conflicts;
    ShipError e;
    if (!ship_central_conflicts(db, f, &conflicts, &e)) return rep_c_fail(e, c);
    ship_print_conflicts(stdout, conflicts);
    return true;
}

// cmd must hold at least the command's name, and err must not be null. Once connected, each way
// out disconnects.
bool rep_central(const RepOptions &o, const std::string &conninfo, const std::string &station,
                 const std::vector<std::string> &cmd, std::string *err) {
    const RepCommand *rc = rep_command(cmd[0]);
    if (rc == nullptr || rc->central == nullptr) {
        *err = "unknown command \"" + cmd[0] + "\"";
        return false;
    }
    ShipError e;
    // The password comes from the password file or the environment, never a command line.
    ShipDb *db = ship_connect(conninfo.c_str(), &e, "the connection string of --central");
    if (db == nullptr) {
        *err = e.text;
        return false;
    }
    // A mistyped station would read as one with nothing: that is no report.
    bool known = true;
    // The query is skipped when no station was given. known starts out true, so a failed query
    // that leaves it alone is reported with e's text, while an unknown station gets its own
    // message.
    if (!station.empty() && (!ship_station_known(db, station, &known, &e) || !known)) {
        *err = known ? e.text : "no station " + station + " in the database (the report stations lists them)";
        ship_disconnect(db);
        return false;
    }
    ShipFilter f;
    f.station = station;
    RepCall c{o, cmd, err};
    bool ok = rc->central(db, f, c);
    ship_disconnect(db);
    return ok;
}

namespace {
// Stands in for the command words in the _of functions below. It is empty, so a helper they call
// must not read c.cmd; the ones used here touch only c.err.
const std::vector<std::string> rep_no_words;
}

// Like the other _of functions, takes the filter by value, so the window set here stays out of the
// caller's copy. err must not be null, as a failure writes to it.
bool rep_central_summary_of(ShipDb *db, ShipFilter f, const RepOptions &o, RepSummary *s, std::string *err) {
    rep_c_window(f, o);
    return rep_c_summary(db, f, o, s, RepCall{o, rep_no_words, err});
}

bool rep_central_causes_of(ShipDb *db, ShipFilter f, const RepOptions &o, std::vector<RepCause> *out,
                           std::string *err) {
    rep_c_window(f, o);
    return rep_c_causes(db, f, out, RepCall{o, rep_no_words, err});
}

bool rep_central_duplicates_of(ShipDb *db, ShipFilter f, const RepOptions &o, std::vector<RepDuplicate> *out,
                               std::string *err) {
    rep_c_window(f, o);
    return rep_c_duplicates(db, f, out, RepCall{o, rep_no_words, err});
}

bool rep_central_half_done_of(ShipDb *db, ShipFilter f, const RepOptions &o, std::vector<RepUnitPass> *out,
                              std::string *err) {
    rep_c_window(f, o);
    return rep_c_half_done(db, f, out, RepCall{o, rep_no_words, err});
}

// Takes an address already parsed, so unlike rep_central_unit it has no text to reject. Passes are
// appended to out, and some may already be there when a failure is returned.
bool rep_central_unit_of(ShipDb *db, ShipFilter f, const RepOptions &o, const RecMac &address,
                         std::vector<RepUnitPass> *out, std::string *err) {
    rep_c_window(f, o);
    f.address = address;
    ShipError e;
    if (ship_central_passes(db, f, rep_c_unit_pass, out, &e)) return true;
    *err = e.text;
    return false;
}
