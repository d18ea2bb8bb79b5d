// Where the board's figures come from: a station's store (read-only, a fresh read for each
// look) or the factory's database (one connection, made again after it broke), always
// through the report library, so every figure is qcreport's. A poller keeps one snapshot of
// the factory fresh; pages of one station, one board or the conflicts read on demand.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "board/board.h"
#include "records/reader_sql.h"
#include "report/store.h"

// Chooses its source by board_cfg.central: empty means the local store, anything else the central
// database. board_refresh collects into a private BoardSnapshot and publishes it by swapping a
// shared pointer, so board_snapshot costs a caller one short lock. The board_read functions query
// the source directly; on the central path they share one connection with the poller and hold its
// mutex for their whole read. Address ranges are costlier and are cached between refreshes in the
// shared state. board_poll_start runs the first refresh itself before it starts the thread, and
// board_source_close resets the connection and the cache.
BoardConfig board_cfg;

namespace {

// Three mutexes with separate jobs: m covers the connection, snap_m the published pointer, stop_m
// the stop flag. The cached ranges, overlaps, ranges_at and ranges_ok outlive a single refresh,
// which is how a snapshot can carry ranges that were not read again for it.
struct BoardSource {
    std::mutex m;  // the connection, one statement at a time
    ShipDb *db = nullptr;
    std::mutex snap_m;
    // Starts as an empty snapshot, so board_snapshot has something to return before the first
    // refresh.
    std::shared_ptr<const BoardSnapshot> snap = std::make_shared<BoardSnapshot>();
    std::thread poller;
    std::mutex stop_m;
    std::condition_variable stop_cv;
    bool stopping = false;
    int64_t ranges_at = 0;  // when the ranges were last read
    std::vector<BoardRange> ranges;
    std::vector<ShipOverlap> overlaps;
    bool ranges_ok = false;
};
BoardSource board_src;

constexpr int64_t BOARD_DAY_MS = 86'400'000;
constexpr int64_t BOARD_RANGES_EVERY_MS = 30'000;

// The connection, made when there is none or the last one broke. Called with m held.
ShipDb *board_db(std::string *err) {
    // A broken connection is dropped here and falls through to the connect below, so one call both
    // notices the break and tries again. err is written only when the connect fails.
    if (board_src.db && !ship_alive(board_src.db)) {
        ship_disconnect(board_src.db);
        board_src.db = nullptr;
    }
    if (!board_src.db) {
        ShipError e;
        board_src.db = ship_connect(board_cfg.central.c_str(), &e);
        if (!board_src.db) *err = e.text;
    }
    return board_src.db;
}

// After a failed statement the connection may be half gone: the next look makes a new one.
bool board_db_failed(std::string *err, const std::string &why) {
    *err = why;
    // Needs m held and a connection in place. Clearing the pointer is what makes board_db connect
    // again. The result is false so that callers can return this call directly.
    ship_disconnect(board_src.db);
    board_src.db = nullptr;
    return false;
}

// Starts from the configured options, so settings such as training carry over, and replaces just
// the window and the period. The end stays open at INT64_MAX: a window starting today also takes
// in passes stamped later than now.
RepOptions board_window(int64_t since, RepPeriod period = RepPeriod::Day) {
    RepOptions o = board_cfg.o;
    o.since_utc_ms = since;
    o.until_utc_ms = INT64_MAX;
    o.period = period;
    return o;
}

// How many addresses a range holds: those that start with its head and, when checked,
// end in three bytes from low to high.
int64_t board_range_size(const ShipRange &r) {
    // A head longer than the six bytes of an address matches nothing, and returning here also
    // keeps the shift below from going negative.
    if (r.head.size() > 6) return 0;
    int64_t lo = 0, hi = 0xFFFFFF;
    int64_t free_above = 1;  // bytes between the head and the last three
    // With a short head the last three bytes are all free and each missing upper byte multiplies
    // the count by 256: a two-byte head gives 256 * 16777216 addresses.
    if (r.head.size() <= 3) {
        for (size_t i = r.head.size(); i < 3; i++) free_above *= 256;
    } else {
        // A head longer than three bytes pins the top of the last three. With four bytes ending in
        // 0x12, shift is 16, so lo is 0x120000 and hi 0x12FFFF, which is 65536 addresses; with all
        // six bytes shift is 0 and one address is left.
        int64_t fixed = 0;
        for (size_t i = 3; i < r.head.size(); i++) fixed = fixed << 8 | r.head[i];
        int shift = 8 * (int)(6 - r.head.size());
        lo = fixed << shift;
        hi = lo | ((int64_t{1} << shift) - 1);
    }
    // The checked bounds are intersected with what the head allows. With the head above and bounds
    // 12 00 10 to 12 00 1F, 16 addresses remain; bounds outside the head leave hi below lo, which
    // counts as 0.
    if (r.checked) {
        int64_t l = (int64_t)r.low[0] << 16 | r.low[1] << 8 | r.low[2];
        int64_t h = (int64_t)r.high[0] << 16 | r.high[1] << 8 | r.high[2];
        lo = std::max(lo, l);
        hi = std::min(hi, h);
    }
    return hi < lo ? 0 : free_above * (hi - lo + 1);
}

// Has to agree with board_range_size about what belongs to a range, since the addresses counted
// here are subtracted from that size. Both bounds are inclusive.
bool board_in_range(const ShipRange &r, const RecMac &a) {
    for (size_t i = 0; i < r.head.size() && i < 6; i++)
        if (a[i] != r.head[i]) return false;
    if (!r.checked) return true;
    uint32_t v = (uint32_t)a[3] << 16 | a[4] << 8 | a[5];
    uint32_t l = (uint32_t)r.low[0] << 16 | r.low[1] << 8 | r.low[2];
    uint32_t h = (uint32_t)r.high[0] << 16 | r.high[1] << 8 | r.high[2];
    return v >= l && v <= h;
}

// recent is the number of addresses used in the last seven days. A size of 1000 with 300 given and
// 70 recent gives 700 left, 10 a day and 70 days left. Without recent use days_left is not set,
// which avoids a division by zero.
BoardRange board_range_of(const ShipRange &r, int64_t given, int64_t recent) {
    BoardRange b;
    b.r = r;
    b.size = board_range_size(r);
    b.given = given;
    // Kept at 0 or above, so more addresses given than the range holds shows as none left.
    b.left = std::max<int64_t>(0, b.size - given);
    b.per_day = (double)recent / 7.0;
    if (b.per_day > 0) b.days_left = (double)b.left / b.per_day;
    return b;
}

// ---- a station's store -----------------------------------------------------------------------

bool board_sql(RepStore &st, const char *sql, const std::vector<RecSqlArg> &args, bool (*fn)(RecSqlStmt *, void *),
               void *ctx) {
    // The row function returns true to get the next row and false to stop; stopping early is not
    // an error. A failure's text goes to st.err, where the callers look for it.
    RecError e;
    if (rec_sql_each(st.q, sql, args, fn, ctx, &e)) return true;
    st.err = e.text;
    return false;
}

// Reads the first row and stops. It takes exactly three columns, so a query with fewer pads with a
// constant, and a null becomes INT64_MIN, which loses every max it later takes part in.
bool board_int_row(RecSqlStmt *row, void *ctx) {
    auto *v = static_cast<std::vector<int64_t> *>(ctx);
    for (int i = 0; i < 3; i++) v->push_back(rec_sql_is_null(row, i) ? INT64_MIN : rec_sql_int(row, i));
    return false;
}

struct BoardLatest {
    std::string id;
    int64_t t = 0;
};

// Skips passes until the one whose id was found by the query in board_store_row, then joins its
// causes with "; " and stops the read.
bool board_pick(const RecPass &p, void *ctx) {
    auto *k = static_cast<std::pair<BoardLatest *, BoardStation *> *>(ctx);
    if (p.record_id != k->first->id) return true;
    std::string what;
    for (const std::string &c : rep_pass_causes(p)) what += (what.empty() ? "" : "; ") + c;
    k->second->failure_utc_ms = p.started_utc_ms;
    k->second->failure_what = what;
    return false;
}

// Fills one station from an open store whose window is already set to today. The counts cover that
// window, while the last sign of life and the latest failure are looked for in the whole store.
bool board_store_row(RepStore &st, int64_t now, BoardStation *b) {
    RecReader *r = rec_sql_reader(st.q);
    b->station_id = rec_read_station_id(r);
    RepSummary sum;
    if (!rep_store_summary(st, &sum)) return false;
    b->today = sum.total;
    auto outcome = [](RecSqlStmt *row, void *ctx) {
        (*static_cast<std::map<std::string, int64_t> *>(ctx))[std::string(rec_sql_bytes(row, 0))] = rec_sql_int(row, 1);
        return true;
    };
    if (!board_sql(st,
                   "SELECT outcome, count(*) FROM passes WHERE started_utc_ms >= ?1 AND started_utc_ms < ?2 AND (?3 OR "
                   "training = 0) GROUP BY 1",
                   rep_store_window(st), outcome, &b->outcomes))
        return false;
    // Heard of last: the newest start or end of its latest run or of any pass.
    std::vector<int64_t> run;
    if (!board_sql(st,
                   "SELECT run_id, started_utc_ms, coalesce(ended_utc_ms, started_utc_ms) FROM runs ORDER BY run_id "
                   "DESC LIMIT 1",
                   {}, board_int_row, &run))
        return false;
    std::vector<int64_t> pass;
    // On an empty table max() still yields one row, of nulls, so pass then holds INT64_MIN twice
    // and the constant 0 as the third column.
    if (!board_sql(st, "SELECT max(started_utc_ms), max(ended_utc_ms), 0 FROM passes", {}, board_int_row, &pass))
        return false;
    int64_t heard = INT64_MIN;
    for (int64_t t :
         {run.size() ? run[2] : INT64_MIN, pass.size() ? pass[0] : INT64_MIN, pass.size() ? pass[1] : INT64_MIN})
        heard = std::max(heard, t);
    // With neither runs nor passes the age stays unset. A time ahead of now, as after a clock
    // change, counts as age 0 and not as a negative one.
    if (heard != INT64_MIN) b->beat_age_ms = std::max<int64_t>(0, now - heard);
    bool running = !run.empty() && rec_read_run_alive(r, run[0]);
    // Both are needed: a run that is still alive and a sign of life younger than the limit. With
    // silent_s at 90, an age of 89999 ms counts as alive and 90000 does not.
    b->alive = running && b->beat_age_ms && *b->beat_age_ms < (int64_t)board_cfg.silent_s * 1000;
    // The line is asked for only from store version 2 on, and only when there is a run to read it
    // from.
    if (st.version >= 2 && !run.empty()) {
        auto text = [](RecSqlStmt *row, void *ctx) {
            *static_cast<std::string *>(ctx) = std::string(rec_sql_bytes(row, 0));
            return false;
        };
        if (!board_sql(st, "SELECT coalesce(line, ''), host FROM runs WHERE run_id = ?1", {RecSqlArg::of(run[0])}, text,
                       &b->line))
            return false;
    }
    // The latest failing pass and what failed in it.
    BoardLatest last;
    auto latest = [](RecSqlStmt *row, void *ctx) {
        auto *l = static_cast<BoardLatest *>(ctx);
        l->t = rec_sql_int(row, 0);
        l->id = std::string(rec_sql_bytes(row, 1));
        return false;
    };
    // Ordered by run and sequence and not by time, so a clock set back does not make an older
    // failure look like the latest.
    if (!board_sql(st,
                   "SELECT started_utc_ms, record_id FROM passes WHERE outcome IN ('fail', 'download_failed', "
                   "'interrupted') AND (?1 OR training = 0) ORDER BY run_id DESC, seq DESC LIMIT 1",
                   {RecSqlArg::of((int64_t)board_cfg.o.training)}, latest, &last))
        return false;
    if (!last.id.empty()) {
        // The causes need the full record, so it is read again through a window one millisecond
        // wide. Other passes may have started in that same millisecond, which is why board_pick
        // also compares the id.
        RecQuery q;
        q.since_utc_ms = last.t;
        q.until_utc_ms = last.t + 1;
        q.training = board_cfg.o.training;
        std::pair<BoardLatest *, BoardStation *> k{&last, b};
        RecError e;
        if (!rec_read_passes(r, q, board_pick, &k, &e)) {
            st.err = e.text;
            return false;
        }
    }
    return true;
}

// Rebuilds the ranges from the store's runs, then counts the ledger's addresses in each. If either
// read fails, ranges_ok stays false and no range is added.
void board_store_ranges(RepStore &st, int64_t now, BoardSnapshot *s) {
    RecReader *r = rec_sql_reader(st.q);
    std::vector<RecRun> runs;
    std::vector<RecLedgerEntry> ledger;
    RecError e;
    s->ranges_ok = rec_read_runs(r, &runs, &e) && rec_read_ledger(r, board_cfg.o.training, &ledger, &e);
    if (!s->ranges_ok) return;
    for (const RecRun &run : runs) {
        // Runs of other phases add no range, and training runs count only when the configuration
        // includes training, as with the ledger read above.
        if (run.phase != 2 || (run.training && !board_cfg.o.training)) continue;
        ShipRange x;
        x.station_id = rec_read_station_id(r);
        x.head = run.mac_head;
        x.low = run.mac_low;
        x.high = run.mac_high;
        x.checked = run.check_range != 0;
        bool known = false;
        // Runs with the same head, bounds and check flag are one range; a repeat raises its run
        // count and moves its last time to that of the run at hand.
        for (BoardRange &b : s->ranges)
            if (b.r.head == x.head && b.r.low == x.low && b.r.high == x.high && b.r.checked == x.checked) {
                known = true;
                b.r.runs++;
                b.r.last_utc_ms = run.started_utc_ms;
            }
        if (known) continue;
        x.runs = 1;
        x.first_utc_ms = x.last_utc_ms = run.started_utc_ms;
        BoardRange nb;
        nb.r = x;
        s->ranges.push_back(nb);
    }
    for (BoardRange &b : s->ranges) {
        std::map<RecMac, int64_t> first;  // each address once, at its first write
        for (const RecLedgerEntry &l : ledger)
            if (board_in_range(b.r, l.address) && !first.count(l.address)) first[l.address] = l.written_utc_ms;
        int64_t recent = 0;
        // Each comparison adds 0 or 1, so recent counts the addresses first written within the
        // last seven days.
        for (const auto &[a, t] : first) recent += t >= now - 7 * BOARD_DAY_MS;
        // The range with its run count and times is copied into the new value before b is
        // overwritten, so passing b.r here loses nothing.
        b = board_range_of(b.r, (int64_t)first.size(), recent);
    }
}

bool board_store_collect(int64_t now, BoardSnapshot *s) {
    RepStore st;
    st.o = board_window(s->today_utc_ms);
    BoardStation b;
    bool ok = rep_store_open(st, board_cfg.store) && board_store_row(st, now, &b);
    if (ok) {
        s->stations.push_back(std::move(b));
        // Ranges are read again after 30 seconds, or at the next refresh if the last read failed.
        // A failed range read does not fail the collect here: the station is still shown and
        // ranges_ok tells that the ranges are missing.
        if (now - board_src.ranges_at >= BOARD_RANGES_EVERY_MS || !board_src.ranges_ok) {
            BoardSnapshot r;
            board_store_ranges(st, now, &r);
            board_src.ranges = r.ranges;
            board_src.ranges_ok = r.ranges_ok;
            board_src.ranges_at = now;
        }
    } else {
        s->error = st.err;
    }
    // Reached after success and failure alike, and after st.err has been copied out.
    rep_store_close(st);
    return ok;
}

// ---- the factory's database --------------------------------------------------------------

bool board_failure_of(ShipDb *db, BoardStation *b, int64_t t, ShipError *e) {
    // The window is the single millisecond t, the time of the last failure. Passed and aborted
    // passes that share it are skipped, and the first remaining one supplies the causes.
    ShipFilter f;
    f.station = b->station_id;
    f.since_utc_ms = t;
    f.until_utc_ms = t + 1;
    auto pick = [](const RecPass &p, void *ctx) {
        if (p.outcome == RecOutcome::Passed || p.outcome == RecOutcome::Aborted) return true;
        auto *s = static_cast<BoardStation *>(ctx);
        std::string what;
        for (const std::string &c : rep_pass_causes(p)) what += (what.empty() ? "" : "; ") + c;
        s->failure_utc_ms = p.started_utc_ms;
        s->failure_what = what;
        return false;
    };
    return ship_central_passes(db, f, pick, b, e);
}

bool board_central_ranges(ShipDb *db, int64_t now, std::string *err) {
    std::vector<ShipRange> ranges;
    std::vector<ShipOverlap> overlaps;
    ShipError e;
    if (!ship_central_ranges(db, ShipFilter{}, &ranges, &overlaps, &e)) return board_db_failed(err, e.text);
    // Results are gathered in locals and stored together at the end, so a failure halfway leaves
    // the earlier ranges and overlaps whole.
    std::vector<BoardRange> out;
    for (const ShipRange &r : ranges) {
        int64_t given = 0, recent = 0;
        if (!ship_central_range_use(db, r, now - 7 * BOARD_DAY_MS, &given, &recent, &e))
            return board_db_failed(err, e.text);
        out.push_back(board_range_of(r, given, recent));
    }
    board_src.ranges = out;
    board_src.overlaps = overlaps;
    board_src.ranges_ok = true;
    board_src.ranges_at = now;
    return true;
}

// Holds m throughout, so an on-demand page waits until the collect is done. Any failed statement
// ends in board_db_failed, which drops the connection; the next refresh then starts with a new
// one.
bool board_central_collect(int64_t now, BoardSnapshot *s) {
    std::lock_guard<std::mutex> lock(board_src.m);
    ShipDb *db = board_db(&s->error);
    if (!db) return false;
    ShipError e;
    std::vector<ShipLive> live;
    if (!ship_central_begin(db, &e)) return board_db_failed(&s->error, e.text);
    bool ok = ship_central_live(db, s->today_utc_ms, &live, &e);
    if (!ok) s->error = e.text;
    RepOptions o = board_window(s->today_utc_ms);
    // ok is part of the loop condition, so a failure stops the loop but still reaches
    // ship_central_end. A return from inside would skip that call.
    for (size_t i = 0; ok && i < live.size(); i++) {
        const ShipLive &l = live[i];
        BoardStation b;
        b.station_id = l.station_id;
        b.line = l.line;
        b.host = l.host;
        b.shipped = true;
        b.beat_age_ms = l.beat_age_ms;
        b.offset_ms = l.offset_ms;
        // A station with no known beat has no age and counts as not alive.
        b.alive = l.beat_age_ms && *l.beat_age_ms < (int64_t)board_cfg.silent_s * 1000;
        b.backlog = l.backlog;
        b.last_error = l.last_error;
        b.last_error_age_ms = l.last_error_age_ms;
        b.outcomes = l.outcomes;
        b.conflicts = l.conflicts;
        ShipFilter f;
        f.station = l.station_id;
        RepSummary sum;
        ok = rep_central_summary_of(db, f, o, &sum, &s->error);
        b.today = sum.total;
        if (ok && l.last_failure_utc_ms && !board_failure_of(db, &b, *l.last_failure_utc_ms, &e)) {
            ok = false;
            s->error = e.text;
        }
        s->stations.push_back(std::move(b));
    }
    ship_central_end(db);
    // s->error is passed as both target and reason; assigning a string to itself leaves it as it
    // is.
    if (!ok) return board_db_failed(&s->error, s->error);
    // Read after ship_central_end, outside the begin and end pair. Unlike with the store, a
    // failure here fails the whole collect.
    if (now - board_src.ranges_at >= BOARD_RANGES_EVERY_MS || !board_src.ranges_ok) {
        std::string err;
        if (!board_central_ranges(db, now, &err)) {
            s->error = err;
            return false;
        }
    }
    return true;
}

}  // namespace

int64_t board_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The window's start does not matter here: board_window only supplies the day period and the
// configured options that rep_period_start works with.
int64_t board_today(int64_t now_utc_ms) { return rep_period_start(now_utc_ms, board_window(0)); }

// The lock covers just the copy of the pointer. A caller keeps its snapshot alive and unchanged
// even when a refresh publishes the next one meanwhile.
std::shared_ptr<const BoardSnapshot> board_snapshot() {
    std::lock_guard<std::mutex> lock(board_src.snap_m);
    return board_src.snap;
}

// The slow collecting happens without snap_m, so readers get the previous snapshot until the swap
// at the end.
void board_refresh() {
    auto s = std::make_shared<BoardSnapshot>();
    int64_t now = board_now_ms();
    s->taken_utc_ms = now;
    s->today_utc_ms = board_today(now);
    s->ok = board_cfg.central.empty() ? board_store_collect(now, s.get()) : board_central_collect(now, s.get());
    // A collect can fail after some stations were added; an incomplete list is not published.
    if (!s->ok) s->stations.clear();
    // The cached ranges are copied even after a failure, but ranges_ok is then false, so a reader
    // can tell them from current ones.
    s->ranges = board_src.ranges;
    s->overlaps = board_src.overlaps;
    s->ranges_ok = board_src.ranges_ok && s->ok;
    std::lock_guard<std::mutex> lock(board_src.snap_m);
    board_src.snap = s;
}

void board_poll_start() {
    board_refresh();
    board_src.stopping = false;
    board_src.poller = std::thread([] {
        // stop_m is held except during the wait and the refresh. Releasing it for the refresh lets
        // board_poll_stop set the flag meanwhile; that notify finds nobody waiting, and the loop
        // condition catches the flag instead.
        std::unique_lock<std::mutex> lock(board_src.stop_m);
        while (!board_src.stopping) {
            board_src.stop_cv.wait_for(lock, std::chrono::milliseconds(board_cfg.refresh_ms));
            // The wait ends on a timeout as well as on a notify, so the flag decides whether
            // another refresh follows.
            if (board_src.stopping) break;
            lock.unlock();
            board_refresh();
            lock.lock();
        }
    });
}

void board_poll_stop() {
    {
        // Setting the flag under stop_m keeps it from slipping in between the poller's test and
        // its wait. The block ends before the join because the poller needs this mutex to finish.
        std::lock_guard<std::mutex> lock(board_src.stop_m);
        board_src.stopping = true;
    }
    board_src.stop_cv.notify_all();
    // May last as long as a refresh in progress. Without a running poller there is nothing to join
    // and the call just returns.
    if (board_src.poller.joinable()) board_src.poller.join();
}

void board_source_close() {
    std::lock_guard<std::mutex> lock(board_src.m);
    ship_disconnect(board_src.db);
    board_src.db = nullptr;
    board_src.ranges.clear();
    board_src.overlaps.clear();
    // With ranges_ok false the next collect reads the ranges again however little time has passed.
    board_src.ranges_ok = false;
    board_src.ranges_at = 0;
}

// ---- on demand ----------------------------------------------------------------------------

namespace {

struct BoardLast {
    std::vector<RepUnitPass> *out;
    size_t keep;
};

// Keeps the tail of a read of unknown length without erasing at every pass. With keep at 20, the
// 41st entry triggers the removal of the oldest 20 and leaves 21, so the last 20 are always there;
// the caller trims the rest.
bool board_last_pass(const RecPass &p, void *ctx) {
    auto *k = static_cast<BoardLast *>(ctx);
    k->out->push_back(RepUnitPass{p, rep_mac(p.carried), p.board_id.value_or(0), p.board_ambiguous, p.clock_stepped});
    if (k->out->size() > 2 * k->keep) k->out->erase(k->out->begin(), k->out->begin() + (long)k->keep);
    return true;
}

constexpr size_t BOARD_LAST_PASSES = 20;

}  // namespace

bool board_read_station(const std::string &station_id, BoardStationPage *out, std::string *err) {
    int64_t today = board_today(board_now_ms());
    // Hours and causes cover today; the half-done boards cover seven days, today and the six
    // before it.
    RepOptions hours = board_window(today, RepPeriod::Hour), week = board_window(today - 6 * BOARD_DAY_MS);
    if (board_cfg.central.empty()) {
        RepStore st;
        st.o = hours;
        // A store holds one station, so another id stops the chain without setting st.err. That
        // empty text is what becomes "no such station" below.
        bool ok = rep_store_open(st, board_cfg.store) && station_id == rec_read_station_id(rec_sql_reader(st.q)) &&
                  rep_store_summary(st, &out->hours) && rep_store_pareto(st, &out->causes);
        if (ok) {
            // The last passes with their boards: a board's whole history by its first address.
            std::vector<RepUnitPass> last;
            RecQuery q;
            q.since_utc_ms = today;
            q.training = board_cfg.o.training;
            BoardLast k{&last, BOARD_LAST_PASSES};
            RecError e;
            ok = rec_read_passes(rec_sql_reader(st.q), q, board_last_pass, &k, &e);
            if (!ok) st.err = e.text;
            out->last = std::move(last);
        }
        if (ok) {
            // The store stays open and only its window is widened, after the figures for today
            // have been read.
            st.o = week;
            std::vector<RepUnitPass> running;
            ok = rep_store_half_done(st, &out->half, &running);
        }
        if (!ok) *err = st.err.empty() ? "no such station" : st.err;
        rep_store_close(st);
        if (ok) {
            // Cuts the list to exactly 20 and then reverses it, so that the pass read last comes
            // first.
            if (out->last.size() > BOARD_LAST_PASSES)
                out->last.erase(out->last.begin(), out->last.end() - (long)BOARD_LAST_PASSES);
            std::reverse(out->last.begin(), out->last.end());
        }
        return ok;
    }
    std::lock_guard<std::mutex> lock(board_src.m);
    ShipDb *db = board_db(err);
    if (!db) return false;
    ShipFilter f;
    f.station = station_id;
    ShipError e;
    if (!ship_central_begin(db, &e)) return board_db_failed(err, e.text);
    // Each step runs only if the one before succeeded, and the failing one has put its text in
    // err. The read of passes reports through e instead, hence the copy after it.
    bool ok = rep_central_summary_of(db, f, hours, &out->hours, err) &&
              rep_central_causes_of(db, f, hours, &out->causes, err) &&
              rep_central_half_done_of(db, f, week, &out->half, err);
    if (ok) {
        ShipFilter w = f;
        w.since_utc_ms = today;
        BoardLast k{&out->last, BOARD_LAST_PASSES};
        ok = ship_central_passes(db, w, board_last_pass, &k, &e);
        if (!ok) *err = e.text;
    }
    ship_central_end(db);
    if (!ok) return board_db_failed(err, *err);
    if (out->last.size() > BOARD_LAST_PASSES)
        out->last.erase(out->last.begin(), out->last.end() - (long)BOARD_LAST_PASSES);
    std::reverse(out->last.begin(), out->last.end());
    return true;
}

bool board_read_unit(const RecMac &address, std::vector<RepUnitPass> *out, std::string *err) {
    // A start of INT64_MIN with the open end takes in the unit's whole history.
    RepOptions all = board_window(INT64_MIN);
    if (board_cfg.central.empty()) {
        RepStore st;
        st.o = all;
        bool ok = rep_store_open(st, board_cfg.store) && rep_store_unit(st, address, out);
        if (!ok) *err = st.err;
        rep_store_close(st);
        return ok;
    }
    std::lock_guard<std::mutex> lock(board_src.m);
    ShipDb *db = board_db(err);
    if (!db) return false;
    if (!rep_central_unit_of(db, ShipFilter{}, all, address, out, err)) return board_db_failed(err, *err);
    return true;
}

// With a local store only the duplicates are looked up and conflicts is left as the caller passed
// it; the central database fills both.
bool board_read_conflicts(std::vector<ShipConflict> *conflicts, std::vector<RepDuplicate> *dups, std::string *err) {
    RepOptions all = board_window(INT64_MIN);
    if (board_cfg.central.empty()) {
        RepStore st;
        st.o = all;
        bool ok = rep_store_open(st, board_cfg.store) && rep_store_duplicates(st, dups);
        if (!ok) *err = st.err;
        rep_store_close(st);
        return ok;
    }
    std::lock_guard<std::mutex> lock(board_src.m);
    ShipDb *db = board_db(err);
    if (!db) return false;
    ShipError e;
    if (!ship_central_conflicts(db, ShipFilter{}, conflicts, &e)) return board_db_failed(err, e.text);
    if (!rep_central_duplicates_of(db, ShipFilter{}, all, dups, err)) return board_db_failed(err, *err);
    return true;
}
