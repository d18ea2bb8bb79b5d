// The numbers of the reports: units and yields per period, the Pareto of failure causes,
// addresses given to two units, and units left half done.
#include <algorithm>
#include <numeric>

#include "report/report.h"

// Loads passes and ledger entries into a RepData and derives the report figures from it. rep_load
// fills it, using rep_collect as the reader's callback, and notes which open passes belong to a
// live run. rep_verdict then decides whether a pass counts as passed, failed or neither, and both
// the summary and the Pareto build on it. For the summary, phase-2 passes are first grouped into
// units by linking addresses. Several functions return pointers into the RepData or a pass, so
// that data must stay in place and unchanged while the results are used. First and last results
// rely on passes being stored oldest first.
bool rep_collect(const RecPass &p, void *ctx) {
    static_cast<std::vector<RecPass> *>(ctx)->push_back(p);
    return true;
}

// The query gets --until but not --since, because rep_summary needs a unit's earlier passes to
// tell whether its first judged pass lies in the window. On failure d may already be partly
// filled.
bool rep_load(RecReader *r, const RepOptions &o, RepData *d, std::string *err) {
    RecError e;
    RecQuery q;
    q.until_utc_ms = o.until_utc_ms;
    q.training = o.training;
    d->station_id = rec_read_station_id(r);
    if (!rec_read_passes(r, q, rep_collect, &d->passes, &e) || !rec_read_ledger(r, o.training, &d->ledger, &e)) {
        *err = e.text;
        return false;
    }
    // Only runs with an open pass are looked up, and each run once however many open passes it
    // has. Later code takes a run missing from the map as stopped.
    for (const RecPass &p : d->passes)
        if (p.outcome == RecOutcome::Open && !d->run_alive.count(p.run_id))
            d->run_alive[p.run_id] = rec_read_run_alive(r, p.run_id);
    return true;
}

// The window is half open: a pass at exactly --since is in, one at exactly --until is out, so
// adjoining windows never count a pass twice. The order of d.passes is kept.
std::vector<const RecPass *> rep_window(const RepData &d, const RepOptions &o) {
    std::vector<const RecPass *> w;
    for (const RecPass &p : d.passes)
        if (p.started_utc_ms >= o.since_utc_ms && p.started_utc_ms < o.until_utc_ms) w.push_back(&p);
    return w;
}

// The cast comes before the division; 3 of 4 in integers would give 0 instead of 0.75.
double rep_ratio(int64_t part, int64_t whole) { return whole ? (double)part / (double)whole : 0; }

std::string rep_mac(const std::optional<RecMac> &m) {
    if (!m) return {};
    // Twelve hex digits and the terminating zero.
    char hex[13];
    rec_mac_hex(*m, hex);
    return hex;
}

// Goes through all steps without stopping, so the last one of the kind wins when a step was
// repeated; null if there is none.
const RecStep *rep_step_of(const RecPass &p, RecStepKind kind) {
    const RecStep *found = nullptr;
    for (const RecStep &s : p.steps)
        if (s.kind == kind) found = &s;
    return found;
}

// A later write replaces the one found unless that would trade a flag 1 for another flag. Flags 0,
// 1, 0 give the second write; flags 0, 0 give the last. Callers that need a flag 1 write must
// still test the flag.
const RecStep *rep_write_of(const RecPass &p) {
    const RecStep *found = nullptr;
    for (const RecStep &s : p.steps)
        if (s.kind == RecStepKind::MacWrite && (s.flag == 1 || !found || found->flag != 1)) found = &s;
    return found;
}

// Whether a pass judges its unit, and how: true passed, false failed.
static std::optional<bool> rep_verdict(const RecPass &p, const RepData &d) {
    switch (p.outcome) {
    case RecOutcome::Passed: return true;
    case RecOutcome::Failed:
    case RecOutcome::DownloadFailed:
    case RecOutcome::Interrupted: return false;
    case RecOutcome::Open: {
        auto it = d.run_alive.find(p.run_id);
        if (it != d.run_alive.end() && it->second) return std::nullopt;  // still running
        return false;                                                    // its station was stopped in the middle
    }
    case RecOutcome::Aborted: return std::nullopt;
    }
    // Reached by an outcome that no case above names; such a pass judges nothing.
    return std::nullopt;
}

// Units of phase 2 are sets of addresses: the one a unit carried when it came (unless
// blank) joins the one it was given or tested with.
struct RepUnits {
    // Maps each address to another of the same unit, or to itself when it stands for the whole
    // group. Following the links ends at that root.
    std::map<std::string, std::string> parent;
    // An address not seen before becomes a group of its own. On the way back each address is
    // linked straight to the root: with A to B to C, find(A) leaves both A and B pointing at C,
    // which keeps later lookups short.
    std::string find(const std::string &k) {
        auto it = parent.find(k);
        if (it == parent.end()) {
            parent[k] = k;
            return k;
        }
        if (it->second == k) return k;
        std::string root = find(it->second);
        parent[k] = root;
        return root;
    }
    // Linking the roots, not a and b themselves, merges everything already joined to either. Equal
    // roots are left alone.
    void join(const std::string &a, const std::string &b) {
        std::string ra = find(a), rb = find(b);
        if (ra != rb) parent[rb] = ra;
    }
};

// The order matters: a flag 1 write outranks the address tested, which outranks the one the unit
// came with. A write without flag 1 is passed over.
static std::optional<RecMac> rep_final_address(const RecPass &p) {
    if (const RecStep *w = rep_write_of(p); w && w->flag == 1) return w->address;
    if (p.tested) return p.tested;
    if (!rec_mac_is_blank(p.carried)) return p.carried;
    return std::nullopt;
}

// The key of each pass's unit, in the order of d.passes.
static std::vector<std::string> rep_unit_keys(const RepData &d) {
    // All joins are made before any key is taken, since a join can change the root of earlier
    // passes. A unit given A and later rewritten from A to B would otherwise have the key 2:A for
    // one pass and 2:B for the other, and count as two units.
    RepUnits u;
    for (const RecPass &p : d.passes) {
        auto fin = rep_final_address(p);
        if (p.phase == 2 && fin && !rec_mac_is_blank(p.carried)) u.join(rep_mac(*fin), rep_mac(p.carried));
    }
    std::vector<std::string> keys;
    for (const RecPass &p : d.passes) {
        auto fin = rep_final_address(p);
        // A phase-2 pass without any usable address is a unit of its own, just like a phase-1
        // pass. The station id keeps equal record ids of different stations apart.
        keys.push_back(p.phase == 2 && fin ? "2:" + u.find(rep_mac(*fin)) : p.station_id + ":" + p.record_id);
    }
    return keys;
}

RepSummary rep_summary(const RepData &d, const RepOptions &o) {
    struct Unit {
        const RecPass *first = nullptr;
        bool first_ok = false, last_ok = false;
    };
    std::vector<std::string> keys = rep_unit_keys(d);
    std::map<std::string, Unit> units;
    for (size_t i = 0; i < d.passes.size(); i++) {
        auto v = rep_verdict(d.passes[i], d);
        // Must come before units[keys[i]], which creates the entry: a unit with only unjudged
        // passes would stay with a null first and be dereferenced below.
        if (!v) continue;
        Unit &u = units[keys[i]];
        if (!u.first) {
            u.first = &d.passes[i];
            u.first_ok = *v;
        }
        // Overwritten by each judged pass, so the latest decides. A unit that failed on Monday and
        // passed on Tuesday counts as passed, but in Monday's period, where it was first judged.
        u.last_ok = *v;
    }
    RepSummary s;
    std::map<std::string, RepCounts> by;
    std::map<std::string, int64_t> begins;  // the first time seen in each period, to order them
    auto period = [&](int64_t t) -> RepCounts & {
        std::string name = rep_period_of(t, o);
        RepCounts &c = by[name];
        c.period = name;
        // emplace changes nothing when the period is already known, so the next line lowers the
        // stored time if t is earlier.
        auto [it, added] = begins.emplace(name, t);
        if (!added && t < it->second) it->second = t;
        return c;
    };
    auto in_window = [&](const RecPass &p) {
        return p.started_utc_ms >= o.since_utc_ms && p.started_utc_ms < o.until_utc_ms;
    };
    for (const RecPass &p : d.passes) {
        if (!in_window(p)) continue;
        auto v = rep_verdict(p, d);
        RepCounts &c = period(p.started_utc_ms);
        // Period and total are raised together, so the totals are the sums over the periods. A
        // pass without a verdict adds to passes but not to failures.
        for (RepCounts *x : {&c, &s.total}) {
            x->passes++;
            if (v && !*v) x->failures++;
        }
    }
    for (const auto &[key, u] : units) {
        // A unit first judged before --since is left out of the unit figures, though its later
        // passes were counted above. With --since Tuesday, a unit that failed on Monday and passed
        // on Tuesday adds one pass and no unit.
        if (!in_window(*u.first)) continue;
        RepCounts &c = period(u.first->started_utc_ms);
        for (RepCounts *x : {&c, &s.total}) {
            x->units++;
            x->passed += u.last_ok;
            x->first_pass += u.first_ok;
        }
    }
    for (auto &[name, c] : by) s.periods.push_back(c);
    // The map hands the periods over in label order; the earliest time seen in each decides the
    // final order.
    std::sort(s.periods.begin(), s.periods.end(),
              [&](const RepCounts &a, const RepCounts &b) { return begins[a.period] < begins[b.period]; });
    return s;
}

// Null for any other code, upon which the caller prints the number itself: -7 becomes "download:
// result -7".
static const char *rep_download_cause(int16_t code) {
    switch (code) {
    case -1: return "download -1: no connection to the unit";
    case -2: return "download -2: no reply to the download request";
    case -3: return "download -3: download refused";
    case -4: return "download -4: a block not acknowledged";
    case -5: return "download -5: a block acknowledged with an error";
    }
    return nullptr;
}

// The causes one failing pass shows.
static std::vector<std::string> rep_causes(const RecPass &p) {
    std::vector<std::string> c;
    // An open pass gets this far only if its run is no longer alive, because rep_pareto drops
    // passes without a verdict.
    if (p.outcome == RecOutcome::Interrupted || p.outcome == RecOutcome::Open) {
        // The last step recorded tells where the pass stopped: "in" that step if it was not done,
        // "after" it if it was, and "after start" if there was no step. No other cause is looked
        // for.
        const RecStep *s = p.steps.empty() ? nullptr : &p.steps.back();
        c.push_back(std::string("interrupted ") + (s && s->state != RecStepState::Done ? "in " : "after ") +
                    (s ? rec_step_kind_name(s->kind) : "start"));
        return c;
    }
    if (p.outcome == RecOutcome::DownloadFailed) {
        const RecStep *s = rep_step_of(p, RecStepKind::Firmware);
        const char *why = s && s->result ? rep_download_cause(*s->result) : nullptr;
        c.push_back(why ? why
                        : "download: result " + (s && s->result ? std::to_string(*s->result) : std::string("unknown")));
        return c;
    }
    // A missing reply count is no cause; only a recorded count of zero is.
    if (p.ident_replies && *p.ident_replies == 0) c.push_back("identification: no good reply");
    if (p.model_check == RecCheck::Wrong) c.push_back("model name check");
    if (p.name_check == RecCheck::Wrong) c.push_back("server name check");
    if (p.label_check == RecCheck::Wrong) c.push_back("MAC address does not match the label");
    for (const RecRow &r : p.rows)
        if (r.state == 2) c.push_back("table row " + rep_cp437(r.label));
    // Gives every failing pass at least one cause, so none drops out of the Pareto.
    if (c.empty()) c.push_back("other");
    return c;
}

std::vector<RepCause> rep_pareto(const RepData &d, const RepOptions &o) {
    std::map<std::string, int64_t> counts;
    for (const RecPass *p : rep_window(d, o)) {
        auto v = rep_verdict(*p, d);
        // Tests for a missing verdict before reading it, then skips passes that passed.
        if (!v || *v) continue;
        std::vector<std::string> causes = rep_causes(*p);
        // std::unique removes only neighbouring equals, hence the sort. Without the two lines, a
        // pass with two failing rows of the same label would count twice for that cause.
        std::sort(causes.begin(), causes.end());
        causes.erase(std::unique(causes.begin(), causes.end()), causes.end());
        for (const std::string &c : causes) counts[c]++;
    }
    std::vector<RepCause> out;
    for (const auto &[name, n] : counts) out.push_back(RepCause{name, n});
    // The map yields causes by name and the stable sort keeps that order among equal counts, so
    // the same data gives the same list each time.
    std::stable_sort(out.begin(), out.end(), [](const RepCause &a, const RepCause &b) { return a.count > b.count; });
    return out;
}

std::vector<RepDuplicate> rep_duplicates(const std::vector<RecLedgerEntry> &ledger) {
    std::map<RecMac, std::vector<RecLedgerEntry>> by;
    for (const RecLedgerEntry &e : ledger) by[e.address].push_back(e);
    std::vector<RepDuplicate> out;
    for (auto &[address, entries] : by) {
        // Entry j went to the unit of an earlier entry i when i's rule says the unit that
        // carried j's previous address is i's unit; units are the groups that makes.
        std::vector<size_t> unit(entries.size());
        // Each entry starts as a unit of its own, numbered by its index.
        std::iota(unit.begin(), unit.end(), 0);
        for (size_t j = 1; j < entries.size(); j++)
            for (size_t i = 0; i < j; i++)
                if (rec_ledger_same_unit(entries[i], entries[j].previous)) {
                    // Entry i already has its final number, so chains collapse: if entry 1 matches
                    // 0 and entry 2 matches 1, all three get 0 and the address is not reported.
                    // The first match ends the search.
                    unit[j] = unit[i];
                    break;
                }
        std::vector<size_t> distinct = unit;
        std::sort(distinct.begin(), distinct.end());
        // Counts the different numbers: units 0, 0, 2 give 2, which makes the address a duplicate.
        int n = (int)(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
        if (n > 1) out.push_back(RepDuplicate{address, n, entries});
    }
    return out;
}

// Looks at all loaded passes and not at rep_window, so a unit left half done before --since is
// still listed.
std::vector<const RecPass *> rep_interrupted(const RepData &d, std::vector<const RecPass *> *running) {
    std::vector<const RecPass *> half;
    for (const RecPass &p : d.passes) {
        if (p.outcome == RecOutcome::Interrupted) half.push_back(&p);
        if (p.outcome != RecOutcome::Open) continue;
        auto it = d.run_alive.find(p.run_id);
        bool alive = it != d.run_alive.end() && it->second;
        if (!alive) half.push_back(&p);
        else if (running) running->push_back(&p);
    }
    return half;
}

// Names the first step not marked done. A pass with no steps, or with all of them done, was
// stopped between two steps.
std::string rep_half_done_step(const RecPass &p) {
    for (const RecStep &s : p.steps)
        if (s.state != RecStepState::Done) {
            std::string t = std::string(rec_step_kind_name(s.kind)) + " " + rep_mac(s.address);
            if (s.kind == RecStepKind::MacWrite) t += " flag " + std::to_string(s.flag);
            return t;
        }
    return "between steps";
}
