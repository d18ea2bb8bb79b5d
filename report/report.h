// qcreport's pieces: what a report is computed from (passes read from a store) and the
// computations and writers of each command, apart from the command line.
#pragma once
#include <string>

// A device string (bytes as they arrived) as UTF-8, the way the station's screen shows it.
[[nodiscard]] std::string rep_cp437(const std::string &bytes);
