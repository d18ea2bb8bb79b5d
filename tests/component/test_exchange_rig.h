// The in-process station against qcsim for the exchange and command tests: headless
// platform with a screen dump, the station's socket, the tester's address, and ways to
// count the requests qcsim received.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/sim_fixture.h"

// Fast enough that the 8-second worst cases take under a second, slow enough that a
// reply still arrives well inside a 2-tick pause on a loaded machine.
constexpr double EX_RATE = 10;

extern const uint8_t EX_TESTER[6];
extern const uint8_t EX_UNIT[6];

struct ExRig {
    SimFixture sim;
    std::string dump;  // screen dump file
    bool up = false;
};

// A scenario with the tester EX_TESTER and, when unit_lines is not null, one unit at
// EX_UNIT followed by those lines (faults, settings).
std::string ex_scenario(const char *tester_lines, const char *unit_lines);
// Starts qcsim, the headless station and its socket; Test_netaddr is the tester, the run
// settings and the connection state are zero. Check rig->up.
void ex_start(ExRig *rig, const std::string &scenario, double rate = EX_RATE);
void ex_stop(ExRig *rig);
// Number of requests qcsim has received that match every piece, counted once every
// request the station sent before the call has reached qcsim.
int ex_received(ExRig *rig, const std::vector<std::string> &pieces);
// Lines of the log with every piece, after the same synchronisation.
std::vector<std::string> ex_lines(ExRig *rig, const std::vector<std::string> &pieces);
// Clock helpers: waits for the next change of the seconds count and returns it.
int32_t ex_align_second();
uint32_t ex_ticks_since(uint32_t start);
// Characters of one row of the virtual screen, and of the last screen dump written.
std::string ex_row(int row);
std::string ex_dump_row(const ExRig &rig, int row);
