// The firmware image checks: size, the three signed blocks and their sums, and what the
// file's block layout leaves unchecked.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/transfer.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "tests/support/testenv.h"

namespace {

constexpr size_t kSize = 524288;

// Block lengths in KiB and where each block starts.
struct Layout {
    int l1 = 64, l2 = 128, l3 = 256;
    size_t b2() const { return (size_t)l1 * 1024; }
    size_t gap() const { return b2() + (size_t)l2 * 1024; }
    size_t b3() const { return gap() + 8192; }
    size_t end3() const { return b3() + (size_t)l3 * 1024; }
};

WORD word_sum(const std::vector<BYTE> &img, size_t at, size_t len) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < len; i += 2) s += (WORD)(img[at + i] | (img[at + i + 1] << 8));
    return (WORD)s;
}

// Writes a header and makes the block's word sum 0x55AA through its first word.
void seal(std::vector<BYTE> &img, size_t at, int kib, size_t sum_len, const char *sig = "Korvex") {
    put_le16(&img[at + 2], (WORD)kib);
    std::memcpy(&img[at + 4], sig, 6);
    put_le16(&img[at], 0);
    put_le16(&img[at], (WORD)(0x55AA - word_sum(img, at, sum_len)));
}

std::vector<BYTE> valid_image(const Layout &l = Layout{}) {
    std::vector<BYTE> img(kSize);
    uint32_t x = 12345;
    for (auto &b : img) b = (BYTE)((x = x * 1103515245u + 12345u) >> 16);
    seal(img, 0, l.l1, (size_t)l.l1 * 1024);
    seal(img, l.b2(), l.l2, (size_t)l.l2 * 1024);
    seal(img, l.b3(), l.l3, (size_t)l.l3 * 1024);
    return img;
}

class FwFile : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = test_tmpdir("fwfile"); }
    void TearDown() override {
        fw_close_image();
        test_rmtree(dir);
    }
    // Opens the image as GetFirmwareFile leaves it and runs the block checks.
    int16_t check(const std::vector<BYTE> &img) {
        std::string path = dir + "/fw.bin";
        EXPECT_TRUE(test_write_file(path, std::string(img.begin(), img.end())));
        fw_close_image();
        EXPECT_TRUE(fw_open_image(path.c_str()));
        return DoCheckDownloadBlock();
    }
};

TEST_F(FwFile, ValidImagesPass) {
    EXPECT_EQ(check(valid_image()), 1);
    // Small blocks, so the third block ends well before the image does.
    Layout small{1, 2, 3};
    EXPECT_EQ(check(valid_image(small)), 1);
    // The blocks and the gap fill the image exactly.
    Layout full{100, 100, 304};
    EXPECT_EQ(check(valid_image(full)), 1);
}

TEST_F(FwFile, BytesOutsideTheBlocksAreNotChecked) {
    Layout l;
    for (size_t at : {l.gap(), l.gap() + 100, l.b3() - 1, l.end3(), kSize - 1}) {
        auto img = valid_image();
        img[at] ^= 0x5A;
        EXPECT_EQ(check(img), 1) << "offset " << at;
    }
}

TEST_F(FwFile, AnyByteChangedInsideABlockIsRefused) {
    Layout l;
    // Header words, the data of each block, the last byte of each block.
    for (size_t at : {size_t(0), size_t(1), size_t(3), size_t(9), size_t(517), l.b2() - 1, l.b2(), l.b2() + 4,
                      l.b2() + 5000, l.gap() - 1, l.b3() + 2, l.b3() + 77777, l.end3() - 1}) {
        auto img = valid_image();
        img[at] ^= 0x01;
        EXPECT_EQ(check(img), 0) << "offset " << at;
    }
}

TEST_F(FwFile, SignatureMustMatchExactly) {
    Layout l;
    for (size_t at : {size_t(0), l.b2(), l.b3()}) {
        auto img = valid_image();
        // Resealed, so only the signature is wrong.
        int kib = le16(&img[at + 2]);
        seal(img, at, kib, (size_t)kib * 1024, "korvex");
        EXPECT_EQ(check(img), 0) << "block at " << at;
    }
}

TEST_F(FwFile, BlockLengthsThatCannotHold) {
    Layout l;
    // Length 0: its sum is 0, never 0x55AA.
    auto zero = valid_image();
    put_le16(&zero[l.b3() + 2], 0);
    EXPECT_EQ(check(zero), 0);

    // A first block over the whole image with a good sum: the second header lies past
    // the end of the file.
    std::vector<BYTE> whole(kSize, 0x11);
    seal(whole, 0, 512, kSize);
    EXPECT_EQ(check(whole), 0);

    // A declared length far past the end of the file ends the read, not the program.
    auto huge = valid_image();
    put_le16(&huge[l.b2() + 2], 0xFFFF);
    EXPECT_EQ(check(huge), 0);

    // The third block would end past the image.
    Layout over{100, 100, 320};
    std::vector<BYTE> img(kSize, 0x22);
    seal(img, 0, over.l1, (size_t)over.l1 * 1024);
    seal(img, over.b2(), over.l2, (size_t)over.l2 * 1024);
    put_le16(&img[over.b3() + 2], (WORD)over.l3);
    std::memcpy(&img[over.b3() + 4], "Korvex", 6);
    EXPECT_EQ(check(img), 0);
}

TEST_F(FwFile, CheckLeavesThePositionAtTheBlockEnd) {
    check(valid_image());
    fw_pos = 0;
    EXPECT_EQ(CheckDownloadBlock(), 1);
    EXPECT_EQ(fw_pos, 64 * 1024);
}

// The typed name: the prompt, the size check, and names that cannot be taken.
class FwPrompt : public FwFile {
protected:
    void SetUp() override {
        FwFile::SetUp();
        plat_init_headless(1);
        hl_reset();
    }
    std::string write(const std::string &name, const std::vector<BYTE> &img) {
        std::string path = dir + "/" + name;
        EXPECT_TRUE(test_write_file(path, std::string(img.begin(), img.end())));
        return path;
    }
    int16_t type(const std::string &name) {
        hl_reset();
        hl_script_text((name + "\r").c_str());
        return GetFirmwareFile();
    }
};

TEST_F(FwPrompt, TakesAValidImageAndKeepsItInMemory) {
    std::string path = write("fw.bin", valid_image());
    EXPECT_EQ(type(path), 0);
    ASSERT_TRUE(fw_image_open());
    EXPECT_STREQ(filename, path.c_str());
    std::string prompt;
    for (int c = 10; c < 47; ++c) prompt += (char)vid_char_at(5, c);
    EXPECT_EQ(prompt, "Please input file name of firmware : ");
    EXPECT_EQ(vid_char_at(5, 47), path[0]);  // the name is echoed behind the prompt
}

TEST_F(FwPrompt, RefusesWithNoImageLeftInMemory) {
    auto shorter = valid_image();
    shorter.pop_back();
    auto longer = valid_image();
    longer.push_back(0);
    auto bad = valid_image();
    bad[700] ^= 1;
    const std::string names[] = {
        write("short.bin", shorter), write("long.bin", longer), write("bad.bin", bad), "", dir + "/missing.bin", dir};
    for (const auto &n : names) {
        EXPECT_EQ(type(n), -1) << n;
        EXPECT_FALSE(fw_image_open()) << n;
    }
    // A refusal does not stand in the way of the next, valid name.
    EXPECT_EQ(type(write("fw.bin", valid_image())), 0);
    EXPECT_TRUE(fw_image_open());
}

TEST_F(FwPrompt, OverLongNameIsRefusedNotCut) {
    // A valid image whose path is exactly 127 characters, and the same path typed with
    // one more character: cutting that name would open the first file.
    std::string base = dir + "/";
    std::string name = base + std::string(127 - base.size(), 'f');
    ASSERT_EQ(name.size(), 127u);
    write(name.substr(base.size()), valid_image());
    EXPECT_EQ(type(name), 0);
    EXPECT_STREQ(filename, name.c_str());
    EXPECT_EQ(type(name + "x"), -1);
    EXPECT_FALSE(fw_image_open());
    EXPECT_EQ(type(name + std::string(300, 'y')), -1);
    EXPECT_FALSE(fw_image_open());
}

// The watch on the file behind the image: only other bytes (or no file) count as a change;
// the same bytes under new times or a new inode are still the image.
TEST_F(FwPrompt, TheImageWatchSeesOtherBytesOnly) {
    struct Case {
        const char *what;
        void (*change)(const std::string &path, const std::vector<BYTE> &img);
        bool unchanged;
    };
    const Case cases[] = {
        {"nothing", [](const std::string &, const std::vector<BYTE> &) {}, true},
        {"rewritten, same bytes",
         [](const std::string &p, const std::vector<BYTE> &img) {
             test_write_file(p, std::string(img.begin(), img.end()));
         },
         true},
        {"one byte in place",
         [](const std::string &p, const std::vector<BYTE> &img) {
             std::string b(img.begin(), img.end());
             b[kSize - 1] ^= 1;  // in the unchecked tail: still a valid image, but another
             test_write_file(p, b);
         },
         false},
        {"renamed over",
         [](const std::string &p, const std::vector<BYTE> &img) {
             std::string b(img.begin(), img.end());
             b[100] ^= 1;
             test_write_file(p + ".x", b);
             std::rename((p + ".x").c_str(), p.c_str());
         },
         false},
        {"grown",
         [](const std::string &p, const std::vector<BYTE> &img) {
             test_write_file(p, std::string(img.begin(), img.end()) + "z");
         },
         false},
        {"removed", [](const std::string &p, const std::vector<BYTE> &) { std::remove(p.c_str()); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto img = valid_image();
        std::string path = write("fw.bin", img);
        ASSERT_EQ(type(path), 0);
        c.change(path, img);
        EXPECT_EQ(fw_image_unchanged(), c.unchanged);
        // What is in memory stays what was read, whatever the file does.
        EXPECT_EQ(fw_image_len(), (long)kSize);
        EXPECT_EQ(std::memcmp(fw_image_bytes(), img.data(), kSize), 0);
    }
    // The file cannot be looked at: a change, since nothing says it is the same.
    std::string path = write("fw.bin", valid_image());
    ASSERT_EQ(type(path), 0);
    pf_fail_at(1);
    EXPECT_FALSE(fw_image_unchanged());
    pf_fail_at(0);
    EXPECT_TRUE(fw_image_unchanged());
    fw_close_image();
    EXPECT_FALSE(fw_image_unchanged());
}

}  // namespace
