// Runs qcsim as a child process on a fresh hub in a temporary folder, so a test can put
// the in-process station (or raw frames) against the simulated tester and units.
#pragma once
#include <string>
#include <vector>

struct SimFixture {
    std::string dir;           // temporary folder, removed by sim_stop
    std::string hub;           // DIR/hub: qcsim creates it, the station joins vde://DIR/hub
    std::string locator;       // "vde://DIR/hub"
    std::string log_path;      // DIR/sim.log
    std::string download_dir;  // DIR/downloads: images the units received in full
    int pid = -1;
    int ctl_fd = -1;        // qcsim's standard input
    mutable int syncs = 0;  // "sync" commands sent, so far
};

// Starts qcsim with the scenario text (empty: qcsim's built-in scenario) and clock rate.
// Exports QCSTATION_CLOCK_RATE to qcsim and sets QCSTATION_NET=vde://DIR/hub and
// QCSTATION_CLOCK_RATE in this process for the in-process station. Waits until the hub
// is up. extra_args go to qcsim's command line (e.g. "--auto", "--frame", "ETHERNET_SNAP").
// false with a message in err (the scenario's parse error, for instance).
bool sim_start(SimFixture *f, const std::string &scenario, double clock_rate, std::string *err,
               const std::vector<std::string> &extra_args = {});
// Sends one control command line ("next", "fault noreply request=ping", ...).
bool sim_send(const SimFixture *f, const std::string &command);
// The whole log so far: everything qcsim logged before it read this call's "sync"
// command (qcsim writes its log out after every command, and otherwise a little late).
std::string sim_log_text(const SimFixture *f);
// Log lines that contain every one of the given pieces.
std::vector<std::string> sim_log_lines(const SimFixture *f, const std::vector<std::string> &pieces);
// The MAC-address requests the tester received, in order, as "flag=F mac=M".
std::vector<std::string> sim_setmacs(const SimFixture *f);
// Waits until at least count log lines contain every piece; false after timeout_s.
bool sim_wait_log(const SimFixture *f, const std::vector<std::string> &pieces, int count = 1, double timeout_s = 20);
// Stops qcsim (SIGTERM, waitpid) and removes the folder. Safe to call twice.
void sim_stop(SimFixture *f);

// Writes a firmware image with `qcsim fwimage` (bad_kind nullptr for a valid one).
bool sim_write_fwimage(const std::string &path, const char *bad_kind = nullptr);
