// qcreport's pieces apart from its command line: the options, the passes a report is
// computed from, the computations (yields per period, the Pareto of failures, duplicates,
// interrupted units) and the writers of text, CSV, JSON lines and HTML.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "records/reader.h"

enum class RepPeriod : uint8_t { Hour, Shift, Day };

struct RepOptions {
    std::string store;
    std::string zone;  // the local time zone that periods and times are shown in
    RepPeriod period = RepPeriod::Day;
    std::vector<int> shifts = {6 * 60, 14 * 60, 22 * 60};  // shift starts, minutes after midnight
    int64_t since_utc_ms = INT64_MIN, until_utc_ms = INT64_MAX;
    bool training = false;
};

// What the reports are computed from: every pass that started before --until (a unit's
// first pass may lie before --since), the ledger, and which runs are alive.
struct RepData {
    std::string station_id;
    std::vector<RecPass> passes;
    std::vector<RecLedgerEntry> ledger;
    std::map<int64_t, bool> run_alive;
};

// ---- time --------------------------------------------------------------------------------

// Sets the zone for every local time shown: an IANA name present in the system's zone
// database, or "UTC"; empty takes $TZ, else the system's own zone. false with a message for
// a name that is not there.
[[nodiscard]] bool rep_zone_set(std::string *zone, std::string *err);
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS" in the local zone, or any of
// them with a trailing "Z" for UTC; false for anything else.
[[nodiscard]] bool rep_parse_time(const char *text, int64_t *utc_ms);
// "06:00,14:00,22:00": ascending shift starts; false for anything else.
[[nodiscard]] bool rep_parse_shifts(const char *text, std::vector<int> *starts);
std::string rep_utc_iso(int64_t utc_ms);     // 2027-01-15T13:04:05.123Z
std::string rep_local_time(int64_t utc_ms);  // 2027-01-15 14:04:05 in the zone set
// The period a time falls in, as a label that sorts in time order.
std::string rep_period_of(int64_t utc_ms, const RepOptions &o);
// The first millisecond of the period that utc_ms falls in (the same for every time in it).
int64_t rep_period_start(int64_t utc_ms, const RepOptions &o);

// ---- loading -----------------------------------------------------------------------------

[[nodiscard]] bool rep_load(RecReader *r, const RepOptions &o, RepData *d, std::string *err);
// A pass reader's callback that appends each pass to the std::vector<RecPass> at ctx.
bool rep_collect(const RecPass &p, void *ctx);
// Writes a page beside `path` and renames it over, so a reader never sees half of it.
[[nodiscard]] bool rep_write_page(const std::string &path, const std::string &page, std::string *err);
// Passes in [since, until), oldest first.
[[nodiscard]] std::vector<const RecPass *> rep_window(const RepData &d, const RepOptions &o);

// ---- computations ------------------------------------------------------------------------

// ---- boards ------------------------------------------------------------------------------

// A MAC write with flag 1 of a pass, and whether the tester confirmed it (result 0).
struct RepWrite {
    RecMac address{};
    bool confirmed = false;
};
struct RepBoardOf {
    int64_t board = 0;
    bool ambiguous = false;  // it carried an address that two boards were given
};
// Where the rule keeps, for each address (48 bits), the latest board a pass left it on and
// whether passes left it on more than one board.
struct RepBook {
    bool (*find)(void *ctx, uint64_t address, int64_t *board, bool *shared);
    void (*give)(void *ctx, uint64_t address, int64_t board);
    void *ctx;
    int64_t last_board = 0;  // boards are numbered from 1 in the order they arrive
};
// The board of a pass, taken in the station's order, by the station's rule: a pass leaves
// on its board every address it wrote (flag 1, confirmed or not) and, unless a write was
// confirmed, the address the board came with; a pass that finds an address an earlier pass
// left continues the latest such board (ambiguous when it was left on more than one); a
// blank address or one no pass left starts a board.
[[nodiscard]] RepBoardOf rep_board_assign(RepBook &book, const RecMac &carried, const std::vector<RepWrite> &writes);
[[nodiscard]] std::vector<RepWrite> rep_writes_of(const RecPass &p);
// The boards of passes given in the station's order, by the rule, a book per station.
[[nodiscard]] std::vector<RepBoardOf> rep_boards_of(const std::vector<const RecPass *> &ordered);

// Whether a pass was reworked: the factory reset repeated with F1.
[[nodiscard]] bool rep_reworked(const RecPass &p);

// ---- computations ------------------------------------------------------------------------

struct RepCounts {
    std::string period;      // "" for the whole window
    int64_t passes = 0;      // every pass that started in it
    int64_t failures = 0;    // passes that failed: FAILURE banner, failed download, interrupted
    int64_t units = 0;       // boards whose first judged pass started in it
    int64_t passed = 0;      // of those, boards whose last judged pass passed
    int64_t first_pass = 0;  // of those, boards whose first judged pass passed with no rework and no other pass
};
[[nodiscard]] double rep_ratio(int64_t part, int64_t whole);  // 0 when whole is 0

struct RepSummary {
    RepCounts total;
    std::vector<RepCounts> periods;  // in time order
    int64_t ambiguous = 0;           // passes in the window that continued an address given to two boards
    int64_t stepped = 0;             // passes whose wall clock stepped within their run
    int64_t step_unknown = 0;        // passes whose store keeps no monotonic time (schema 1)
    int64_t training_left_out = 0;   // training passes in the window not counted
};
// Every figure is a board's: a board counts in the period of its first judged pass (in the
// station's order), passed when its last judged pass passed, first-pass when that first
// pass passed with no rework and it has no other judged pass. Aborted passes and passes
// still running judge nothing.
[[nodiscard]] RepSummary rep_summary(const RepData &d, const RepOptions &o);

struct RepCause {
    std::string name;
    int64_t count = 0;
};
// The causes of the failing passes in the window, most frequent first; a pass counts once
// for each cause it shows.
[[nodiscard]] std::vector<RepCause> rep_pareto(const RepData &d, const RepOptions &o);
// The causes one failing pass shows, as the Pareto names them.
[[nodiscard]] std::vector<std::string> rep_pass_causes(const RecPass &p);

struct RepDuplicate {
    RecMac address{};
    int units = 0;                        // boards
    std::vector<RecLedgerEntry> entries;  // in the station's order
    std::vector<int64_t> boards;          // the board of each entry
};
// Addresses the ledger gave to more than one board.
[[nodiscard]] std::vector<RepDuplicate> rep_duplicates(const RepData &d);

// A pass as a report shows it, with its board.
struct RepUnitPass {
    RecPass p;
    std::string carried;  // the address carried as the store holds it
    int64_t board = 0;    // 0: not known
    bool ambiguous = false;
    std::optional<bool> stepped;  // the wall clock stepped within its run; none: not known
};
// "download -4: a block not acknowledged", or the bare result.
[[nodiscard]] std::string rep_download_cause_of(std::optional<int16_t> code);

// Passes in the window left half done: interrupted, or open with no running station
// behind them, in the station's order.
// *running gets the passes still open on a running station, when given.
[[nodiscard]] std::vector<const RecPass *> rep_interrupted(const RepData &d, const RepOptions &o,
                                                           std::vector<const RecPass *> *running);
// Where a half-done pass stopped, in the one wording of every report: "in mac_write",
// "after firmware", "before any step".
[[nodiscard]] std::string rep_half_done_at(const std::vector<RecStep> &steps);
// The same with the open step's address: "in mac_write 02A0B1C2D3E4 flag 1".
[[nodiscard]] std::string rep_half_done_step(const RecPass &p);

// The MAC write of a pass that the record names: the last one with flag 1, else the last.
[[nodiscard]] const RecStep *rep_write_of(const RecPass &p);
[[nodiscard]] const RecStep *rep_step_of(const RecPass &p, RecStepKind kind);
// "02A0B1C2D3E4", or "" for none.
[[nodiscard]] std::string rep_mac(const std::optional<RecMac> &m);

// ---- writers -----------------------------------------------------------------------------

// A device string (bytes as they arrived) as UTF-8, the way the station's screen shows it.
[[nodiscard]] std::string rep_cp437(const std::string &bytes);
[[nodiscard]] std::string rep_html_escape(const std::string &utf8);

void rep_print_summary(FILE *f, const RepSummary &s, const RepOptions &o);
// The lines under the summary: ambiguous passes, clock steps, training left out.
[[nodiscard]] std::vector<std::string> rep_summary_notes(const RepSummary &s, const RepOptions &o);
void rep_print_failures(FILE *f, const std::vector<RepCause> &causes);
void rep_print_unit(FILE *f, const std::vector<RepUnitPass> &passes);
void rep_print_duplicates(FILE *f, const std::vector<RepDuplicate> &dups);
void rep_print_interrupted(FILE *f, const std::vector<RepUnitPass> &half, const std::vector<RepUnitPass> &running);
// Passes read elsewhere, as the printers take them.
[[nodiscard]] std::vector<RepUnitPass> rep_unit_passes(const std::vector<const RecPass *> &passes);

// One line per record of the query, with a header line for CSV; false with the reason
// on a read or write error.
[[nodiscard]] bool rep_export_csv(RecReader *r, const RecQuery &q, FILE *f, std::string *err);
[[nodiscard]] bool rep_export_jsonl(RecReader *r, const RecQuery &q, FILE *f, std::string *err);
// The same exports of passes read elsewhere (the factory's database), a pass at a time:
// the header, then rep_export_record as the reader's callback (false once a write failed),
// then rep_export_flushed.
struct RepExportSink {
    FILE *f;
    bool csv;
};
void rep_export_header(const RepExportSink &s);
bool rep_export_record(const RecPass &p, void *sink);
[[nodiscard]] bool rep_export_flushed(FILE *f, std::string *err);
// The text of one CSV line (without its CRLF) of the given cells.
[[nodiscard]] std::string rep_csv_line(const std::vector<std::string> &cells);

// What the page shows, computed by either front end.
struct RepPage {
    std::string station_id;
    RepSummary summary;
    std::vector<RepCause> causes;
    std::vector<RepUnitPass> half, running;
    std::vector<RepDuplicate> dups;
};
[[nodiscard]] std::string rep_html(const RepPage &page, const RepOptions &o);
[[nodiscard]] RepPage rep_page_of(const RepData &d, const RepOptions &o);
