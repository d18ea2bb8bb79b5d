// Reading a record store without writing to it, safe while a station writes: for qcreport
// and for tests. Stores of schema 1 and 2 are both read, neither migrated. Everything read is checked as untrusted; nothing is changed, not even the
// interrupted passes, which stay for the next station start to close.
#pragma once
#include <cstdint>
#include <vector>

#include "records/records.h"

struct RecReader;

// nullptr with the reason when the file cannot be opened, is not ours, or is newer.
[[nodiscard]] RecReader *rec_read_open(const char *path, RecError *err);
void rec_read_close(RecReader *r);  // nullptr is fine
[[nodiscard]] const char *rec_read_station_id(RecReader *r);
// The store's schema version (1 or 2): a schema-1 store is read as it is, its passes
// without board, monotonic time or clock flag (empty in RecPass).
[[nodiscard]] int rec_read_schema(RecReader *r);

// Which passes to read: those started in [since, until) (UTC ms), training ones only when
// asked; address, when given, keeps the passes of one unit (carried, tested, or given).
struct RecQuery {
    int64_t since_utc_ms = INT64_MIN, until_utc_ms = INT64_MAX;
    bool training = false;
    std::optional<RecMac> address;
};

// Calls fn for every pass that the query selects, oldest first, with its table rows, steps
// and events; fn returns false to stop. false with the reason on a read error.
[[nodiscard]] bool rec_read_passes(RecReader *r, const RecQuery &q, bool (*fn)(const RecPass &, void *), void *ctx,
                                   RecError *err);
// Every run, oldest first.
[[nodiscard]] bool rec_read_runs(RecReader *r, std::vector<RecRun> *runs, RecError *err);
// Every ledger entry, oldest first (training entries only when asked).
[[nodiscard]] bool rec_read_ledger(RecReader *r, bool training, std::vector<RecLedgerEntry> *entries, RecError *err);
// Whether a pass still open belongs to a station that is running now (else it was
// interrupted and its station has not started again yet).
[[nodiscard]] bool rec_read_run_alive(RecReader *r, int64_t run_id);

// The names the store keeps for its codes, also used in exports.
const char *rec_outcome_name(RecOutcome o);
const char *rec_step_kind_name(RecStepKind k);
const char *rec_step_state_name(RecStepState s);
const char *rec_event_name(RecEventKind k);
