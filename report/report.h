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

// ---- loading -----------------------------------------------------------------------------

[[nodiscard]] bool rep_load(RecReader *r, const RepOptions &o, RepData *d, std::string *err);
// A pass reader's callback that appends each pass to the std::vector<RecPass> at ctx.
bool rep_collect(const RecPass &p, void *ctx);
// Writes a page beside `path` and renames it over, so a reader never sees half of it.
[[nodiscard]] bool rep_write_page(const std::string &path, const std::string &page, std::string *err);
// Passes in [since, until), oldest first.
[[nodiscard]] std::vector<const RecPass *> rep_window(const RepData &d, const RepOptions &o);

// ---- computations ------------------------------------------------------------------------

struct RepCounts {
    std::string period;      // "" for the whole window
    int64_t passes = 0;      // every pass that started in it
    int64_t failures = 0;    // passes that failed: FAILURE banner, failed download, interrupted
    int64_t units = 0;       // units whose first judged pass started in it
    int64_t passed = 0;      // of those, units whose last judged pass passed
    int64_t first_pass = 0;  // of those, units that passed on their first judged pass
};
[[nodiscard]] double rep_ratio(int64_t part, int64_t whole);  // 0 when whole is 0

struct RepSummary {
    RepCounts total;
    std::vector<RepCounts> periods;  // in time order
};
// Phase 2 counts units by the address given (a unit joins the address it carried before
// to the one it was given); phase 1 writes a new temporary address at every pass, so there
// each pass is a unit of its own. Aborted passes and passes still running judge nothing.
[[nodiscard]] RepSummary rep_summary(const RepData &d, const RepOptions &o);

struct RepCause {
    std::string name;
    int64_t count = 0;
};
// The causes of the failing passes in the window, most frequent first; a pass counts once
// for each cause it shows.
[[nodiscard]] std::vector<RepCause> rep_pareto(const RepData &d, const RepOptions &o);

struct RepDuplicate {
    RecMac address{};
    int units = 0;
    std::vector<RecLedgerEntry> entries;  // oldest first
};
// Addresses the ledger gave to more than one unit, by the guard's rule of the same unit.
[[nodiscard]] std::vector<RepDuplicate> rep_duplicates(const std::vector<RecLedgerEntry> &ledger);

// Passes left half done: interrupted, or open with no running station behind them.
// *running gets the passes still open on a running station, when given.
[[nodiscard]] std::vector<const RecPass *> rep_interrupted(const RepData &d, std::vector<const RecPass *> *running);
// The step a half-done pass was in: "mac_write 02A0B1C2D3E4 flag 1", or "between steps".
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
void rep_print_failures(FILE *f, const std::vector<RepCause> &causes);
void rep_print_unit(FILE *f, const std::vector<RecPass> &passes);
void rep_print_duplicates(FILE *f, const std::vector<RepDuplicate> &dups);
void rep_print_interrupted(FILE *f, const std::vector<const RecPass *> &half,
                           const std::vector<const RecPass *> &running);

// One line per record of the query, with a header line for CSV; false with the reason
// on a read or write error.
[[nodiscard]] bool rep_export_csv(RecReader *r, const RecQuery &q, FILE *f, std::string *err);
[[nodiscard]] bool rep_export_jsonl(RecReader *r, const RecQuery &q, FILE *f, std::string *err);
// The same exports of passes read elsewhere (the factory's database).
[[nodiscard]] bool rep_export_passes(const std::vector<RecPass> &passes, FILE *f, bool csv, std::string *err);
// The text of one CSV line (without its CRLF) of the given cells.
[[nodiscard]] std::string rep_csv_line(const std::vector<std::string> &cells);

[[nodiscard]] std::string rep_html(const RepData &d, const RepOptions &o);
