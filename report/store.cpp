// The reports of a station's store computed in the store: SQL aggregates over the window
// (a board's first pass found through the index of boards), so memory does not grow with
// the history. Every query reads the view `rp`, one row a pass with its board and verdict,
// which each schema version gets in its own way.
#include "report/store.h"

#include <algorithm>

namespace {

// Opens a store, builds the temporary view rp over it and answers each report with SQL.
// rep_store_open must succeed before any other call: it registers period(), starts the read
// transaction, records the live runs and, for schema 1, assigns the boards that rp joins. The
// report functions then bind the window in a fixed order and let row callbacks fill maps or
// vectors through a context pointer. An error ends a report with false and its text in st.err.
// RepStore carries the connection, the options and the cached period span between them.
bool rep_no_row(RecSqlStmt *, void *) { return true; }

bool rep_run(RepStore &st, const char *sql, const std::vector<RecSqlArg> &args, bool (*fn)(RecSqlStmt *, void *),
             void *ctx) {
    RecError e;
    // A null fn is replaced by a callback that ignores the rows, for statements run only for their
    // effect. st.err is written only on failure.
    if (rec_sql_each(st.q, sql, args, fn ? fn : rep_no_row, ctx, &e)) return true;
    st.err = e.text;
    return false;
}

// SQL's period(ms): the start of the period, remembered for the span it covers, since rows
// mostly come in time order.
int64_t rep_store_period(int64_t ms, void *ctx) {
    auto *st = static_cast<RepStore *>(ctx);
    // The cached span includes its start and excludes its end. Finding a period again for every
    // row would mean local time arithmetic each time.
    if (ms >= st->span_start && ms < st->span_end) return st->span_start;
    int64_t start = rep_period_start(ms, st->o);
    // A length the period is expected to reach, to be tested below. A day is guessed at 22 hours
    // because a day on which the clocks go forward is shorter than 24.
    int64_t guess = st->o.period == RepPeriod::Hour  ? 3'600'000
                    : st->o.period == RepPeriod::Day ? 22 * 3'600'000
                                                     : 60'000;  // shifts: no span is known
    st->span_start = start;
    // If the last millisecond of the guess still has the same start, the whole guess lies in this
    // period and can be remembered. Otherwise only the part up to ms itself is known to belong to
    // it.
    st->span_end = rep_period_start(start + guess - 1, st->o) == start ? start + guess : ms + 1;
    // A time beyond the guess leaves nothing useful to remember: at 23:30 the day's guess ended at
    // 22:00. Equal bounds match no time, so the next row computes its period afresh.
    if (st->span_end <= ms) st->span_start = st->span_end = 0;
    return start;
}

// The verdict of a pass in SQL: 1 passed, 0 failed, NULL judges nothing (ESC before a
// result, or still running on a station that is alive now).
#define REP_OK_SQL(p)                                                               \
    "CASE " p                                                                       \
    ".outcome WHEN 'pass' THEN 1 WHEN 'fail' THEN 0 WHEN 'download_failed' THEN 0 " \
    "WHEN 'interrupted' THEN 0 WHEN 'open' THEN (CASE WHEN " p                      \
    ".run_id IN (SELECT run_id FROM temp.rep_alive) THEN NULL ELSE 0 END) END"

// Schema 1 keeps no board ids: the rule gives them, in one pass over the store in the
// station's order, its book of addresses in a temporary table.
struct RepV1Book {
    // Prepared once and run for each pass or address: find and give work on rep_addr, add writes
    // rep_board.
    RecSqlStmt *find = nullptr, *give = nullptr, *add = nullptr;
    RecError e;
    // Stays false after the first failure, so later statements are skipped and e keeps the first
    // error. The rule's callbacks have no other way to report one.
    bool ok = true;
    int64_t board = 0;
    bool shared = false, found = false;
};

bool rep_v1_found(RecSqlStmt *row, void *ctx) {
    auto *b = static_cast<RepV1Book *>(ctx);
    b->found = true;
    b->board = rec_sql_int(row, 0);
    b->shared = rec_sql_int(row, 1) != 0;
    // The address is the primary key, so there is no second row to wait for.
    return false;
}

bool rep_v1_find(void *ctx, uint64_t address, int64_t *board, bool *shared) {
    auto *b = static_cast<RepV1Book *>(ctx);
    // Without the reset a miss would look like a hit on the address asked before. After a miss
    // board and shared still hold old values, so only the return value tells whether they count.
    b->found = false;
    b->ok = b->ok && rec_sql_run(b->find, {RecSqlArg::of((int64_t)address)}, rep_v1_found, b, &b->e);
    *board = b->board;
    *shared = b->shared;
    return b->found;
}

void rep_v1_give(void *ctx, uint64_t address, int64_t board) {
    auto *b = static_cast<RepV1Book *>(ctx);
    // The rule expects no result from this callback; a failure stays in ok, which rep_v1_pass
    // tests once the board is assigned.
    b->ok =
        b->ok && rec_sql_run(b->give, {RecSqlArg::of((int64_t)address), RecSqlArg::of(board)}, nullptr, nullptr, &b->e);
}

// The context of the pass callback: rule keeps the last board number from row to row, and its own
// ctx points to the same book.
struct RepV1Pass {
    RepV1Book *book;
    RepBook rule;
};

// Handles one pass of the ordered query: its writes are unpacked, the rule gives the board, and
// the result goes to rep_board under the pass's rowid. Column 4 is the rework flag, which is
// passed on unchanged.
bool rep_v1_pass(RecSqlStmt *row, void *ctx) {
    auto *v = static_cast<RepV1Pass *>(ctx);
    RecMac carried{};
    std::string_view c = rec_sql_bytes(row, 2);
    if (!rec_mac_parse(std::string(c).c_str(), &carried)) carried = RecMac{};  // blank: a board of its own
    std::vector<RepWrite> writes;
    std::string_view w = rec_sql_bytes(row, 3);  // "ADDRESS:confirmed,..." in step order
    // An entry has 14 characters, twelve hex digits, a colon and a digit, and a comma follows all
    // but the last. "02A0B1C2D3E4:1,02A0B1C2D3E5:0" has 29: the first round removes 15 and the
    // second the remaining 14.
    while (w.size() >= 14) {
        RepWrite x;
        if (rec_mac_parse(std::string(w.substr(0, 12)).c_str(), &x.address)) {
            // Position 13 is the digit after the colon; 1 means the write's result was 0.
            x.confirmed = w[13] == '1';
            writes.push_back(x);
        }
        w.remove_prefix(std::min(w.size(), (size_t)15));
    }
    RepBoardOf b = rep_board_assign(v->rule, carried, writes);
    RepV1Book *k = v->book;
    k->ok = k->ok && rec_sql_run(k->add,
                                 {RecSqlArg::of(rec_sql_int(row, 0)), RecSqlArg::of(b.board),
                                  RecSqlArg::of((int64_t)b.ambiguous), RecSqlArg::of(rec_sql_int(row, 4))},
                                 nullptr, nullptr, &k->e);
    // false ends the walk over the passes once a statement has failed.
    return k->ok;
}

bool rep_v1_boards(RepStore &st) {
    // rep_addr is the rule's book and lasts only for this function; rep_board is the result, which
    // the view rp joins, and stays.
    if (!rep_run(st,
                 "CREATE TEMP TABLE rep_addr (address INTEGER PRIMARY KEY, board INTEGER NOT NULL, "
                 "shared INTEGER NOT NULL)",
                 {}, nullptr, nullptr) ||
        !rep_run(st,
                 "CREATE TEMP TABLE rep_board (rid INTEGER PRIMARY KEY, board INTEGER NOT NULL, "
                 "ambiguous INTEGER NOT NULL, rework INTEGER NOT NULL)",
                 {}, nullptr, nullptr))
        return false;
    RepV1Book book;
    book.find = rec_sql_prepare(st.q, "SELECT board, shared FROM temp.rep_addr WHERE address = ?1", &book.e);
    // The first board given an address is inserted as not shared. A later one compares the old
    // board with the new before replacing it: boards 3, 5, 5 leave board 5 with shared 1, since
    // the flag is never cleared.
    book.give = rec_sql_prepare(st.q,
                                "INSERT INTO temp.rep_addr VALUES (?1, ?2, 0) ON CONFLICT (address) DO UPDATE "
                                "SET shared = shared OR board <> excluded.board, board = excluded.board",
                                &book.e);
    book.add = rec_sql_prepare(st.q, "INSERT INTO temp.rep_board VALUES (?1, ?2, ?3, ?4)", &book.e);
    // The last board number starts at 0, so the first board becomes 1.
    RepV1Pass v{&book, RepBook{rep_v1_find, rep_v1_give, &book, 0}};
    // The order by run and seq is essential, because the rule looks only at addresses left by
    // earlier passes. Writes come in step order; one with no result yet counts as unconfirmed,
    // since NULL IS 0 is false, and one with result -1 is left out. book.ok is tested as well,
    // because a callback that stops the rows does not by itself make the query fail.
    bool ok = book.find && book.give && book.add &&
              rec_sql_each(st.q,
                           "SELECT p.rowid, p.run_id, p.address_carried, (SELECT group_concat(s.address || ':' || "
                           "(s.result IS 0), ',') FROM (SELECT address, result FROM steps WHERE record_id = "
                           "p.record_id AND kind = 'mac_write' AND flag = 1 AND (result IS NULL OR result <> -1) "
                           "ORDER BY step_no) s), EXISTS (SELECT 1 FROM pass_events e WHERE e.record_id = p.record_id "
                           "AND e.kind = 'f1_factory_reset') FROM passes p ORDER BY p.run_id, p.seq",
                           {}, rep_v1_pass, &v, &book.e) &&
              book.ok;
    // Ended on success and failure alike, and before the table that two of them use is dropped.
    for (RecSqlStmt *s : {book.find, book.give, book.add}) rec_sql_finalize(s);
    if (!ok) st.err = book.e.text;
    // The index is made after the rows are in, and serves the lookups by board in the summary and
    // in a board's history.
    return ok && rep_run(st, "DROP TABLE temp.rep_addr", {}, nullptr, nullptr) &&
           rep_run(st, "CREATE INDEX temp.rep_board_board ON rep_board (board)", {}, nullptr, nullptr);
}

bool rep_alive_runs(RepStore &st) {
    if (!rep_run(st, "CREATE TEMP TABLE rep_alive (run_id INTEGER PRIMARY KEY)", {}, nullptr, nullptr)) return false;
    // The runs are gathered first and asked about once the query has ended. Only runs with an open
    // pass matter, since the verdict looks at rep_alive for that outcome alone.
    std::vector<int64_t> open;
    auto collect = [](RecSqlStmt *row, void *ctx) {
        static_cast<std::vector<int64_t> *>(ctx)->push_back(rec_sql_int(row, 0));
        return true;
    };
    if (!rep_run(st, "SELECT DISTINCT run_id FROM passes WHERE outcome = 'open'", {}, collect, &open)) return false;
    // Runs that are not alive get no row, which makes their open passes failures with verdict 0.
    for (int64_t run : open)
        if (rec_read_run_alive(rec_sql_reader(st.q), run) &&
            !rep_run(st, "INSERT INTO temp.rep_alive VALUES (?1)", {RecSqlArg::of(run)}, nullptr, nullptr))
            return false;
    return true;
}

}  // namespace

// st.o has to be filled in beforehand, since period() reads the zone's periods and shifts through
// it.
bool rep_store_open(RepStore &st, const std::string &path) {
    RecError e;
    st.q = rec_sql_open(path.c_str(), &st.version, &e);
    if (!st.q) {
        st.err = e.text;
        return false;
    }
    // The function keeps a pointer to st, so st must stay at the same address until the store is
    // closed.
    rec_sql_period(st.q, rep_store_period, &st);
    // One read transaction: every query of the report sees the same commit.
    if (!rep_run(st, "BEGIN", {}, nullptr, nullptr) || !rep_alive_runs(st)) return false;
    // Schema 1 has no clock_stepped, so the view gives NULL for stepped, and the summary counts
    // such passes as step_unknown.
    if (st.version < 2) {
        if (!rep_v1_boards(st)) return false;
        return rep_run(st,
                       "CREATE TEMP VIEW rp AS SELECT p.rowid AS rid, p.record_id, b.board, b.ambiguous, p.run_id, "
                       "p.seq, p.started_utc_ms AS t, p.training, " REP_OK_SQL(
                           "p") " AS ok, b.rework, NULL AS stepped "
                                "FROM passes p JOIN temp.rep_board b ON b.rid = p.rowid",
                       {}, nullptr, nullptr);
    }
    // From schema 2 on, board and ambiguity are columns of passes. A pass is reworked when its
    // rework count is above 0 or its first banner is not 0; where first_banner is NULL, banner
    // stands in, and where both are, 0.
    return rep_run(st,
                   "CREATE TEMP VIEW rp AS SELECT p.rowid AS rid, p.record_id, p.board_id AS board, p.board_ambiguous "
                   "AS ambiguous, p.run_id, p.seq, p.started_utc_ms AS t, p.training, " REP_OK_SQL(
                       "p") " AS ok, p.rework > 0 OR coalesce(p.first_banner, p.banner, 0) <> 0 AS rework, "
                            "p.clock_stepped AS stepped FROM passes p",
                   {}, nullptr, nullptr);
}

void rep_store_close(RepStore &st) {
    rec_sql_close(st.q);
    st.q = nullptr;
}

std::vector<RecSqlArg> rep_store_window(const RepStore &st) {
    // The queries of the summary, the Pareto, the duplicates and the half-done passes number their
    // parameters by this order: ?1 the start, ?2 the end, ?3 whether training counts.
    return {RecSqlArg::of(st.o.since_utc_ms), RecSqlArg::of(st.o.until_utc_ms), RecSqlArg::of((int64_t)st.o.training)};
}

namespace {

// Shared by the summary's two queries, so that pass counts and board counts of one period meet in
// the same entry, whichever query names the period first.
struct RepPeriods {
    std::map<int64_t, RepCounts> by;
    RepSummary *s;
    const RepOptions *o;
    RepCounts &at(int64_t start) {
        RepCounts &c = by[start];
        // An empty label marks an entry just made by the lookup.
        if (c.period.empty()) c.period = rep_period_of(start, *o);
        return c;
    }
};

bool rep_pass_counts(RecSqlStmt *row, void *ctx) {
    auto *p = static_cast<RepPeriods *>(ctx);
    RepCounts &c = p->at(rec_sql_int(row, 0));
    // Each row is one period; adding it to the total as well saves a query for the whole window.
    for (RepCounts *x : {&c, &p->s->total}) {
        x->passes += rec_sql_int(row, 1);
        x->failures += rec_sql_int(row, 2);
    }
    p->s->ambiguous += rec_sql_int(row, 3);
    p->s->stepped += rec_sql_int(row, 4);
    p->s->step_unknown += rec_sql_int(row, 5);
    return true;
}

bool rep_board_counts(RecSqlStmt *row, void *ctx) {
    // A row holds the period of the boards' first judged passes, then units, passed and
    // first_pass, in the order rep_boards_sql selects them.
    auto *p = static_cast<RepPeriods *>(ctx);
    RepCounts &c = p->at(rec_sql_int(row, 0));
    for (RepCounts *x : {&c, &p->s->total}) {
        x->units += rec_sql_int(row, 1);
        x->passed += rec_sql_int(row, 2);
        x->first_pass += rec_sql_int(row, 3);
    }
    return true;
}

}  // namespace

// A board counts in the window when its first judged pass (by run, then seq) started in
// it; its passes after --until are not looked at. The key orders a station's passes: a
// run has fewer than 2^24 passes.
static const char rep_boards_sql[] =
    "WITH b AS (SELECT board, min(run_id * 16777216 + seq) AS k, t, ok, rework, count(*) AS n FROM rp "
    "WHERE ok IS NOT NULL AND t < ?2 AND (?3 OR training = 0) %s GROUP BY board) "
    "SELECT period(t), count(*), sum(CASE WHEN n = 1 THEN ok ELSE (SELECT r.ok FROM rp r WHERE r.board = b.board "
    "AND r.ok IS NOT NULL AND r.t < ?2 AND (?3 OR r.training = 0) ORDER BY r.run_id DESC, r.seq DESC LIMIT 1) END), "
    "sum(n = 1 AND ok = 1 AND rework = 0) FROM b WHERE t >= ?1 AND t < ?2 GROUP BY 1";

// Passes are counted by their own start and boards by the start of their first judged pass, so the
// two queries may name different periods. Training passes left out are counted by a third.
bool rep_store_summary(RepStore &st, RepSummary *s) {
    RepPeriods p{{}, s, &st.o};
    std::vector<RecSqlArg> w = rep_store_window(st);
    if (!rep_run(st,
                 "SELECT period(t), count(*), count(CASE WHEN ok = 0 THEN 1 END), count(CASE WHEN ambiguous THEN 1 "
                 "END), count(CASE WHEN stepped THEN 1 END), count(CASE WHEN stepped IS NULL THEN 1 END) FROM rp WHERE "
                 "t >= ?1 AND t < ?2 AND (?3 OR training = 0) GROUP BY 1",
                 w, rep_pass_counts, &p))
        return false;
    // Over a window only the boards seen in it are looked up; over the whole history all.
    bool whole = st.o.since_utc_ms == INT64_MIN;
    // The 128 bytes beyond the template have to hold the inserted condition, which is about 85
    // characters long. A longer one would be cut off and leave broken SQL.
    char sql[sizeof rep_boards_sql + 128];
    // The template is a format string, so a percent sign of SQL's own would have to be doubled.
    // The condition narrows the boards, not their passes: a chosen board's passes before --since
    // still count in min(), so its true first pass is found.
    snprintf(sql, sizeof sql, rep_boards_sql,
             whole ? "" : "AND board IN (SELECT board FROM rp WHERE t >= ?1 AND t < ?2 AND (?3 OR training = 0))");
    // Relies on SQLite's rule that with a single min() the plain columns t, ok and rework come
    // from the row that holds the minimum. Run 2, seq 5 has the key 33554437, after every key of
    // run 1. A board with one judged pass needs no lookup of its last.
    if (!rep_run(st, sql, w, rep_board_counts, &p)) return false;
    auto count_training = [](RecSqlStmt *row, void *ctx) {
        *static_cast<int64_t *>(ctx) = rec_sql_int(row, 0);
        // A count gives one row, so the walk can stop there.
        return false;
    };
    // With --training nothing is left out, and the number keeps the value it came with.
    if (!st.o.training &&
        !rep_run(st, "SELECT count(*) FROM passes WHERE started_utc_ms >= ?1 AND started_utc_ms < ?2 AND training <> 0",
                 {w[0], w[1]}, count_training, &s->training_left_out))
        return false;
    for (auto &[start, c] : p.by) s->periods.push_back(c);
    return true;
}

// ---- failures --------------------------------------------------------------------------

namespace {

// A row of the causes' query: what kind of cause (0 a check or "other", 1 a table row,
// 2 a download result, 3 where a half-done pass stopped), its key and its count.
bool rep_add_cause(RecSqlStmt *row, void *ctx) {
    // Adds rather than assigns, because different keys can end in the same text:
    // "mac_write:done,firmware:open" and "firmware:open" both read "interrupted in firmware".
    auto *m = static_cast<std::map<std::string, int64_t> *>(ctx);
    std::string key(rec_sql_bytes(row, 1));
    int64_t n = rec_sql_int(row, 2);
    switch (rec_sql_int(row, 0)) {
    case 0: (*m)[key] += n; break;
    case 1: (*m)["table row " + rep_cp437(key)] += n; break;
    case 2:
        (*m)[rep_download_cause_of(
            rec_sql_is_null(row, 1) ? std::nullopt : std::optional<int16_t>((int16_t)rec_sql_int(row, 1)))] += n;
        break;
    default: (*m)["interrupted " + rep_half_done_at(rep_store_steps_of(key))] += n;
    }
    return true;
}

}  // namespace

// The causes of the failing passes in the window, as rep_pareto counts them in memory:
// each pass once for each cause it shows.
bool rep_store_pareto(RepStore &st, std::vector<RepCause> *out) {
    std::vector<RecSqlArg> w = rep_store_window(st);
    std::map<std::string, int64_t> counts;
    // f is materialized so that the branches share one reading of the failing passes. Each check
    // has a branch of its own, so a pass that fails two is counted in both; "other" takes failed
    // passes that match no check and have no row in state 2. The distinct count keeps two failed
    // rows with one label from counting a pass twice. Open passes reach f only when their run is
    // not alive, as rp.ok is NULL otherwise.
    bool ok = rep_run(
        st,
        "WITH f AS MATERIALIZED (SELECT record_id, outcome, ident_replies, model_check, name_check, label_check "
        "FROM rp JOIN passes USING (record_id) WHERE rp.t >= ?1 AND rp.t < ?2 AND (?3 OR rp.training = 0) AND "
        "rp.ok = 0) "
        "SELECT 0, c, count(*) FROM (SELECT 'identification: no good reply' AS c FROM f WHERE outcome = 'fail' AND "
        "ident_replies = 0 UNION ALL SELECT 'model name check' FROM f WHERE outcome = 'fail' AND model_check <> 0 "
        "UNION ALL SELECT 'server name check' FROM f WHERE outcome = 'fail' AND name_check <> 0 UNION ALL SELECT "
        "'MAC address does not match the label' FROM f WHERE outcome = 'fail' AND label_check <> 0 UNION ALL SELECT "
        "'other' FROM f WHERE outcome = 'fail' AND ident_replies IS NOT 0 AND model_check IS NOT 1 AND name_check "
        "IS NOT 1 AND label_check IS NOT 1 AND NOT EXISTS (SELECT 1 FROM pass_rows r WHERE r.record_id = "
        "f.record_id AND r.state = 2)) GROUP BY c "
        "UNION ALL SELECT 1, label, count(DISTINCT f.record_id) FROM f JOIN pass_rows r USING (record_id) WHERE "
        "f.outcome = 'fail' AND r.state = 2 GROUP BY label "
        "UNION ALL SELECT 2, code, count(*) FROM (SELECT (SELECT result FROM steps s WHERE s.record_id = "
        "f.record_id AND s.kind = 'firmware' ORDER BY step_no DESC LIMIT 1) AS code FROM f WHERE outcome = "
        "'download_failed') GROUP BY code "
        "UNION ALL SELECT 3, at, count(*) FROM (SELECT (SELECT group_concat(kind || ':' || state, ',') FROM (SELECT "
        "kind, state FROM steps s WHERE s.record_id = f.record_id ORDER BY step_no)) AS at FROM f WHERE outcome IN "
        "('interrupted', 'open')) GROUP BY at",
        w, rep_add_cause, &counts);
    if (!ok) return false;
    // The map gives the names in order, and the stable sort keeps it among equal counts, as
    // rep_pareto does.
    for (const auto &[name, n] : counts) out->push_back(RepCause{name, n});
    std::stable_sort(out->begin(), out->end(), [](const RepCause &a, const RepCause &b) { return a.count > b.count; });
    return true;
}

// An empty string gives no steps, which rep_half_done_at words as "before any step".
std::vector<RecStep> rep_store_steps_of(const std::string &kinds) {
    // "mac_write:done,firmware:open": what rep_half_done_at needs of the journal.
    std::vector<RecStep> steps;
    size_t at = 0;
    while (at < kinds.size()) {
        size_t end = kinds.find(',', at);
        // The last entry has no comma after it. In "mac_write:done,firmware:open" the first ends
        // at 14 and the second, from 15, at the length 28.
        if (end == std::string::npos) end = kinds.size();
        std::string one = kinds.substr(at, end - at);
        size_t colon = one.find(':');
        RecStep s;
        std::string kind = one.substr(0, colon), state = colon == std::string::npos ? "" : one.substr(colon + 1);
        for (RecStepKind k : {RecStepKind::MacWrite, RecStepKind::Firmware, RecStepKind::FactoryReset})
            if (kind == rec_step_kind_name(k)) s.kind = k;
        // Every state but done becomes Open, interrupted too. That is enough here, because
        // rep_half_done_at asks only whether a step is done.
        s.state = state == "done" ? RecStepState::Done : RecStepState::Open;
        steps.push_back(s);
        // Steps over the comma; after the last entry it lands past the end and stops the loop.
        at = end + 1;
    }
    return steps;
}

// ---- duplicates --------------------------------------------------------------------------

namespace {

bool rep_dup_address(RecSqlStmt *row, void *ctx) {
    auto *out = static_cast<std::vector<RepDuplicate> *>(ctx);
    RepDuplicate d;
    // An address that does not parse is passed over and the walk goes on, since the entries are
    // looked up by the parsed address.
    if (!rec_mac_parse(std::string(rec_sql_bytes(row, 0)).c_str(), &d.address)) return true;
    d.units = (int)rec_sql_int(row, 1);
    out->push_back(d);
    return true;
}

bool rep_dup_entry(RecSqlStmt *row, void *ctx) {
    auto *d = static_cast<RepDuplicate *>(ctx);
    RecLedgerEntry e;
    e.address = d->address;
    RecMac prev{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    (void)rec_mac_parse(std::string(rec_sql_bytes(row, 0)).c_str(), &prev);
    // Set in every entry, whereas label stays empty when the stored text is no address.
    e.previous = prev;
    RecMac label;
    if (rec_mac_parse(std::string(rec_sql_bytes(row, 1)).c_str(), &label)) e.label = label;
    e.written_utc_ms = rec_sql_int(row, 2);
    // A NULL result is left empty, so that a write with no answer is not taken for result 0, a
    // confirmed one.
    if (!rec_sql_is_null(row, 3)) e.result = (int16_t)rec_sql_int(row, 3);
    e.record_id = std::string(rec_sql_bytes(row, 4));
    e.station_id = std::string(rec_sql_bytes(row, 5));
    e.training = rec_sql_int(row, 6) != 0;
    // entries and boards grow together, so the same index in both speaks of one write.
    d->entries.push_back(e);
    d->boards.push_back(rec_sql_int(row, 7));
    return true;
}

}  // namespace

// Addresses given to more than one board; over a window, those given in it (with every
// entry of theirs, also those before it).
bool rep_store_duplicates(RepStore &st, std::vector<RepDuplicate> *out) {
    std::vector<RecSqlArg> w = rep_store_window(st);
    // Both ends must be open for the plain query. It uses only ?3, yet all three values are bound,
    // because SQLite counts parameters up to the highest number. The window query first picks
    // addresses written in the window, then counts their writes at any time: one given to board 1
    // earlier and to board 7 in the window is listed, one given to both earlier is not.
    bool whole = st.o.since_utc_ms == INT64_MIN && st.o.until_utc_ms == INT64_MAX;
    // Only an address written more than once can have gone to two boards: the index of
    // the addresses given finds those first, the boards are counted for them alone.
    const char *sql = whole ? "WITH twice AS (SELECT address FROM steps WHERE kind = 'mac_write' AND flag = 1 "
                              "GROUP BY address HAVING count(*) > 1) "
                              "SELECT l.address, count(DISTINCT rp.board) FROM twice JOIN ledger l USING (address) "
                              "JOIN rp USING (record_id) WHERE (?3 OR l.training = 0) GROUP BY l.address "
                              "HAVING count(DISTINCT rp.board) > 1"
                            : "WITH twice AS (SELECT address FROM steps WHERE kind = 'mac_write' AND flag = 1 AND "
                              "address IN (SELECT s.address FROM passes p JOIN steps s USING (record_id) WHERE "
                              "p.started_utc_ms >= ?1 AND p.started_utc_ms < ?2 AND s.kind = 'mac_write' AND s.flag = "
                              "1) GROUP BY address HAVING count(*) > 1) "
                              "SELECT l.address, count(DISTINCT rp.board) FROM twice JOIN ledger l USING (address) "
                              "JOIN rp USING (record_id) WHERE (?3 OR l.training = 0) GROUP BY l.address "
                              "HAVING count(DISTINCT rp.board) > 1";
    if (!rep_run(st, sql, w, rep_dup_address, out)) return false;
    // The entries are read after the first query has ended, with one query for each address. It
    // has no time limit and follows run and seq, the station's order.
    for (RepDuplicate &d : *out) {
        char hex[13];
        rec_mac_hex(d.address, hex);
        if (!rep_run(st,
                     "SELECT l.previous_address, l.label, l.written_utc_ms, l.result, l.record_id, l.station_id, "
                     "l.training, rp.board FROM ledger l JOIN rp USING (record_id) WHERE l.address = ?1 AND (?2 OR "
                     "l.training = 0) ORDER BY rp.run_id, rp.seq",
                     {RecSqlArg::of(std::string(hex)), RecSqlArg::of((int64_t)st.o.training)}, rep_dup_entry, &d))
            return false;
    }
    return true;
}

// ---- half-done passes and a board's history ------------------------------------------------

namespace {

struct RepPassRead {
    RepStore *st;
    std::vector<RepUnitPass> *out;
};

// The column numbers follow the list in REP_PASS_COLUMNS, 0 to 11; a column added there in the
// middle shifts them all.
bool rep_pass_row(RecSqlStmt *row, void *ctx) {
    auto *r = static_cast<RepPassRead *>(ctx);
    RepUnitPass u;
    RecPass &p = u.p;
    p.record_id = std::string(rec_sql_bytes(row, 0));
    p.started_utc_ms = rec_sql_int(row, 1);
    std::string outcome(rec_sql_bytes(row, 2));
    // The store holds outcomes as names, which are matched against the program's own; an unknown
    // name leaves the default of RecPass.
    for (RecOutcome o : {RecOutcome::Open, RecOutcome::Passed, RecOutcome::Failed, RecOutcome::DownloadFailed,
                         RecOutcome::Aborted, RecOutcome::Interrupted})
        if (outcome == rec_outcome_name(o)) p.outcome = o;
    // Addresses as stored: what the file holds is shown, parsed or not.
    u.carried = std::string(rec_sql_bytes(row, 3));
    (void)rec_mac_parse(u.carried.c_str(), &p.carried);
    RecMac m;
    if (rec_mac_parse(std::string(rec_sql_bytes(row, 4)).c_str(), &m)) p.label = m;
    p.model = std::string(rec_sql_bytes(row, 5));
    p.server_name = std::string(rec_sql_bytes(row, 6));
    u.board = rec_sql_int(row, 7);
    u.ambiguous = rec_sql_int(row, 8) != 0;
    // NULL stays empty, so that a clock nobody could judge is not shown as steady.
    if (!rec_sql_is_null(row, 9)) u.stepped = rec_sql_int(row, 9) != 0;
    p.run_id = rec_sql_int(row, 10);
    if (rec_mac_parse(std::string(rec_sql_bytes(row, 11)).c_str(), &m)) p.tested = m;
    // p refers into u, so nothing may read it after the move.
    r->out->push_back(std::move(u));
    return true;
}

bool rep_step_row(RecSqlStmt *row, void *ctx) {
    auto *p = static_cast<RecPass *>(ctx);
    RecStep s;
    std::string kind(rec_sql_bytes(row, 0)), state(rec_sql_bytes(row, 1));
    for (RecStepKind k : {RecStepKind::MacWrite, RecStepKind::Firmware, RecStepKind::FactoryReset})
        if (kind == rec_step_kind_name(k)) s.kind = k;
    // Unlike rep_store_steps_of, this keeps interrupted apart from open.
    for (RecStepState x : {RecStepState::Open, RecStepState::Done, RecStepState::Interrupted})
        if (state == rec_step_state_name(x)) s.state = x;
    (void)rec_mac_parse(std::string(rec_sql_bytes(row, 2)).c_str(), &s.address);
    s.flag = (int16_t)rec_sql_int(row, 3);
    if (!rec_sql_is_null(row, 4)) s.result = (int16_t)rec_sql_int(row, 4);
    s.started_utc_ms = rec_sql_int(row, 5);
    p->steps.push_back(s);
    return true;
}

bool rep_failed_row(RecSqlStmt *row, void *ctx) {
    auto *p = static_cast<RecPass *>(ctx);
    // Takes the table rows in every state, not only the failed ones; the values follow the order
    // of RecRow's members.
    p->rows.push_back(RecRow{std::string(rec_sql_bytes(row, 0)), (uint32_t)rec_sql_int(row, 1),
                             (uint32_t)rec_sql_int(row, 2), (uint32_t)rec_sql_int(row, 3),
                             (int16_t)rec_sql_int(row, 4)});
    return true;
}

// Ends with a space so that a WHERE can follow directly. rp supplies board, ambiguity and clock
// step, passes the stored fields.
#define REP_PASS_COLUMNS                                                                                    \
    "SELECT p.record_id, p.started_utc_ms, p.outcome, p.address_carried, p.label, p.model, p.server_name, " \
    "rp.board, rp.ambiguous, rp.stepped, p.run_id, p.address_tested FROM rp JOIN passes p USING (record_id) "

bool rep_read_parts(RepStore &st, std::vector<RepUnitPass> &v) {
    // Runs once the list is complete: the callbacks write through &u.p, which would dangle if the
    // vector grew meanwhile. Each pass costs two queries.
    for (RepUnitPass &u : v)
        if (!rep_run(st,
                     "SELECT kind, state, address, flag, result, started_utc_ms FROM steps WHERE record_id = ?1 "
                     "ORDER BY step_no",
                     {RecSqlArg::of(u.p.record_id)}, rep_step_row, &u.p) ||
            !rep_run(st,
                     "SELECT label, sent, received, errors, state FROM pass_rows WHERE record_id = ?1 ORDER BY "
                     "row_no",
                     {RecSqlArg::of(u.p.record_id)}, rep_failed_row, &u.p))
            return false;
    return true;
}

}  // namespace

bool rep_store_half_done(RepStore &st, std::vector<RepUnitPass> *half, std::vector<RepUnitPass> *running) {
    std::vector<RecSqlArg> w = rep_store_window(st);
    RepPassRead h{&st, half}, r{&st, running};
    // The verdict splits the passes: an interrupted one, or an open one whose run is not alive,
    // has 0 and is half done, while an open one on a live run has NULL and is running. Both
    // vectors are required here, unlike in rep_interrupted.
    return rep_run(st,
                   REP_PASS_COLUMNS
                   "WHERE rp.t >= ?1 AND rp.t < ?2 AND (?3 OR rp.training = 0) AND p.outcome IN "
                   "('interrupted', 'open') AND rp.ok IS NOT NULL ORDER BY rp.run_id, rp.seq",
                   w, rep_pass_row, &h) &&
           rep_run(st,
                   REP_PASS_COLUMNS
                   "WHERE rp.t >= ?1 AND rp.t < ?2 AND (?3 OR rp.training = 0) AND p.outcome = "
                   "'open' AND rp.ok IS NULL ORDER BY rp.run_id, rp.seq",
                   w, rep_pass_row, &r) &&
           rep_read_parts(st, *half) && rep_read_parts(st, *running);
}

bool rep_store_unit(RepStore &st, const RecMac &address, std::vector<RepUnitPass> *out) {
    char hex[13];
    rec_mac_hex(address, hex);
    RepPassRead r{&st, out};
    // Finds every pass that carried, tested or had the address on its label, or wrote it with flag
    // 1, and goes from those to their boards and all the boards' passes. A pass that never saw the
    // address is thus listed when its board did. The window limits the passes shown, not the
    // search for boards. The address takes ?1, so the window moves to ?2 to ?4 and
    // rep_store_window cannot supply it.
    return rep_run(st,
                   REP_PASS_COLUMNS
                   "WHERE rp.board IN (SELECT board FROM rp WHERE record_id IN (SELECT record_id FROM passes WHERE "
                   "address_carried = ?1 UNION ALL SELECT record_id FROM passes WHERE address_tested = ?1 UNION ALL "
                   "SELECT record_id FROM passes WHERE label = ?1 UNION ALL SELECT record_id FROM steps WHERE kind = "
                   "'mac_write' AND flag = 1 AND address = ?1)) AND rp.t >= ?2 AND rp.t < ?3 AND (?4 OR "
                   "rp.training = 0) ORDER BY rp.run_id, rp.seq",
                   {RecSqlArg::of(std::string(hex)), RecSqlArg::of(st.o.since_utc_ms), RecSqlArg::of(st.o.until_utc_ms),
                    RecSqlArg::of((int64_t)st.o.training)},
                   rep_pass_row, &r) &&
           rep_read_parts(st, *out);
}
