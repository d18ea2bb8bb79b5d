// A shift on the line, end to end: qcsim attaches unit after unit (--auto), the real
// qcstation runs in tmux in phase 1 with a firmware download for every unit, and the
// operator's part (SPACE at each decision and after each failed download) is played from
// the screen dump. Each pass's claims are checked against qcsim's log as the shift goes.
#pragma once
#include <string>
#include <vector>

#include "tests/support/log_evidence.h"

// Memory and descriptors of both programs after some number of units.
struct ShiftSample {
    int units = 0;
    long station_rss_kb = 0, station_fds = 0;
    long sim_rss_kb = 0, sim_fds = 0;
};

struct ShiftSetup {
    std::string scenario;          // qcsim's scenario text
    double rate = 200;             // QCSTATION_CLOCK_RATE of both programs
    int sample_every = 0;          // units between samples of RSS and descriptors; 0: none
    std::vector<std::string> env;  // NAME=value for both programs (ASAN_OPTIONS, ...)
    double stall_s = 120;          // longest real wait for the next pass to end
    bool keep = false;             // keep every claim and pass in the result, and the images qcsim saved
    std::string store_copy;        // where the shift's record store is copied at its end ("": nowhere)
};

struct ShiftResult {
    int passes = 0;  // end screens seen: decisions and failed downloads
    int ok = 0, failures = 0, download_failed = 0, downloads_completed = 0;
    int checked = 0;                    // passes held against the log
    int images_checked = 0;             // records of a completed transfer held against the image received
    std::vector<std::string> problems;  // claims without evidence, "pass N: ..."
    std::vector<ShiftSample> samples;
    std::string image_crc32;      // of the image the station sent
    std::string kept_log;         // a copy of qcsim's log when the shift failed or had problems
    std::vector<EvClaim> claims;  // with keep: each pass's claim and its log
    std::vector<EvPass> log;
    EvImages images;                                                // with keep: the images qcsim logged
    std::vector<std::pair<std::string, std::string>> saved_sha256;  // with keep: each saved image's file and hash
};

// Runs the shift until qcsim has no unit left and the station has been left with ESC.
// false, with the reason in *err, when the shift itself could not be run (a screen that
// never came, the station's exit status not 0); claims without evidence go to
// out->problems either way.
[[nodiscard]] bool shift_run(const ShiftSetup &setup, ShiftResult *out, std::string *err);
