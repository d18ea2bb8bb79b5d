// The factory's reports over the central database, for qcreport --central: computed in the
// server over the window (summary, failures, duplicates), or passes streamed a row at a
// time in the stores' own forms (exports, a unit's history, half-done passes), so what
// qcreport holds and what crosses the network follow the output, not the history; and what
// only the factory has: the stations with their last record and backlog, every station's
// address ranges with the ones that overlap, and the conflicts the ledger caught.
#pragma once
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

#include "ship/ship.h"

// Which records: one station ("" for all), passes started in [since, until) (by the
// station's clock for the passes listed, by the server's for the figures computed below);
// with address, the whole history of every board that carried, was tested with, was
// labelled or was given the address; half_done keeps the interrupted passes.
struct ShipFilter {
    std::string station;
    int64_t since_utc_ms = INT64_MIN, until_utc_ms = INT64_MAX;
    std::optional<RecMac> address;
    bool half_done = false;
};

// Calls fn for every pass the filter selects, whole (table rows, steps, events), as
// rec_read_passes does on a store: oldest first, or with an address or half_done in the
// station's order (station, run, seq); fn returns false to stop. One statement streamed a
// row at a time: one snapshot, so a batch arriving meanwhile shows whole or not at all,
// and nothing is held beyond the pass at hand. Central passes are never training and
// never open (qcship ships only finished and interrupted ones).
[[nodiscard]] bool ship_central_passes(ShipDb *db, const ShipFilter &f, bool (*fn)(const RecPass &, void *), void *ctx,
                                       ShipError *err);

// ---- reports computed in the server (ship/central_sql.cpp) ----------------------------------

// Every statement from here to ship_central_end sees one snapshot (a report of several).
[[nodiscard]] bool ship_central_begin(ShipDb *db, ShipError *err);
void ship_central_end(ShipDb *db);
// The first and last start of the passes in the window, by the server's clock (a start
// corrected by the offset its station's heartbeats measured nearest to it); *any false
// when there is none.
[[nodiscard]] bool ship_central_span(ShipDb *db, const ShipFilter &f, bool *any, int64_t *first, int64_t *last,
                                     ShipError *err);
// A period's figures, by the stores' rule: passes and failing passes started in it, and
// the boards whose first judged pass (in the station's order) started in it, how many of
// them passed at their last judged pass and how many at the first with no rework and no
// other judged pass.
struct ShipPeriodCounts {
    int64_t start = 0;  // the period's first millisecond, one of the starts asked for
    int64_t passes = 0, failures = 0, boards = 0, passed = 0, first_pass = 0;
};
struct ShipSummary {
    std::vector<ShipPeriodCounts> periods;  // the periods with a pass or a board, in time order
    int64_t ambiguous = 0, stepped = 0, step_unknown = 0;
};
// starts: the ascending first milliseconds of the periods that cover the span; a pass
// belongs to the last start at or before its time.
[[nodiscard]] bool ship_central_summary(ShipDb *db, const ShipFilter &f, const std::vector<int64_t> &starts,
                                        ShipSummary *out, ShipError *err);
// The causes of the failing passes in the window, a pass once for each cause it shows, as
// the server counts them: a named check, a failing table row (its label's bytes), a failed
// download (its result), or where an interrupted pass stopped (its journal as
// "mac_write:done,firmware:open").
struct ShipCause {
    enum Kind : uint8_t { Named, Row, Download, HalfDone } kind = Named;
    std::string text;
    std::optional<int16_t> code;
    int64_t count = 0;
};
[[nodiscard]] bool ship_central_causes(ShipDb *db, const ShipFilter &f, std::vector<ShipCause> *out, ShipError *err);
// Addresses the ledger (by the stores' rule) gave to more than one board, with every
// entry of theirs and its board, in the stations' order; over a window, the addresses
// given in it.
struct ShipDuplicate {
    RecMac address{};
    int boards = 0;
    std::vector<RecLedgerEntry> entries;
    std::vector<int64_t> board_of;
};
[[nodiscard]] bool ship_central_duplicates(ShipDb *db, const ShipFilter &f, std::vector<ShipDuplicate> *out,
                                           ShipError *err);
// Every ledger entry by the stores' rule (phase-2 writes with flag 1, re-tests included),
// oldest first, of the filter's station or all; the filter's times and address are not
// applied, as a store's ledger is read whole.
[[nodiscard]] bool ship_central_ledger(ShipDb *db, const ShipFilter &f, std::vector<RecLedgerEntry> *out,
                                       ShipError *err);

// An address written to two units: the holder is the earlier write by the server's clock
// (each write's time corrected by its station's clock offset), whichever shipped first.
struct ShipConflict {
    RecLedgerEntry entry;   // the later write
    RecLedgerEntry holder;  // the write the address belongs to
    int64_t entry_corrected_utc_ms = 0, holder_corrected_utc_ms = 0;
    int64_t found_utc_ms = 0;
};
// The conflicts, earliest later write first; with a station, those it wrote or holds.
[[nodiscard]] bool ship_central_conflicts(ShipDb *db, const ShipFilter &f, std::vector<ShipConflict> *out,
                                          ShipError *err);

struct ShipStation {
    std::string station_id;
    int64_t records = 0, passed = 0, failed = 0, interrupted = 0, aborted = 0;  // shipped
    std::string last_record_id;                                                 // the pass that started last, and when
    std::optional<int64_t> last_started_utc_ms;
    std::optional<int64_t> heartbeat_utc_ms;  // the latest heartbeat (the server's clock) and what it said
    double heartbeat_age_s = 0;               // how long ago, by the server's clock
    std::optional<int64_t> offset_ms;         // the station's clock minus the server's, then
    int64_t backlog = 0;
    std::string host, version;
    int64_t conflicts = 0;  // ledger entries of its that found the address taken
};
// A station clock off by more than this is shown with a warning.
constexpr int64_t SHIP_CLOCK_WARN_MS = 5000;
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

// ---- the live board (qcboard) ----------------------------------------------------------------

// What the factory's live board shows of a station beside its report figures: its line
// (of its latest run), its latest heartbeat's age and clock offset by the server's clock
// (qc.station_clock, as `stations` has them) with the backlog it reported, the shipper's
// last error, when its latest failing pass started, its passes since `since` by outcome
// name, and its ledger conflicts.
struct ShipLive {
    std::string station_id, line, host;
    std::optional<int64_t> beat_age_ms, offset_ms;
    int64_t backlog = 0;
    std::string last_error;
    std::optional<int64_t> last_error_age_ms;
    std::optional<int64_t> last_failure_utc_ms;
    std::map<std::string, int64_t> outcomes;
    int64_t conflicts = 0;
};
[[nodiscard]] bool ship_central_live(ShipDb *db, int64_t since_utc_ms, std::vector<ShipLive> *out, ShipError *err);
// Addresses the central ledger holds in a station's range (head, then the last three
// bytes from low to high when checked): all of them, and those written since `since`.
[[nodiscard]] bool ship_central_range_use(ShipDb *db, const ShipRange &r, int64_t since_utc_ms, int64_t *given,
                                          int64_t *recent, ShipError *err);
