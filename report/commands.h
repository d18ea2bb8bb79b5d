// qcreport's commands: one table that the usage, the check of the words and both front
// ends (a station's store, the factory's database) read. A new report is a row here, its
// store form below and its central form in central.cpp (ARCHITECTURE.md has the recipe).
#pragma once
#include <span>
#include <string>
#include <vector>

#include "report/report.h"

struct ShipDb;
struct ShipFilter;

// What a command is run with: the options, its words (the name first) and where a
// failure's reason goes.
struct RepCall {
    const RepOptions &o;
    const std::vector<std::string> &cmd;
    std::string *err;
};

// A report is computed from the passes and the ledger (`from_data`: both front ends load
// them, each from its own source), or reads its source itself (`local`, `central`: a
// streamed export, one unit's passes, the reports only the factory has). A front end calls
// its own function when the row has one, else loads and calls `from_data`; with neither the
// command is not for it.
struct RepCommand {
    const char *name;
    const char *args;  // the word after the name, as the usage shows it; "" for none
    const char *help;  // its line of the usage
    // The word's check, or nullptr: false with the usage error in *err.
    bool (*check)(const std::string &arg, std::string *err);
    bool (*from_data)(const RepData &d, const RepCall &c);
    bool (*local)(RecReader *r, const RepCall &c);
    bool (*central)(ShipDb *db, ShipFilter &f, const RepCall &c);
};

[[nodiscard]] std::span<const RepCommand> rep_commands();
[[nodiscard]] const RepCommand *rep_command(const std::string &name);  // nullptr: unknown
// The "Commands:" lines of the usage, from the table.
[[nodiscard]] std::string rep_commands_usage();
