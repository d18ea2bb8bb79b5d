// The numbers of the reports: units and yields per period, the Pareto of failure causes,
// addresses given to two units, and units left half done.
#include <algorithm>
#include <numeric>
#include <set>
#include <tuple>

#include "report/report.h"

// Loads a store's passes and ledger into RepData and computes the reports from them in memory.
// rep_load has to come first, as it also notes which runs with open passes are alive; rep_verdict
// needs that to tell a running pass from an abandoned one. The summary and the duplicates put the
// passes in the station's order and have boards assigned over that whole order, and only then look
// at the window. The results hold pointers into RepData in places, so it must stay unchanged while
// they are used.
bool rep_collect(const RecPass &p, void *ctx) {
    static_cast<std::vector<RecPass> *>(ctx)->push_back(p);
    return true;
}

bool rep_load(RecReader *r, const RepOptions &o, RepData *d, std::string *err) {
    RecError e;
    RecQuery q;
    // Only the end of the window limits the query. Passes before --since are loaded too, because a
    // board's first pass and the addresses left on it may lie there.
    q.until_utc_ms = o.until_utc_ms;
    q.training = o.training;
    d->station_id = rec_read_station_id(r);
    if (!rec_read_passes(r, q, rep_collect, &d->passes, &e) || !rec_read_ledger(r, o.training, &d->ledger, &e)) {
        *err = e.text;
        return false;
    }
    // Only runs with an open pass are asked about, and each once; other outcomes need no answer.
    for (const RecPass &p : d->passes)
        if (p.outcome == RecOutcome::Open && !d->run_alive.count(p.run_id))
            d->run_alive[p.run_id] = rec_read_run_alive(r, p.run_id);
    return true;
}

std::vector<const RecPass *> rep_window(const RepData &d, const RepOptions &o) {
    std::vector<const RecPass *> w;
    // The window includes its start and excludes its end, so adjoining windows count no pass
    // twice.
    for (const RecPass &p : d.passes)
        if (p.started_utc_ms >= o.since_utc_ms && p.started_utc_ms < o.until_utc_ms) w.push_back(&p);
    return w;
}

double rep_ratio(int64_t part, int64_t whole) { return whole ? (double)part / (double)whole : 0; }

std::string rep_mac(const std::optional<RecMac> &m) {
    if (!m) return {};
    // Twelve hex digits and the terminating zero.
    char hex[13];
    rec_mac_hex(*m, hex);
    return hex;
}

const RecStep *rep_step_of(const RecPass &p, RecStepKind kind) {
    const RecStep *found = nullptr;
    for (const RecStep &s : p.steps)
        if (s.kind == kind) found = &s;
    return found;
}

const RecStep *rep_write_of(const RecPass &p) {
    const RecStep *found = nullptr;
    // A flag 1 write always replaces what was found; another flag does so only while no flag 1
    // write has been found. Flags 1, 0 give the first write, 0, 1 the second, and 0, 0 the second.
    for (const RecStep &s : p.steps)
        if (s.kind == RecStepKind::MacWrite && (s.flag == 1 || !found || found->flag != 1)) found = &s;
    return found;
}

// Whether a pass judges its unit, and how: true passed, false failed.
static std::optional<bool> rep_verdict(const RecPass &p, const RepData &d) {
    // No value means the pass judges nothing and is left out of units and failures alike.
    switch (p.outcome) {
    case RecOutcome::Passed: return true;
    case RecOutcome::Failed:
    case RecOutcome::DownloadFailed:
    case RecOutcome::Interrupted: return false;
    case RecOutcome::Open: {
        // A run missing from the map counts as not alive, so its open pass is a failure.
        auto it = d.run_alive.find(p.run_id);
        if (it != d.run_alive.end() && it->second) return std::nullopt;  // still running
        return false;                                                    // its station was stopped in the middle
    }
    case RecOutcome::Aborted: return std::nullopt;
    }
    return std::nullopt;
}

bool rep_reworked(const RecPass &p) {
    if (p.rework > 0 || (p.first_banner && *p.first_banner != 0)) return true;
    for (const RecEvent &e : p.events)
        if (e.kind == RecEventKind::FactoryRepeat) return true;
    return false;
}

// The passes in the station's order: by station, then run, then seq; never by the clock.
static std::vector<const RecPass *> rep_in_order(const RepData &d) {
    std::vector<const RecPass *> v;
    v.reserve(d.passes.size());
    for (const RecPass &p : d.passes) v.push_back(&p);
    // Boards depend on which pass came earlier, and a wall clock can step back, so the sort uses
    // run and seq. The sort is stable: equal keys keep the order in which they were loaded.
    std::stable_sort(v.begin(), v.end(), [](const RecPass *a, const RecPass *b) {
        return std::tie(a->station_id, a->run_id, a->seq) < std::tie(b->station_id, b->run_id, b->seq);
    });
    return v;
}

// The first walk folds all judged passes into boards, the second counts the passes in the window,
// and the last counts the boards first judged in it. A board that fails and then passes gives
// units 1, passed 1 and first_pass 0.
RepSummary rep_summary(const RepData &d, const RepOptions &o) {
    struct Board {
        const RecPass *first = nullptr;
        bool first_ok = false, last_ok = false;
        int judged = 0;
    };
    std::vector<const RecPass *> ordered = rep_in_order(d);
    std::vector<RepBoardOf> boards = rep_boards_of(ordered);
    std::map<std::pair<std::string, int64_t>, Board> by_board;
    std::vector<std::pair<std::string, int64_t>> arrival;  // boards in the order they came
    for (size_t i = 0; i < ordered.size(); i++) {
        const RecPass &p = *ordered[i];
        auto v = rep_verdict(p, d);
        // Skipped before by_board is touched, so a board with only unjudged passes gets no entry
        // and is no unit.
        if (!v) continue;
        // Board numbers are kept per station, so the station has to be part of the key.
        auto key = std::make_pair(p.station_id, boards[i].board);
        Board &b = by_board[key];
        if (!b.first) {
            b.first = &p;
            b.first_ok = *v && !rep_reworked(p);
            arrival.push_back(key);
        }
        b.judged++;
        // Overwritten by each judged pass, so the last one stands when the walk ends.
        b.last_ok = *v;
    }
    RepSummary s;
    std::map<int64_t, RepCounts> by;  // by the start of each period
    auto period = [&](int64_t t) -> RepCounts & {
        int64_t start = rep_period_start(t, o);
        RepCounts &c = by[start];
        // The label is made from the period's start, so it is the same whichever pass opened the
        // entry.
        c.period = rep_period_of(start, o);
        return c;
    };
    auto in_window = [&](const RecPass &p) {
        return p.started_utc_ms >= o.since_utc_ms && p.started_utc_ms < o.until_utc_ms;
    };
    for (size_t i = 0; i < ordered.size(); i++) {
        const RecPass &p = *ordered[i];
        if (!in_window(p)) continue;
        auto v = rep_verdict(p, d);
        RepCounts &c = period(p.started_utc_ms);
        for (RepCounts *x : {&c, &s.total}) {
            // Aborted and still running passes count here too, though they have no verdict and are
            // never failures.
            x->passes++;
            if (v && !*v) x->failures++;
        }
        s.ambiguous += boards[i].ambiguous;
    }
    for (const auto &key : arrival) {
        const Board &b = by_board[key];
        // A board first judged before --since is no unit of this window, although its later passes
        // were counted above.
        if (!in_window(*b.first)) continue;
        RepCounts &c = period(b.first->started_utc_ms);
        for (RepCounts *x : {&c, &s.total}) {
            x->units++;
            x->passed += b.last_ok;
            x->first_pass += b.first_ok && b.judged == 1;
        }
    }
    // The map is keyed by start time, which gives the periods in time order.
    for (auto &[start, c] : by) s.periods.push_back(c);
    return s;
}

std::string rep_download_cause_of(std::optional<int16_t> code) {
    // A missing code becomes 1, which no case matches, and ends as "download: result unknown"; a
    // real 1 ends as "download: result 1".
    switch (code.value_or(1)) {
    case -1: return "download -1: no connection to the unit";
    case -2: return "download -2: no reply to the download request";
    case -3: return "download -3: download refused";
    case -4: return "download -4: a block not acknowledged";
    case -5: return "download -5: a block acknowledged with an error";
    }
    return "download: result " + (code ? std::to_string(*code) : std::string("unknown"));
}

// The causes one failing pass shows.
static std::vector<std::string> rep_causes(const RecPass &p) {
    std::vector<std::string> c;
    // A half-done pass shows only where it stopped and a failed download only its result; the
    // checks and table rows are looked at for the other failures alone.
    if (p.outcome == RecOutcome::Interrupted || p.outcome == RecOutcome::Open) {
        c.push_back("interrupted " + rep_half_done_at(p.steps));
        return c;
    }
    if (p.outcome == RecOutcome::DownloadFailed) {
        const RecStep *s = rep_step_of(p, RecStepKind::Firmware);
        c.push_back(rep_download_cause_of(s ? s->result : std::nullopt));
        return c;
    }
    if (p.ident_replies && *p.ident_replies == 0) c.push_back("identification: no good reply");
    if (p.model_check == RecCheck::Wrong) c.push_back("model name check");
    if (p.name_check == RecCheck::Wrong) c.push_back("server name check");
    if (p.label_check == RecCheck::Wrong) c.push_back("MAC address does not match the label");
    for (const RecRow &r : p.rows)
        if (r.state == 2) c.push_back("table row " + rep_cp437(r.label));
    // Keeps the list from being empty, so every failing pass appears in the Pareto.
    if (c.empty()) c.push_back("other");
    return c;
}

std::vector<std::string> rep_pass_causes(const RecPass &p) { return rep_causes(p); }

std::vector<RepCause> rep_pareto(const RepData &d, const RepOptions &o) {
    std::map<std::string, int64_t> counts;
    for (const RecPass *p : rep_window(d, o)) {
        auto v = rep_verdict(*p, d);
        if (!v || *v) continue;
        std::vector<std::string> causes = rep_causes(*p);
        // unique drops only neighbours, hence the sort. Two failed rows with the same label count
        // as one cause of the pass.
        std::sort(causes.begin(), causes.end());
        causes.erase(std::unique(causes.begin(), causes.end()), causes.end());
        for (const std::string &c : causes) counts[c]++;
    }
    std::vector<RepCause> out;
    for (const auto &[name, n] : counts) out.push_back(RepCause{name, n});
    // The causes arrive in name order from the map, and the stable sort keeps that order among
    // equal counts.
    std::stable_sort(out.begin(), out.end(), [](const RepCause &a, const RepCause &b) { return a.count > b.count; });
    return out;
}

std::vector<RepDuplicate> rep_duplicates(const RepData &d) {
    std::vector<const RecPass *> ordered = rep_in_order(d);
    std::vector<RepBoardOf> boards = rep_boards_of(ordered);
    std::map<std::pair<std::string, std::string>, std::pair<int64_t, size_t>> of;  // record: board, order
    for (size_t i = 0; i < ordered.size(); i++)
        of[{ordered[i]->station_id, ordered[i]->record_id}] = {boards[i].board, i};
    std::map<RecMac, std::vector<std::pair<size_t, const RecLedgerEntry *>>> by;
    for (const RecLedgerEntry &e : d.ledger) {
        // An entry whose pass was not loaded, such as one started after --until, has no board and
        // is left out.
        auto it = of.find({e.station_id, e.record_id});
        if (it != of.end()) by[e.address].emplace_back(it->second.second, &e);
    }
    std::vector<RepDuplicate> out;
    for (auto &[address, entries] : by) {
        // Sorts by the pass's place in the station's order; entries of one pass keep their order
        // in the ledger.
        std::sort(entries.begin(), entries.end());
        RepDuplicate dup{address, 0, {}, {}};
        std::set<std::pair<std::string, int64_t>> distinct;
        for (const auto &[order, e] : entries) {
            dup.entries.push_back(*e);
            dup.boards.push_back(boards[order].board);
            distinct.insert({e->station_id, boards[order].board});
        }
        dup.units = (int)distinct.size();
        // An address written twice to the same board has one distinct board and is not listed.
        if (dup.units > 1) out.push_back(dup);
    }
    return out;
}

std::vector<const RecPass *> rep_interrupted(const RepData &d, const RepOptions &o,
                                             std::vector<const RecPass *> *running) {
    std::vector<const RecPass *> half;
    for (const RecPass *q : rep_in_order(d)) {
        const RecPass &p = *q;
        if (p.started_utc_ms < o.since_utc_ms || p.started_utc_ms >= o.until_utc_ms) continue;
        if (p.outcome == RecOutcome::Interrupted) half.push_back(&p);
        if (p.outcome != RecOutcome::Open) continue;
        auto it = d.run_alive.find(p.run_id);
        bool alive = it != d.run_alive.end() && it->second;
        if (!alive) half.push_back(&p);
        else if (running) running->push_back(&p);
    }
    return half;
}

std::string rep_half_done_at(const std::vector<RecStep> &steps) {
    // The first step that is not done decides: with mac_write done and firmware open the answer is
    // "in firmware". Only when all are done does the last step name the place.
    for (const RecStep &s : steps)
        if (s.state != RecStepState::Done) return std::string("in ") + rec_step_kind_name(s.kind);
    if (steps.empty()) return "before any step";
    return std::string("after ") + rec_step_kind_name(steps.back().kind);
}

std::string rep_half_done_step(const RecPass &p) {
    std::string t = rep_half_done_at(p.steps);
    // Has to pick the same step as rep_half_done_at, the first one not done, or the address would
    // belong to another step than the one named.
    for (const RecStep &s : p.steps)
        if (s.state != RecStepState::Done) {
            t += " " + rep_mac(s.address);
            if (s.kind == RecStepKind::MacWrite) t += " flag " + std::to_string(s.flag);
            break;
        }
    return t;
}

RepPage rep_page_of(const RepData &d, const RepOptions &o) {
    RepPage page;
    page.station_id = d.station_id;
    page.summary = rep_summary(d, o);
    page.causes = rep_pareto(d, o);
    std::vector<const RecPass *> running;
    std::vector<const RecPass *> half = rep_interrupted(d, o, &running);
    page.half = rep_unit_passes(half);
    page.running = rep_unit_passes(running);
    page.dups = rep_duplicates(d);
    return page;
}
