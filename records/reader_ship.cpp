// The store in the order of writing, for qcship: positions are SQLite rowids of passes,
// read on a connection of its own; whole records come through rec_read_passes, so a
// record shipped is decoded exactly as a report decodes it.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unordered_map>

#include "records/rec_internal.h"
#include "records/ship_reader.h"

struct RecShipReader {
    RecReader *base = nullptr;
    sqlite3 *db = nullptr;
    int64_t data_version = -1;
};

RecShipReader *rec_ship_open(const char *path, RecError *err) {
    RecReader *base = rec_read_open(path, err);
    if (!base) return nullptr;
    auto *r = new RecShipReader;
    r->base = base;
    if (!rec_connect(path, true, &r->db, err)) {
        rec_ship_close(r);
        return nullptr;
    }
    return r;
}

void rec_ship_close(RecShipReader *r) {
    if (!r) return;
    rec_read_close(r->base);
    sqlite3_close_v2(r->db);
    delete r;
}

const char *rec_ship_station_id(RecShipReader *r) { return rec_read_station_id(r->base); }

bool rec_ship_marks(RecShipReader *r, int64_t after, int limit, std::vector<RecShipMark> *out, RecError *err) {
    RecStmt s;
    if (!rec_prepare(r->db, &s,
                     "SELECT rowid, record_id, outcome = 'open', training <> 0, started_utc_ms "
                     "FROM passes WHERE rowid > ?1 ORDER BY rowid LIMIT ?2",
                     err))
        return false;
    rec_bind_int(&s, 1, after);
    rec_bind_int(&s, 2, limit);
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW)
        out->push_back(RecShipMark{rec_col_int(&s, 0), rec_col_text(&s, 1), rec_col_int(&s, 2) != 0,
                                   rec_col_int(&s, 3) != 0, rec_col_int(&s, 4)});
    return rc == SQLITE_DONE || rec_fail_db(r->db, err, "passes");
}

bool rec_ship_backlog(RecShipReader *r, int64_t after, int64_t *count, RecError *err) {
    RecStmt s;
    if (!rec_prepare(r->db, &s,
                     "SELECT count(*) FROM passes WHERE rowid > ?1 AND outcome <> 'open' AND "
                     "training = 0",
                     err))
        return false;
    rec_bind_int(&s, 1, after);
    if (sqlite3_step(s.st) != SQLITE_ROW) return rec_fail_db(r->db, err, "passes");
    *count = rec_col_int(&s, 0);
    return true;
}

bool rec_ship_id_at(RecShipReader *r, int64_t pos, std::string *id, RecError *err) {
    RecStmt s;
    if (!rec_prepare(r->db, &s, "SELECT record_id FROM passes WHERE rowid = ?1", err)) return false;
    rec_bind_int(&s, 1, pos);
    int rc = sqlite3_step(s.st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rec_fail_db(r->db, err, "passes");
    *id = rc == SQLITE_ROW ? rec_col_text(&s, 0) : std::string();
    return true;
}

bool rec_ship_changed(RecShipReader *r, bool *changed, RecError *err) {
    RecStmt s;
    if (!rec_prepare(r->db, &s, "PRAGMA data_version", err)) return false;
    if (sqlite3_step(s.st) != SQLITE_ROW) return rec_fail_db(r->db, err, "record store");
    int64_t v = rec_col_int(&s, 0);
    *changed = v != r->data_version;
    r->data_version = v;
    return true;
}

// Marks whose start times lie closer than this are fetched in one read; a wider gap
// starts another, so a read never sweeps a long stretch of passes that are not wanted.
constexpr int64_t REC_SHIP_WINDOW_GAP_MS = 60'000;

struct RecShipWant {
    std::unordered_map<std::string, RecPass> *found;
};

static bool rec_ship_keep(const RecPass &p, void *ctx) {
    auto *found = static_cast<RecShipWant *>(ctx)->found;
    auto it = found->find(p.record_id);
    if (it != found->end() && it->second.record_id.empty()) it->second = p;
    return true;
}

bool rec_ship_records(RecShipReader *r, const std::vector<RecShipMark> &marks, std::vector<RecPass> *out,
                      RecError *err) {
    std::unordered_map<std::string, RecPass> found;
    std::vector<int64_t> starts;
    for (const RecShipMark &m : marks) {
        found.emplace(m.record_id, RecPass{});
        starts.push_back(m.started_utc_ms);
    }
    std::sort(starts.begin(), starts.end());
    RecShipWant want{&found};
    for (size_t i = 0; i < starts.size();) {
        size_t j = i;
        while (j + 1 < starts.size() && starts[j + 1] - starts[j] < REC_SHIP_WINDOW_GAP_MS) j++;
        RecQuery q;
        q.since_utc_ms = starts[i];
        q.until_utc_ms = starts[j] == INT64_MAX ? INT64_MAX : starts[j] + 1;
        if (!rec_read_passes(r->base, q, rec_ship_keep, &want, err)) return false;
        i = j + 1;
    }
    for (const RecShipMark &m : marks) {
        auto it = found.find(m.record_id);
        if (it == found.end() || it->second.record_id.empty()) continue;
        out->push_back(std::move(it->second));
        found.erase(it);  // a mark listed twice yields its record once
    }
    return true;
}

// Hexadecimal digits of a whole number of bytes, at most max of them; false for anything else.
static bool rec_ship_hex_bytes(const std::string &t, size_t max, std::vector<uint8_t> *out) {
    if (t.size() % 2 || t.size() > 2 * max) return false;
    out->clear();
    for (size_t i = 0; i < t.size(); i += 2) {
        if (!isxdigit((unsigned char)t[i]) || !isxdigit((unsigned char)t[i + 1])) return false;
        out->push_back((uint8_t)strtoul(t.substr(i, 2).c_str(), nullptr, 16));
    }
    return true;
}

bool rec_ship_runs(RecShipReader *r, std::vector<RecRun> *runs, RecError *err) {
    if (!rec_read_runs(r->base, runs, err)) return false;
    // The address range of each run, which the plain reader leaves out.
    RecStmt s;
    if (!rec_prepare(r->db, &s, "SELECT run_id, mac_head, mac_low, mac_high FROM runs", err)) return false;
    std::unordered_map<int64_t, RecRun *> by_id;
    for (RecRun &u : *runs) by_id[u.run_id] = &u;
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        auto it = by_id.find(rec_col_int(&s, 0));
        if (it == by_id.end()) continue;
        std::vector<uint8_t> head, low, high;
        if (!rec_ship_hex_bytes(rec_col_text(&s, 1), 6, &head) || !rec_ship_hex_bytes(rec_col_text(&s, 2), 3, &low) ||
            low.size() != 3 || !rec_ship_hex_bytes(rec_col_text(&s, 3), 3, &high) || high.size() != 3)
            continue;  // a range in no form the station writes tells nothing
        it->second->mac_head = head;
        std::copy(low.begin(), low.end(), it->second->mac_low.begin());
        std::copy(high.begin(), high.end(), it->second->mac_high.begin());
    }
    return rc == SQLITE_DONE || rec_fail_db(r->db, err, "runs");
}
