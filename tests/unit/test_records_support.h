// What the record store's and qcreport's tests share: a folder of their own, a typical
// run, scripted passes through the station's calls, and the sqlite3 shell and the other
// programs run on a store.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/records.h"

// A fresh temporary folder, removed with everything in it at the end of the test.
struct RecTmp {
    std::string dir;
    RecTmp();
    ~RecTmp();
    [[nodiscard]] std::string file(const char *name) const { return dir + "/" + name; }
};

[[nodiscard]] RecMac rt_mac(const char *hex);
// A phase-2 run in barcode mode with the range 02A0 000000..FFFFFF.
[[nodiscard]] RecRun rt_run(int16_t phase = 2);

// What one scripted pass does and how it ends.
struct RtPass {
    const char *carried = "00FF00000001";
    const char *given = nullptr;  // a MAC write with flag 1 of this address
    int16_t write_result = 0;
    int16_t banner = 0;    // 0 OK, 2 FAILURE
    int16_t download = 1;  // the transfer's result; 1: no download in this pass
    bool after_tab = false;
    std::vector<RecRow> rows;
    int64_t at_ms = 0;  // start time on the test clock; 0 leaves the clock as it is
};
// A pass that gives `given` to the unit that carries `carried`.
[[nodiscard]] RtPass rt_given(const char *carried, const char *given, int16_t result = 0, int16_t banner = 0);
// Runs the station's calls for one pass; fails the test on any error.
void rt_pass(const RtPass &p);

// The test clock that rec_test_clock is given: rt_now_ms is its value, and every reading
// moves it on by a millisecond.
extern int64_t rt_now_ms;
int64_t rt_clock();

// Standard output of a command run by the shell; *status its exit status when given.
[[nodiscard]] std::string rt_run_cmd(const std::string &cmd, int *status = nullptr);
// sqlite3 shell on `db`, one SQL text.
[[nodiscard]] std::string rt_sql(const std::string &db, const std::string &sql);
[[nodiscard]] std::string rt_quote(const std::string &s);  // for the shell

// UTC milliseconds of 2027-01-15 at hh:mm, plus `days`.
[[nodiscard]] int64_t rt_at(int hh, int mm, int days = 0);

// A scripted store of one phase-2 station on 2027-01-15 (UTC): eight passes of six units
// from 08:05 to 10:00 (a pass, a failure and its re-test, a failed download and its retry,
// an address given twice, a failure with hostile device strings, a unit left half done by a
// kill during its MAC write), then a training run with one failed pass at 10:30.
void rt_scripted_store(const std::string &path);

// The shift of 40 boards the issue counted by hand (UTC, 2027-01-15): 20 phase-1 boards
// arriving blank (two fail, one fails and passes its re-test, one goes green after F1),
// then 20 phase-2 boards (two given one label, the later of them re-tested; two fail; one
// fails and passes its re-test; one passes, and after the wall clock steps back half an
// hour fails its re-test). 44 passes, 7 failing; 35 boards passed, 31 at their first pass.
void rt_shift_store(const std::string &path);

// Every pass of the store at path, oldest first (training included).
[[nodiscard]] std::vector<RecPass> rt_read_all(const std::string &path);
