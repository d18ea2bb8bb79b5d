// qcreport --central: the reports of one store computed in the factory's database, all
// stations or one, and the reports only the factory has (stations, ranges, conflicts).
#pragma once
#include <string>
#include <vector>

#include "report/commands.h"

// Runs command `cmd` (as qcreport's words: "summary", "unit ADDRESS", ...) over the
// database at `conninfo`, for `station` ("" for all). false with the reason in *err.
[[nodiscard]] bool rep_central(const RepOptions &o, const std::string &conninfo, const std::string &station,
                               const std::vector<std::string> &cmd, std::string *err);

// The central form of every command (the table of commands.cpp names them).
bool rep_central_summary(ShipDb *db, ShipFilter &f, const RepCall &c);
bool rep_central_failures(ShipDb *db, ShipFilter &f, const RepCall &c);
bool rep_central_duplicates(ShipDb *db, ShipFilter &f, const RepCall &c);
bool rep_central_interrupted(ShipDb *db, ShipFilter &f, const RepCall &c);
bool rep_central_html(ShipDb *db, ShipFilter &f, const RepCall &c);
bool rep_central_unit(ShipDb *db, ShipFilter &f, const RepCall &c);
bool rep_central_export(ShipDb *db, ShipFilter &f, const RepCall &c);
bool rep_central_stations(ShipDb *db, ShipFilter &f, const RepCall &c);
bool rep_central_ranges(ShipDb *db, ShipFilter &f, const RepCall &c);
bool rep_central_conflicts(ShipDb *db, ShipFilter &f, const RepCall &c);

// The figures behind the printers, for front ends of their own (qcboard): the filter's
// window is taken from o.
[[nodiscard]] bool rep_central_summary_of(ShipDb *db, ShipFilter f, const RepOptions &o, RepSummary *s,
                                          std::string *err);
[[nodiscard]] bool rep_central_causes_of(ShipDb *db, ShipFilter f, const RepOptions &o, std::vector<RepCause> *out,
                                         std::string *err);
[[nodiscard]] bool rep_central_duplicates_of(ShipDb *db, ShipFilter f, const RepOptions &o,
                                             std::vector<RepDuplicate> *out, std::string *err);
[[nodiscard]] bool rep_central_half_done_of(ShipDb *db, ShipFilter f, const RepOptions &o,
                                            std::vector<RepUnitPass> *out, std::string *err);
// The whole history of the boards that had `address`, in the stations' order.
[[nodiscard]] bool rep_central_unit_of(ShipDb *db, ShipFilter f, const RepOptions &o, const RecMac &address,
                                       std::vector<RepUnitPass> *out, std::string *err);
