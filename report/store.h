// The reports of a station's store computed by SQL in the store itself: both schema
// versions read as they are, nothing loaded beyond what a report shows.
#pragma once
#include <string>
#include <vector>

#include "records/reader_sql.h"
#include "report/report.h"

struct RepStore {
    RepOptions o;
    RecSql *q = nullptr;
    int version = 0;
    std::string err;
    int64_t span_start = 0, span_end = 0;  // the period that period(ms) found last
};

// Opens the store read-only for the reports and gives every pass its board (schema 1 keeps
// none: they are worked out by the rule, into a temporary table). false with st.err.
[[nodiscard]] bool rep_store_open(RepStore &st, const std::string &path);
void rep_store_close(RepStore &st);

[[nodiscard]] bool rep_store_summary(RepStore &st, RepSummary *s);
[[nodiscard]] bool rep_store_pareto(RepStore &st, std::vector<RepCause> *out);
[[nodiscard]] bool rep_store_duplicates(RepStore &st, std::vector<RepDuplicate> *out);
[[nodiscard]] bool rep_store_half_done(RepStore &st, std::vector<RepUnitPass> *half, std::vector<RepUnitPass> *running);
// The whole history of every board that carried, was tested with or was given `address`.
[[nodiscard]] bool rep_store_unit(RepStore &st, const RecMac &address, std::vector<RepUnitPass> *out);

// ?1 since, ?2 until, ?3 training.
[[nodiscard]] std::vector<RecSqlArg> rep_store_window(const RepStore &st);
// The journal's kinds and states as "mac_write:done,firmware:open" back as steps.
[[nodiscard]] std::vector<RecStep> rep_store_steps_of(const std::string &kinds);
