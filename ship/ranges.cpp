// Address ranges of the stations' phase-2 runs and the ones that overlap: two stations
// whose ranges share an address will give it twice sooner or later, so the overlap is
// reported before the duplicate happens. Also the text listings of the central reports.
#include <ctime>

#include "ship/central.h"
#include "ship/db_internal.h"

// Finds address ranges that can give the same address and prints the central reports as text. A
// range is a head of fixed leading bytes plus, when checked, bounds on the last three bytes; two
// overlap if their heads agree and an address fits both sets of bounds. ship_central_ranges reads
// the ranges, compares those of different stations and returns pairs of positions in its ranges
// vector, which ship_print_ranges resolves, so both vectors must come from the same call. The
// printing functions only format what they are given and do not query the database.
bool ship_ranges_overlap(const ShipRange &a, const ShipRange &b) {
    // Both heads must agree as far as both go; the longer one fixes the leading bytes.
    const std::vector<uint8_t> &longer = a.head.size() >= b.head.size() ? a.head : b.head;
    size_t common = std::min(a.head.size(), b.head.size());
    for (size_t i = 0; i < common; i++)
        if (a.head[i] != b.head[i]) return false;
    // The last three bytes as a number: a head longer than three bytes fixes their top.
    uint32_t lo = 0, hi = 0xFFFFFF;
    // A head of four bytes ending in 5A gives k = 1 and a shift of 16, so the last three bytes run
    // from 5A0000 to 5AFFFF. Six bytes give a shift of 0 and a single address. A head longer than
    // six would make the shift negative; ship_central_ranges drops such rows beforehand.
    if (longer.size() > 3) {
        uint32_t fixed = 0;
        size_t k = longer.size() - 3;
        for (size_t i = 3; i < longer.size(); i++) fixed = fixed << 8 | longer[i];
        int shift = 8 * (int)(3 - k);
        lo = fixed << shift;
        hi = lo | ((1u << shift) - 1);
    }
    // Narrows the interval by each checked range. Bounds 000100..0001FF and 000200..0002FF leave
    // lo = 000200 above hi = 0001FF, so nothing is shared.
    for (const ShipRange *r : {&a, &b}) {
        if (!r->checked) continue;
        uint32_t l = (uint32_t)r->low[0] << 16 | r->low[1] << 8 | r->low[2];
        uint32_t h = (uint32_t)r->high[0] << 16 | r->high[1] << 8 | r->high[2];
        lo = std::max(lo, l);
        hi = std::min(hi, h);
    }
    // Both ends belong to the range, so one common address, lo equal to hi, is already an overlap.
    return lo <= hi;
}

// out is replaced only when the whole text is hexadecimal.
static bool ship_hex_to(const std::string &hex, std::vector<uint8_t> *out) {
    std::string b;
    if (!ship_unhex(hex, &b)) return false;
    out->assign(b.begin(), b.end());
    return true;
}

bool ship_central_ranges(ShipDb *db, const ShipFilter &f, std::vector<ShipRange> *ranges,
                         std::vector<ShipOverlap> *overlaps, ShipError *err) {
    ShipResult res;
    // Runs of a station with the same head, bounds and check are merged into one range with their
    // count and their first and last start. The order is by station, then by first start.
    if (!ship_run(db, "central ranges",
                  "SELECT qc.hex_id(station_id), mac_head, mac_low, mac_high, check_range <> 0, count(*), "
                  "min(started_utc_ms), max(started_utc_ms) FROM qc.runs WHERE phase = 2 "
                  "GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 7",
                  {}, &res, err, PGRES_TUPLES_OK))
        return false;
    std::vector<ShipRange> all;
    for (int i = 0; i < PQntuples(res.r); i++) {
        ShipRange r;
        std::vector<uint8_t> low, high;
        r.station_id = ship_col(res, i, 0);
        // A row whose text is not hexadecimal or has the wrong length is left out. The copies
        // below rely on this, as low and high are arrays of exactly three bytes.
        if (!ship_hex_to(ship_col(res, i, 1), &r.head) || r.head.size() > 6 ||
            !ship_hex_to(ship_col(res, i, 2), &low) || low.size() != 3 || !ship_hex_to(ship_col(res, i, 3), &high) ||
            high.size() != 3)
            continue;
        std::copy(low.begin(), low.end(), r.low.begin());
        std::copy(high.begin(), high.end(), r.high.begin());
        r.checked = ship_col(res, i, 4) == "t";
        r.runs = ship_col_int(res, i, 5);
        r.first_utc_ms = ship_col_int(res, i, 6);
        r.last_utc_ms = ship_col_int(res, i, 7);
        all.push_back(r);
    }
    // With a station: its ranges, and the other stations' ranges that overlap one of them.
    std::vector<bool> keep(all.size(), f.station.empty());
    std::vector<std::pair<size_t, size_t>> pairs;
    // j starts above i, so a pair is reported once. Ranges of the same station are not compared
    // with each other, since the report is about two stations.
    for (size_t i = 0; i < all.size(); i++)
        for (size_t j = i + 1; j < all.size(); j++) {
            if (all[i].station_id == all[j].station_id || !ship_ranges_overlap(all[i], all[j])) continue;
            bool mine = f.station.empty() || all[i].station_id == f.station || all[j].station_id == f.station;
            if (!mine) continue;
            pairs.push_back({i, j});
            keep[i] = keep[j] = true;
        }
    // Maps a position in all to the one in ranges. If 0 and 3 of four are kept, the pair (0, 3)
    // becomes (0, 1). Dropped ranges keep a meaningless 0, but no pair refers to them, as pairing
    // sets keep for both sides.
    std::vector<size_t> index(all.size());
    for (size_t i = 0; i < all.size(); i++) {
        // The chosen station's own ranges are listed even if nothing overlaps them.
        if (!keep[i] && all[i].station_id != f.station) continue;
        index[i] = ranges->size();
        ranges->push_back(all[i]);
    }
    for (auto [i, j] : pairs) overlaps->push_back(ShipOverlap{index[i], index[j]});
    return true;
}

static std::string ship_utc_text(int64_t ms) {
    // Milliseconds are cut off, not rounded: 1999 ms prints as second 1.
    time_t t = (time_t)(ms / 1000);
    tm u{};
    gmtime_r(&t, &u);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &u);
    return buf;
}

static std::string ship_hex3(const std::array<uint8_t, 3> &b) {
    // ship_mac takes six bytes, so three zero bytes pad the address and their digits are cut off
    // again.
    return ship_mac(RecMac{b[0], b[1], b[2], 0, 0, 0}).substr(0, 6);
}

static std::string ship_range_text(const ShipRange &r) {
    std::string head = ship_hex(std::string(r.head.begin(), r.head.end()));
    // ship_hex gives lower case; raised here to match the bounds, which come from ship_mac in
    // upper case.
    for (char &c : head) c = (char)toupper((unsigned char)c);
    if (head.empty()) head = "(none)";
    return "head " + head +
           (r.checked ? ", last three bytes " + ship_hex3(r.low) + ".." + ship_hex3(r.high) : ", no range check");
}

void ship_print_stations(FILE *f, const std::vector<ShipStation> &stations) {
    if (stations.empty()) {
        fprintf(f, "no station has shipped records\n");
        return;
    }
    for (const ShipStation &s : stations) {
        fprintf(f, "station %s\n", s.station_id.c_str());
        fprintf(f, "  records %lld: passed %lld, failed %lld, interrupted %lld, aborted %lld\n", (long long)s.records,
                (long long)s.passed, (long long)s.failed, (long long)s.interrupted, (long long)s.aborted);
        // The optional values decide which lines appear: a station without a record, heartbeat or
        // clock offset has that line left out instead of showing a made-up zero.
        if (s.last_started_utc_ms)
            fprintf(f, "  last record %s, started %s\n", s.last_record_id.c_str(),
                    ship_utc_text(*s.last_started_utc_ms).c_str());
        if (s.heartbeat_utc_ms)
            fprintf(f, "  last heartbeat %s, %.0f s ago (the database's clock), from %s (qcship %s), backlog %lld\n",
                    ship_utc_text(*s.heartbeat_utc_ms).c_str(), s.heartbeat_age_s, s.host.c_str(), s.version.c_str(),
                    (long long)s.backlog);
        if (s.offset_ms) {
            // The sign is printed apart from the magnitude, which also serves the warning test:
            // -1500 prints as -1.500 s. An offset of exactly SHIP_CLOCK_WARN_MS does not warn yet.
            int64_t off = *s.offset_ms, mag = off < 0 ? -off : off;
            fprintf(
                f, "  clock %s%.3f s against the database's%s\n", off < 0 ? "-" : "+", (double)mag / 1000,
                mag > SHIP_CLOCK_WARN_MS ? " (warning: the station's clock is wrong; its times are corrected)" : "");
        }
        if (s.conflicts) fprintf(f, "  ledger conflicts %lld\n", (long long)s.conflicts);
    }
}

void ship_print_ranges(FILE *f, const std::vector<ShipRange> &ranges, const std::vector<ShipOverlap> &overlaps) {
    if (ranges.empty()) fprintf(f, "no phase-2 runs\n");
    for (const ShipRange &r : ranges)
        fprintf(f, "station %s: %s (%lld runs, %s to %s)\n", r.station_id.c_str(), ship_range_text(r).c_str(),
                (long long)r.runs, ship_utc_text(r.first_utc_ms).c_str(), ship_utc_text(r.last_utc_ms).c_str());
    fprintf(f, overlaps.empty() ? "no ranges overlap\n" : "overlapping ranges:\n");
    for (const ShipOverlap &o : overlaps)
        fprintf(f, "  station %s %s\n    overlaps station %s %s\n", ranges[o.a].station_id.c_str(),
                ship_range_text(ranges[o.a]).c_str(), ranges[o.b].station_id.c_str(),
                ship_range_text(ranges[o.b]).c_str());
}

void ship_print_conflicts(FILE *f, const std::vector<ShipConflict> &conflicts) {
    if (conflicts.empty()) {
        fprintf(f, "no ledger conflicts\n");
        return;
    }
    // The entry that met the conflict comes first, then the holder of the address. Each shows the
    // corrected time before the station's own, so a wrong clock can be told from the true order.
    for (const ShipConflict &c : conflicts)
        fprintf(f,
                "%s given by station %s (record %s, %s, by its clock %s, unit carried %s)\n"
                "  already given by station %s (record %s, %s, by its clock %s, unit carried %s)\n",
                ship_mac(c.entry.address).c_str(), c.entry.station_id.c_str(), c.entry.record_id.c_str(),
                ship_utc_text(c.entry_corrected_utc_ms).c_str(), ship_utc_text(c.entry.written_utc_ms).c_str(),
                ship_mac(c.entry.previous).c_str(), c.holder.station_id.c_str(), c.holder.record_id.c_str(),
                ship_utc_text(c.holder_corrected_utc_ms).c_str(), ship_utc_text(c.holder.written_utc_ms).c_str(),
                ship_mac(c.holder.previous).c_str());
}
