// The station's side of the production record: the store opened at start-up, the run,
// and the calls that begin each pass, journal each irreversible step before its first
// frame, note what the pass showed, and end it. With no store open every call is a no-op
// (the component tests drive the routines without one). A record that cannot be written
// ends the station: socket closed, terminal restored, the reason on standard error,
// status 1.
#pragma once
#include <cstddef>
#include <cstdint>

#include "wire/wire.h"
#include "records/records.h"

// Opens the store ($QCSTATION_RECORDS, default qcstation.db) and reads QCSTATION_TRAINING,
// QCSTATION_LEDGER_GUARD and QCSTATION_LINE (the run's line). On any failure: the reason on standard error and exit 1,
// before the screen is touched.
void recd_open();
// Keeps the command line as typed, before reading it changes it (it upper-cases the
// address arguments in place).
void recd_keep_command_line(int argc, char **argv);
// Records the run (the command line as typed, the settings as read, the station's own
// address).
void recd_run_begin();
void recd_tester();  // the tester the search found (Test_netaddr, Test_info)
// Ends an open pass between steps as aborted, then the run with its exit status (128 + N
// for signal N), and closes the store; with no run begun it only closes the store.
void recd_run_end(int status);
// Back to program start: the store closed as a kill leaves it (the run and any open step
// stay as journaled, for the next start to reconcile), the command line, the guard and
// training flags and the firmware image forgotten.
void recd_reset();
[[nodiscard]] bool recd_on();     // a store is open
[[nodiscard]] bool recd_guard();  // the ledger guard is on (phase 2 and QCSTATION_LEDGER_GUARD=1)

// The firmware image the passes from now on send: its name, and the size and SHA-256 of
// the bytes in memory that every transfer sends.
void recd_firmware(const char *name, const void *bytes, size_t len);

// A pass begins once the unit's present address is known (Current_macid) and the address
// for it is chosen (New_macid); after_tab: the operator asked for another address.
void recd_pass_begin(bool after_tab);
void recd_pass_end(RecOutcome how);
[[nodiscard]] bool recd_pass_open();
// The guard: whether New_macid may be written to the unit that carries Current_macid; an
// address allowed is reserved for this pass's write in the same transaction.
[[nodiscard]] bool recd_guard_allows();

// An irreversible step: begun (and committed) before its first frame, ended with its result.
void recd_step_begin(RecStepKind kind, const BYTE *address, int16_t flag);
void recd_step_end(int16_t result);

void recd_event(RecEventKind kind, const BYTE *address = nullptr, int16_t value = 0);
// The operator gave another address (New_macid) for the unit, after TAB or a refusal of
// the guard; in barcode mode it is the label read for the unit from now on.
void recd_another_address();
// What identification showed: the device record of the reply last drawn, and the checks.
void recd_identified(const DeviceInformation &info, const char *hw, const char *rom, const char *fw);
void recd_identifications(int16_t good);
// The server name a name check read and showed after identification (a factory reset can
// change it): the record keeps the name the screen shows at the end.
void recd_server_name(const DeviceInformation &info);
void recd_tested(const BYTE *macid);           // the address the unit is tested with
void recd_check(RecCheck *which, bool wrong);  // which: a field of rec_pass()
// A row of the status table: its label as drawn at (screen_row, 5), counts and state.
void recd_row(int16_t index, int16_t screen_row, uint32_t snd, uint32_t rcv, uint32_t error, int16_t state);
// The banner drawn: the record keeps the first of the pass and the last.
void recd_banner(int16_t state);
