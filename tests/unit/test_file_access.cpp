// File access through the platform: what counts as a file the station may open, and
// that a failing read or seek at any point of a check fails the check instead of passing
// an image or a model list it never saw whole.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "devicetest/devicetest.h"
#include "fwfile/fwfile.h"
#include "fileio/file.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/testenv.h"

namespace {

class FileAccess : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        dir = test_tmpdir("files");
        ASSERT_FALSE(dir.empty());
        // A FIFO opened the ordinary way waits for a writer that never comes: the
        // alarm turns such a hang into a failed test instead of a stuck suite.
        alarm(20);
    }
    void TearDown() override {
        alarm(0);
        pf_reset();
        fw_close_image();
        test_rmtree(dir);
    }
};

}  // namespace

// model.dat or a firmware file that is a FIFO or a folder is no file: the model list is
// missing and the image invalid, at once.
TEST_F(FileAccess, OnlyRegularFilesOpen) {
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
    ASSERT_TRUE(test_write_file(dir + "/file", "PS-1000\n"));
    struct Case {
        const char *name;
        bool opens;
    };
    for (Case c : {Case{"fifo", false}, Case{"folder", false}, Case{"missing", false}, Case{"file", true}}) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.name;
        PlatFile *f = pf_open(path.c_str());
        EXPECT_EQ(f != nullptr, c.opens);
        pf_close(f);
        static ModelList list;
        EXPECT_EQ(model_read_file(path.c_str(), &list), c.opens ? 1 : -1);
        EXPECT_EQ(fw_open_image(path.c_str()), c.opens);
    }
}

// Whichever file call fails, the image check fails; it passes only when the failure
// would come after its last call.
TEST_F(FileAccess, AFailedCallAnywhereFailsTheImageCheck) {
    std::string path = dir + "/fw.bin";
    ASSERT_TRUE(sim_write_fwimage(path));
    ASSERT_TRUE(fw_open_image(path.c_str()));
    ASSERT_EQ(DoCheckDownloadBlock(), 1);
    int first_pass = 0;
    for (int at = 1; at < 2000 && first_pass == 0; ++at) {
        pf_fail_at(at);
        if (DoCheckDownloadBlock() == 1) first_pass = at;
    }
    pf_fail_at(0);
    ASSERT_GT(first_pass, 3) << "the check makes a read and seeks per block";
    for (int at = 1; at < first_pass; ++at) {
        pf_fail_at(at);
        EXPECT_EQ(DoCheckDownloadBlock(), 0) << "a failure at call " << at << " passed the image";
    }
    pf_fail_at(0);
}

TEST_F(FileAccess, AFailedReadIsAMissingModelList) {
    ASSERT_TRUE(test_write_file(dir + "/model.dat", "PS-1000\nPS-2000\n"));
    static ModelList list;
    for (int at : {1, 2}) {  // the open, the read
        pf_fail_at(at);
        EXPECT_NE(model_read_file((dir + "/model.dat").c_str(), &list), 2) << at;
    }
    pf_fail_at(0);
    EXPECT_EQ(model_read_file((dir + "/model.dat").c_str(), &list), 2);
}
