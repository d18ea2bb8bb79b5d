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

// Whichever file call of reading the image fails, no image is taken; it is taken only
// when the failure would come after its last call. Its checks then read no file at all.
TEST_F(FileAccess, AFailedCallAnywhereFailsTheImage) {
    std::string path = dir + "/fw.bin";
    ASSERT_TRUE(sim_write_fwimage(path));
    int first_pass = 0;
    for (int at = 1; at < 100 && first_pass == 0; ++at) {
        pf_fail_at(at);
        if (fw_open_image(path.c_str())) first_pass = at;
        else EXPECT_FALSE(fw_image_open()) << "a failure at call " << at << " left an image";
    }
    ASSERT_GT(first_pass, 2) << "reading the image opens and reads";
    pf_fail_at(1);
    EXPECT_EQ(DoCheckDownloadBlock(), 1);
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
