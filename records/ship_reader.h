// Reading a store in the order its passes were written, for qcship: which passes lie after
// a point of that order, how many finished ones wait there, and the whole records of a list
// of them. Every call is one short read of its own: nothing holds the store between calls,
// so a caller that waits on the network never blocks the station.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records/reader.h"

struct RecShipReader;

// A pass's place in the order of writing (pos, which only grows) and what decides whether
// it is shipped: open passes are not finished yet, training passes never leave the store.
struct RecShipMark {
    int64_t pos = 0;
    std::string record_id;
    bool open = false, training = false;
    int64_t started_utc_ms = 0;
};

// nullptr with the reason when the file cannot be opened, is not ours, or is newer.
[[nodiscard]] RecShipReader *rec_ship_open(const char *path, RecError *err);
void rec_ship_close(RecShipReader *r);  // nullptr is fine
[[nodiscard]] const char *rec_ship_station_id(RecShipReader *r);

// The passes after `after` in the order of writing, at most `limit` of them.
[[nodiscard]] bool rec_ship_marks(RecShipReader *r, int64_t after, int limit, std::vector<RecShipMark> *out,
                                  RecError *err);
// The finished passes after `after` that are not training: what is left to ship.
[[nodiscard]] bool rec_ship_backlog(RecShipReader *r, int64_t after, int64_t *count, RecError *err);
// The record id of the pass at pos ("" for none): tells whether a store was renumbered
// (VACUUM) or replaced since a position was taken in it.
[[nodiscard]] bool rec_ship_id_at(RecShipReader *r, int64_t pos, std::string *id, RecError *err);
// Whether anything was committed to the store since the last call (true on the first).
[[nodiscard]] bool rec_ship_changed(RecShipReader *r, bool *changed, RecError *err);

// The whole records of the given finished, non-training marks, in the order of marks. A
// mark whose record cannot be read back (a value the file holds in a form no reader takes)
// is left out; the caller compares. false with the reason on a read error.
[[nodiscard]] bool rec_ship_records(RecShipReader *r, const std::vector<RecShipMark> &marks, std::vector<RecPass> *out,
                                    RecError *err);
// Every run, oldest first, with its address range (mac_head, mac_low, mac_high; left
// empty where the file holds them in no form the station writes).
[[nodiscard]] bool rec_ship_runs(RecShipReader *r, std::vector<RecRun> *runs, RecError *err);
