// The production record store as the station sees it: one SQLite file per station with
// its runs, one record per pass of the production loop, the journal of irreversible steps
// and the MAC-address ledger. Every call that writes commits before it returns.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Schema 2 (records/schema.cpp; a schema-1 store is migrated when the station opens it,
// a copy of it kept beside it as FILE.v1; man qcstation-store(5)):
// - passes.board_id (boards.board_id): the board the pass tested, given when the pass
//   begins; boards(board_id, first_record_id) holds one row per board and the pass that
//   started it. passes.board_ambiguous 1: the address found was left on more than one
//   board and the latest of them was taken.
// - passes.first_banner / banner: the first and the last banner of the pass (0 OK,
//   2 FAILURE); passes.rework: rework steps within the pass (each F1 repeat).
// - passes.run_mono_ms: monotonic ms from the run's start to the pass's (NULL: schema 1,
//   unknown); clock_step_ms: how far the wall clock moved against it since the previous
//   pass of the run, until this one ended; clock_stepped 1 when one move was >= 1 s
//   (NULL: unknown). Order passes by (run_id, seq), UNIQUE.
// - passes.address_new: the address finally given (the last offered, or the one written).
// - steps.state 'reserved': the guard's hold on an address for the pass's coming write
//   (counted by the ledger view; taken over by the write, released when the pass ends).
// - Named codes: banner_codes, check_codes (model_check, name_check, label_check),
//   row_states (pass_rows.state), event_kinds (pass_events.kind), each with a CHECK.
// - kept_rows: rows of a schema-1 store the new constraints refused, whole (row_values:
//   the SQL literals they held), with the table and the reason; the pass itself stays,
//   the refused value left empty.
// - Views for reading by hand: pass_view, step_view, event_view, row_view, board_view
//   (ISO-8601 UTC times, device strings as text with the raw bytes beside).
// - runs.line: the name of the line the run was started as (qcstation-line), NULL for a
//   run started without one.
using RecMac = std::array<uint8_t, 6>;
using RecSha256 = std::array<uint8_t, 32>;

// The reason a call failed, one line for standard error.
struct RecError {
    char text[512] = {};
};

// ---- runs -------------------------------------------------------------------------------

// One start of the station. The station fills it from its command line and environment;
// the store adds version, host name, process id and times.
struct RecRun {
    std::vector<std::string> argv;  // the whole command line, argv[0] first, as typed
    int16_t phase = 0, barcode = 0, fdelay = 0, swdelay = 0, utp_delay = 0, factory_wait = 0;
    int16_t check_srvname = 0, download = 0, check_model = 0, check_range = 0;
    std::vector<uint8_t> mac_head;  // the leading bytes every address must start with
    std::array<uint8_t, 3> mac_low{}, mac_high{};
    std::string model_chosen;  // the model the model check compares with (bytes)
    std::string net, frame;    // frame pipe and frame type in use
    double clock_rate = 1;
    bool training = false;  // QCSTATION_TRAINING=1
    bool guard = false;     // QCSTATION_LEDGER_GUARD=1
    RecMac node{};          // the station's own node
    std::string line;       // the line's name (QCSTATION_LINE, set by qcstation-line); empty: none
    // Kept by the store (filled on reading):
    int64_t run_id = 0;
    std::string station_id, version, host;
    int64_t pid = 0, started_utc_ms = 0;
    std::optional<int64_t> ended_utc_ms, exit_status;
    std::optional<RecMac> tester_node;
    std::string tester_model, tester_fw;
};

// ---- passes -----------------------------------------------------------------------------

// A row of the status table as it ended: port rows first, then the network media.
struct RecRow {
    std::string label;  // "LPT1", "USB", "UTP(100M)", ... as drawn
    uint32_t send = 0, receive = 0, error = 0;
    int16_t state = 1;  // 0 OK, 1 Testing (the row never ended), 2 Failure
};

enum class RecStepKind : uint8_t { MacWrite = 1, Firmware = 2, FactoryReset = 3 };
// Reserved: the guard let the address go to this pass and holds it for the write to come
// (a MAC write only); the pass releases it when it ends without the write.
enum class RecStepState : uint8_t { Open = 0, Done = 1, Interrupted = 2, Reserved = 3 };

// An irreversible step of the pass, journaled before its first frame.
struct RecStep {
    RecStepKind kind = RecStepKind::MacWrite;
    RecStepState state = RecStepState::Open;
    RecMac address{};               // MacWrite: the address sent; Firmware, FactoryReset: the unit's node
    int16_t flag = 0;               // MacWrite: the change flag sent; FactoryReset: 1 for an F1 repeat
    std::optional<int16_t> result;  // the routine's result code once the step ended
    int64_t started_utc_ms = 0;
    std::optional<int64_t> ended_utc_ms, duration_ms;
};

// What the operator did, in the order it happened.
enum class RecEventKind : uint8_t {
    Next = 1,            // SPACE: on to the next unit (decision or failed-download prompt)
    Label = 2,           // a valid label scanned at the decision or the failed-download prompt
    Tab = 3,             // TAB: another address for this unit (phase 2)
    FactoryRepeat = 4,   // F1: the factory reset repeated; value = the new server-name result
    Esc = 5,             // ESC: the operator left
    AnotherAddress = 6,  // the replacement address taken after TAB (address)
    GuardRefused = 7,    // the ledger guard refused the address for this unit (address)
    FreshPings = 8,      // the rule on stale ping replies held in this pass (value: replies not counted)
};

struct RecEvent {
    RecEventKind kind = RecEventKind::Next;
    int64_t at_utc_ms = 0;
    std::optional<RecMac> address;
    int16_t value = 0;
};

// A check of the device test: not made, right, or wrong.
enum class RecCheck : int8_t { NotMade = -1, Right = 0, Wrong = 1 };

// How a pass ended: tested (the banner decides pass or fail), its download failed, or the
// operator left before a result; Interrupted only ever comes from the store.
enum class RecOutcome : uint8_t { Open = 0, Passed, Failed, DownloadFailed, Aborted, Interrupted };

// One pass of the production loop. The station fills the device fields as the pass goes
// (through rec_pass()); device strings are the bytes that arrived, any byte values.
struct RecPass {
    std::optional<RecMac> tested;  // the address the unit was tested with
    std::optional<RecMac> label;   // barcode mode: the address read from the unit's label
    std::string model, hw_version, rom_version, fw_version, server_name;
    std::optional<int16_t> ident_replies;  // good identification replies (index)
    RecCheck model_check = RecCheck::NotMade, name_check = RecCheck::NotMade;
    RecCheck label_check = RecCheck::NotMade;
    std::string fw_file;  // firmware file name as typed
    std::optional<int64_t> fw_size;
    std::optional<RecSha256> fw_sha256;
    std::optional<int16_t> banner;  // 0 OK, 2 FAILURE: the last banner drawn
    std::vector<RecRow> rows;
    // Kept by the store:
    std::string record_id, station_id;  // 32 hex digits each; the pair is unique everywhere
    int64_t run_id = 0, seq = 0;        // seq counts the passes of the run from 1
    int16_t phase = 0;
    bool training = false, after_tab = false;
    RecMac carried{};      // the address the unit carried when the pass began
    RecMac new_address{};  // the address finally given: the last one offered or written
    RecOutcome outcome = RecOutcome::Open;
    int64_t started_utc_ms = 0;
    std::optional<int64_t> ended_utc_ms, duration_ms;
    bool final_reset = false;  // a final (not F1) factory reset was sent
    std::vector<RecStep> steps;
    std::vector<RecEvent> events;
    // Schema 2; a reader of a schema-1 store leaves those it cannot know empty.
    std::optional<int64_t> board_id;      // the board tested (see README, "Production records")
    bool board_ambiguous = false;         // its address was left on two boards; the latest was taken
    std::optional<int16_t> first_banner;  // the first banner the pass drew (banner: the last)
    int16_t rework = 0;                   // rework within the pass: each F1 repeat
    std::optional<int64_t> run_mono_ms;   // monotonic ms from the run's start to the pass's
    // How far the wall clock moved against the monotonic one since the previous pass of the
    // run (or the run's start) until this pass ended; stepped when one move was a second or more.
    std::optional<int64_t> clock_step_ms;
    std::optional<bool> clock_stepped;
};

// A wall-clock move of at least this much against the monotonic clock is a step.
constexpr int64_t REC_CLOCK_STEP_MS = 1000;

// ---- the station's calls ------------------------------------------------------------------

// The store's path: $QCSTATION_RECORDS, or "qcstation.db" in the working directory.
[[nodiscard]] const char *rec_default_path();

// Reads a 0/1 variable such as QCSTATION_TRAINING: unset or empty is false; false with
// err set for any other value than "0" or "1".
[[nodiscard]] bool rec_env_flag(const char *name, bool *value, RecError *err);

// Opens or creates the store, migrates an older schema and closes the passes that earlier
// runs left open as interrupted (their number in *interrupted when given). false with the
// reason when the file cannot be opened or created, is not a store of ours, or was made by
// a newer program.
[[nodiscard]] bool rec_open(const char *path, RecError *err, int *interrupted = nullptr);
void rec_close();
[[nodiscard]] bool rec_is_open();
[[nodiscard]] const char *rec_station_id();  // "" when no store is open

// Records the run; every pass until rec_run_end belongs to it.
[[nodiscard]] bool rec_run_begin(const RecRun &run, RecError *err);
// The tester that the search found (node, model and firmware version bytes).
[[nodiscard]] bool rec_run_tester(const RecMac &node, const std::string &model, const std::string &fw, RecError *err);
[[nodiscard]] bool rec_run_end(int exit_status, RecError *err);

// Starts the record of a pass once the unit's present address has been read. after_tab:
// the operator asked for another address for this unit.
[[nodiscard]] bool rec_pass_begin(const RecMac &carried, const RecMac &new_address, bool after_tab, RecError *err);
// The pass in progress, for the station to fill; a blank one when none is open.
RecPass &rec_pass();
// Sets row `index` of the status table (rows that are not there yet are added empty).
void rec_pass_row(size_t index, const char *label, uint32_t send, uint32_t receive, uint32_t error, int16_t state);
// Notes an operator decision with the wall-clock time; stored with the next commit.
void rec_pass_event(RecEventKind kind, const RecMac *address = nullptr, int16_t value = 0);

// Journals an irreversible step and commits the pass as it stands, before the step's first
// frame goes out. A firmware step takes the file fields of rec_pass(). false: nothing may be
// sent, the station must end.
[[nodiscard]] bool rec_step_begin(RecStepKind kind, const RecMac &address, int16_t flag, RecError *err);
// Completes the open step with the routine's result code and its monotonic duration.
[[nodiscard]] bool rec_step_end(int16_t result, RecError *err);

// Ends the pass: Passed or Failed come from the banner when `how` is Passed (a tested unit);
// DownloadFailed and Aborted are kept as given.
[[nodiscard]] bool rec_pass_end(RecOutcome how, RecError *err);

// ---- the MAC-address ledger -------------------------------------------------------------

// A phase-2 write with flag 1: the address given for good, to the unit that carried
// `previous`. Writes answered with an error other than -1 count (the tester may have
// written the address), and so do writes whose step never ended.
struct RecLedgerEntry {
    RecMac address{}, previous{};
    std::optional<RecMac> label;
    int64_t written_utc_ms = 0;
    std::optional<int16_t> result;  // none: the station stopped during the write
    std::string record_id, station_id;
    bool training = false;
};

// Whether the unit that carries `present` now is the unit that entry e gave its address to.
[[nodiscard]] bool rec_ledger_same_unit(const RecLedgerEntry &e, const RecMac &present);

enum class RecGuard : uint8_t { Allowed, Refused, Error };

// Whether `address` may be written to the attached unit, which carries `unit_present` now.
// Refused when the ledger gave it to another unit; *other then names that record. The unit
// is the same when it carries the address, or when the write to it was not confirmed (it
// may not have taken) and it still carries the address it had then, unless that was blank.
// With a pass open, an address allowed is reserved for it in the same write transaction
// (a MAC-write step in state reserved, which the ledger counts), so no other station
// sharing the store can be allowed it meanwhile; the pass's MAC write of it takes the
// reservation over, and the pass's end releases one never used.
[[nodiscard]] RecGuard rec_ledger_allows(const RecMac &address, const RecMac &unit_present, std::string *other,
                                         RecError *err);

// ---- helpers -----------------------------------------------------------------------------

// "02A0B1C2D3E4", with its terminating zero.
void rec_mac_hex(const RecMac &mac, char out[13]);
// false for anything but 12 hexadecimal digits.
[[nodiscard]] bool rec_mac_parse(const char *text, RecMac *mac);
// Blank addresses (FF-..., or all zero), which tell nothing about which unit carries them.
[[nodiscard]] bool rec_mac_is_blank(const RecMac &mac);

// Tests and tools: a clock that replaces the wall and the monotonic clock (ms); nullptr
// restores the real ones.
void rec_test_clock(int64_t (*now_ms)());
// Tests: steps the wall clock (not the monotonic one) by ms; rec_test_clock undoes it.
void rec_test_wall_step(int64_t ms);
// Tests: gives every pass of the open store its board afresh, as a migration does.
[[nodiscard]] bool rec_test_boards_again(RecError *err);
// Closes the store and forgets every state, as at program start.
void rec_reset();
