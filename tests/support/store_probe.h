// A station's record store as the end-to-end tests read it: everything in it through the
// reader the reports use, the sqlite3 shell's integrity check, and the station's process
// found in its tmux pane, to be killed in the middle of a step.
#pragma once
#include <string>
#include <vector>

#include "records/reader.h"
#include "tests/support/tmux_harness.h"

struct StoreView {
    std::string error;  // empty when the whole store was read
    std::string station_id;
    std::vector<RecRun> runs;
    std::vector<bool> run_alive;  // per run: its station is running now
    std::vector<RecPass> passes;  // training ones too, oldest first
    std::vector<RecLedgerEntry> ledger;
};
[[nodiscard]] StoreView store_read(const std::string &path);
// The sqlite3 shell's answer to one SQL text on the store, opened read-only, without its
// last line end; an error message when the shell fails. `PRAGMA integrity_check` answers
// "ok" for a sound file.
[[nodiscard]] std::string store_sql(const std::string &path, const std::string &sql);
// "02A0B1C2D3E4", as qcsim logs addresses.
[[nodiscard]] std::string store_mac(const RecMac &m);
[[nodiscard]] std::string store_mac(const std::optional<RecMac> &m);  // "" for none

// The process id of the program the session's shell runs now; -1 when there is none.
[[nodiscard]] int store_station_pid(const TmuxSession &s);
