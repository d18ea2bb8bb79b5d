// station_reset() puts the whole station back to program start, the record store and the
// station's own recording state included: a test that follows a run with the guard on
// sees a station that never ran.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "recording/recording.h"
#include "settings/settings.h"
#include "station/station.h"
#include "test_records_support.h"

TEST(StationReset, ClosesTheStoreAndForgetsTheLastRun) {
    RecTmp tmp;
    const std::string db = tmp.file("reset.db");
    setenv("QCSTATION_RECORDS", db.c_str(), 1);
    setenv("QCSTATION_LEDGER_GUARD", "1", 1);
    const char *args[] = {"qcstation", "1", "5", "3", "5", "10", "1", "02A0", "000000", "FFFFFF", "2", "D"};
    recd_keep_command_line(12, const_cast<char **>(args));
    phase = 2;
    DownLoad = 1;
    recd_open();
    ASSERT_TRUE(recd_on());
    ASSERT_TRUE(recd_guard());
    static const char image[] = "image";
    recd_firmware("fw.bin", image, sizeof image);
    recd_run_begin();
    recd_pass_begin(false);

    station_reset();
    unsetenv("QCSTATION_RECORDS");
    unsetenv("QCSTATION_LEDGER_GUARD");

    EXPECT_FALSE(recd_on());
    EXPECT_FALSE(rec_is_open());
    EXPECT_EQ(phase, 0);
    // The same store opened again by hand, phase 2 and a download as before: the guard, the
    // command line and the image of the last run are gone with it.
    phase = 2;
    DownLoad = 1;
    RecError err;
    ASSERT_TRUE(rec_open(db.c_str(), &err)) << err.text;
    EXPECT_FALSE(recd_guard());
    recd_run_begin();
    recd_pass_begin(false);
    recd_pass_end(RecOutcome::Passed);
    station_reset();
    EXPECT_EQ(rt_sql(db, "SELECT argv FROM runs ORDER BY run_id DESC LIMIT 1;"), "[]\n");
    EXPECT_EQ(rt_sql(db, "SELECT count(*) FROM passes WHERE fw_file IS NOT NULL;"), "0\n");
    EXPECT_EQ(rt_sql(db, "SELECT count(*) FROM runs;"), "2\n");
}
