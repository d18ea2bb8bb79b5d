// The factory's reports over the central database, for qcreport --central. Records and
// ledger come back in the stores' own forms, so every report of one store runs unchanged
// over all stations; the rest is what only the factory has: the stations with their last
// record and backlog, every station's address ranges with the ones that overlap, and the
// conflicts the ledger caught.
#pragma once
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

#include "ship/ship.h"

// Which records: one station ("" for all), passes started in [since, until), and with
// address, the passes of one unit (the address carried, tested with, or given).
struct ShipFilter {
    std::string station;
    int64_t since_utc_ms = INT64_MIN, until_utc_ms = INT64_MAX;
    std::optional<RecMac> address;
};

// Calls fn for every pass the filter selects, oldest first, whole (table rows, steps,
// events), as rec_read_passes does on a store; fn returns false to stop. All is read in one
// snapshot, so a batch arriving meanwhile shows whole or not at all. Central passes are
// never training and never open (qcship ships only finished and interrupted ones).
[[nodiscard]] bool ship_central_passes(ShipDb *db, const ShipFilter &f, bool (*fn)(const RecPass &, void *), void *ctx,
                                       ShipError *err);
// Every ledger entry by the stores' rule (phase-2 writes with flag 1, re-tests included),
// oldest first, of the filter's station or all; the filter's times and address are not
// applied, as a store's ledger is read whole.
[[nodiscard]] bool ship_central_ledger(ShipDb *db, const ShipFilter &f, std::vector<RecLedgerEntry> *out,
                                       ShipError *err);

// An entry whose address the central ledger had already given to another unit.
struct ShipConflict {
    RecLedgerEntry entry;   // the write that found the address taken
    RecLedgerEntry holder;  // the write the address belongs to
    int64_t found_utc_ms = 0;
};
// The conflicts, oldest write first; with a station, those it wrote or holds.
[[nodiscard]] bool ship_central_conflicts(ShipDb *db, const ShipFilter &f, std::vector<ShipConflict> *out,
                                          ShipError *err);

struct ShipStation {
    std::string station_id;
    int64_t records = 0, passed = 0, failed = 0, interrupted = 0, aborted = 0;  // shipped
    std::string last_record_id;                                                 // the pass that started last, and when
    std::optional<int64_t> last_started_utc_ms;
    std::optional<int64_t> heartbeat_utc_ms;  // the latest heartbeat and what it said
    int64_t backlog = 0;
    std::string host, version;
    int64_t conflicts = 0;  // ledger entries of its that found the address taken
};
[[nodiscard]] bool ship_central_stations(ShipDb *db, const ShipFilter &f, std::vector<ShipStation> *out,
                                         ShipError *err);

// The phase-2 range of a station's runs: addresses that start with head and, when
// checked, end in three bytes from low to high.
struct ShipRange {
    std::string station_id;
    std::vector<uint8_t> head;
    std::array<uint8_t, 3> low{}, high{};
    bool checked = false;
    int64_t runs = 0, first_utc_ms = 0, last_utc_ms = 0;
};
struct ShipOverlap {
    size_t a = 0, b = 0;  // indexes into the ranges, of two different stations
};
// Whether some address lies in both ranges.
[[nodiscard]] bool ship_ranges_overlap(const ShipRange &a, const ShipRange &b);
// The distinct ranges of every station's phase-2 runs and the pairs of stations' ranges
// that overlap; with a station, its ranges and those that overlap them.
[[nodiscard]] bool ship_central_ranges(ShipDb *db, const ShipFilter &f, std::vector<ShipRange> *ranges,
                                       std::vector<ShipOverlap> *overlaps, ShipError *err);

// Text listings; times in UTC.
void ship_print_stations(FILE *f, const std::vector<ShipStation> &stations);
void ship_print_ranges(FILE *f, const std::vector<ShipRange> &ranges, const std::vector<ShipOverlap> &overlaps);
void ship_print_conflicts(FILE *f, const std::vector<ShipConflict> &conflicts);
