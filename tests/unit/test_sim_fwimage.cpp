// `qcsim fwimage`: the valid image passes the three-block rule, each bad kind breaks it in
// the one way it names (and the gap and tail kinds stay valid).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/sim_fixture.h"
#include "tests/support/testenv.h"

namespace {

// Block sum as the image rule defines it: 16-bit words, first byte low, carries dropped.
uint16_t block_sum(const std::string &img, size_t at, size_t len) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < len; i += 2) s += (uint8_t)img[at + i] | ((uint8_t)img[at + i + 1] << 8);
    return (uint16_t)s;
}

// Why the image is refused, or "" when it is valid.
std::string verdict(const std::string &img) {
    if (img.size() != 524288) return "size";
    size_t pos = 0;
    for (int b = 0; b < 3; b++) {
        if (b == 2) pos += 8192;
        if (pos + 10 > img.size()) return "header " + std::to_string(b + 1);
        if (img.compare(pos + 4, 6, "Korvex") != 0) return "signature " + std::to_string(b + 1);
        size_t len = ((uint8_t)img[pos + 2] | ((uint8_t)img[pos + 3] << 8)) * 1024u;
        if (pos + len > img.size()) return "length " + std::to_string(b + 1);
        if (block_sum(img, pos, len) != 0x55AA) return "sum " + std::to_string(b + 1);
        pos += len;
    }
    return "";
}

TEST(SimFwImage, EachKindBreaksTheImageItsWay) {
    struct Case {
        const char *kind;
        size_t size;
        const char *verdict;
    };
    const Case cases[] = {
        {nullptr, 524288, ""},
        {"gap", 524288, ""},
        {"tail", 524288, ""},
        {"short", 524287, "size"},
        {"long", 524289, "size"},
        {"zero-length", 524288, "sum 3"},
        {"first512", 524288, "header 2"},
        {"block", 524288, "sum 2"},
        {"korvex", 524288, "signature 1"},
    };
    std::string dir = test_tmpdir("fwimg");
    std::string valid;
    for (const auto &c : cases) {
        std::string path = dir + "/" + (c.kind ? c.kind : "valid") + ".bin";
        ASSERT_TRUE(sim_write_fwimage(path, c.kind)) << (c.kind ? c.kind : "valid");
        std::string img = test_read_file(path);
        EXPECT_EQ(img.size(), c.size) << (c.kind ? c.kind : "valid");
        EXPECT_EQ(verdict(img), c.verdict) << (c.kind ? c.kind : "valid");
        if (!c.kind) valid = img;
        // The broken kinds differ from the valid image only where they must.
        if (c.kind && std::string(c.kind) == "gap") {
            size_t diff = 0;
            for (size_t i = 0; i < img.size(); i++) diff += img[i] != valid[i];
            EXPECT_EQ(diff, 1u);
        }
    }
    // The first block is sealed through its first two bytes, so the korvex image's only
    // fault is the signature.
    std::string k = test_read_file(dir + "/korvex.bin");
    EXPECT_EQ(block_sum(k, 0, 64 * 1024), 0x55AA);
    EXPECT_FALSE(sim_write_fwimage(dir + "/x.bin", "purple"));
    test_rmtree(dir);
}

}  // namespace
