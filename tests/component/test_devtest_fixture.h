// The station in-process against qcsim for the device-test component tests: headless
// platform, the station's socket, the tester found, run settings at a known start.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/sim_fixture.h"

// Countdowns of 25 s take about 3 s; a ping wait of 18 ticks still leaves ~120 ms of
// real time for a reply on a loaded machine.
constexpr double DT_RATE = 8;

struct DtRig {
    SimFixture sim;
    bool up = false;
};

// Starts qcsim with the scenario, the headless station with its socket, and fills
// Test_netaddr, Test_info and TEST_* from the tester's discovery reply. Check rig->up.
void dt_start(DtRig *rig, const std::string &scenario, double rate = DT_RATE);
void dt_stop(DtRig *rig);
// Run settings all zero, the addresses of the pass cleared, no model chosen.
void dt_reset_settings();
// Bytes from hex digits (two per byte); n bytes, 6 for an address.
void dt_set_mac(uint8_t *dst, const char *hex, int n = 6);
// The unit at `hex` as the pass would have it before its port rows: its address in
// `unit`, Current_macid and New_macid, and the test pattern made.
void dt_unit_for_ports(uint8_t unit[6], const char *hex);

std::string dt_text(int row, int col, int len);  // characters of the virtual screen
uint8_t dt_attr(int row, int col);
// Number of sim log lines that contain every piece.
int dt_count(const DtRig &rig, const std::vector<std::string> &pieces);
// Sends a control command to qcsim and waits until qcsim has taken it.
void dt_command(DtRig *rig, const std::string &command);
