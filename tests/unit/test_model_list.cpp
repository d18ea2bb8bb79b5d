// The model list file's reading rules, and the server-name rule with CheckMac.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devicetest/devicetest.h"
#include "tests/support/testenv.h"

namespace {

// Runs the parser on the bytes of file and returns the entries as strings. The list is static, so
// each call starts with the entries of the one before, and the parser has to set the count anew
// even for an empty file.
std::vector<std::string> parse(const std::string &file) {
    static ModelList list;
    int16_t n = model_parse_list(reinterpret_cast<const BYTE *>(file.data()), file.size(), &list);
    EXPECT_EQ(n, list.count);
    std::vector<std::string> out;
    for (int i = 0; i < list.count; ++i) {
        // Checked before the entry is read as a C string, which relies on that terminator.
        EXPECT_EQ(list.entry[i][MODEL_ENTRY_LEN - 1], 0) << "entry " << i << " is terminated";
        out.emplace_back(list.entry[i]);
    }
    return out;
}

// The letters run on from first and start again after 26, so the tail of a split line differs from
// its head: character 34 of chars(40) is 'I', not 'A'.
std::string chars(int n, char first = 'A') {
    std::string s;
    for (int i = 0; i < n; ++i) s += (char)(first + i % 26);
    return s;
}

struct ListCase {
    const char *what;
    // A std::string rather than a C string, because one case holds a zero byte and passes its
    // length of 13 explicitly.
    std::string file;
    std::vector<std::string> entries;
};

}  // namespace

TEST(ModelList, ReadingRules) {
    // These lengths lie around the 34 characters one entry takes. With 33, the carriage return is
    // the 34th and the line feed is left for the next entry. With 34, the whole CR LF is left,
    // reads as empty and ends the list before NEXT.
    const std::string s33 = chars(33), s34 = chars(34), s40 = chars(40);
    const std::vector<ListCase> cases = {
        {"an empty line ends the list", "PS-1\r\nPS-2\r\n\r\nPS-3\r\n", {"PS-1", "PS-2"}},
        {"33 characters leave the line feed as an entry", s33 + "\r\nNEXT\r\n", {s33, "\n", "NEXT"}},
        {"34 characters: the CR LF is an empty entry", s34 + "\r\nNEXT\r\n", {s34}},
        {"40 characters give two entries", s40 + "\r\n", {s40.substr(0, 34), s40.substr(34)}},
        {"LF-only lines keep their line feed", "PS-1\nPS-2\n", {"PS-1\n", "PS-2\n"}},
        {"the last line needs no line end", "PS-1\r\nPS-2", {"PS-1", "PS-2"}},
        {"empty file", "", {}},
        {"an empty first line", "\r\nPS-1\r\n", {}},
        {"end-of-file mark and form feed cut the entry", "PS-1\x1A\r\nPS-2\x0Cx\r\n\x1A", {"PS-1", "PS-2"}},
        {"a zero byte ends the text of its entry", std::string("PS\0-1\r\nPS-2\r\n", 13), {"PS", "PS-2"}},
    };
    for (const ListCase &c : cases) EXPECT_EQ(parse(c.file), c.entries) << c.what;
}

TEST(ModelList, AtMostFortyEntries) {
    std::string file;
    // Five lines more than the list holds. They are dropped without an error, and the count
    // returned is 40.
    for (int i = 0; i < 45; ++i) file += "M" + std::to_string(i) + "\r\n";
    std::vector<std::string> got = parse(file);
    ASSERT_EQ(got.size(), 40u);
    EXPECT_EQ(got[39], "M39");
}

TEST(ModelList, ReadsTheFile) {
    std::string dir = test_tmpdir("modellist");
    static ModelList list;
    // A missing file gives -1, which differs from the 0 of a file without entries.
    EXPECT_EQ(model_read_file((dir + "/model.dat").c_str(), &list), -1) << "no file";
    ASSERT_TRUE(test_write_file(dir + "/model.dat", "PS-1\r\nPS-2\r\n"));
    EXPECT_EQ(model_read_file((dir + "/model.dat").c_str(), &list), 2);
    EXPECT_STREQ(list.entry[1], "PS-2");
    test_rmtree(dir);
}

TEST(ServerName, CheckMacAndTheNameRule) {
    const BYTE mac[6] = {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};
    // CheckMac compares the whole text with the last three address bytes written as six hex
    // digits. The name rule looks only at the last six characters, so a prefix passes there, but
    // PS-C2D3E40 ends in 2D3E40 and fails.
    struct {
        const char *text;
        int16_t checkmac;  // CheckMac on the text itself
        int16_t rule;      // the rule on a whole server name
    } cases[] = {
        {"C2D3E4", 0, 0},     {"c2d3e4", 0, 0},           {"C2D3E", -1, -1},      {"C2D3E40", -1, -1},
        {"PS-C2D3E4", -1, 0}, {"anything-c2D3e4", -1, 0}, {"PS-C2D3E40", -1, -1}, {"", -1, -1},
    };
    for (const auto &c : cases) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s", c.text);
        EXPECT_EQ(CheckMac(mac, buf), c.checkmac) << c.text;
        // Copied afresh because devtest_check_name changes the text it is given. For the same
        // reason the name further down is a writable array.
        std::snprintf(buf, sizeof buf, "%s", c.text);
        EXPECT_EQ(devtest_check_name(mac, buf), c.rule) << c.text;
    }
    char name[] = "ps-c2d3e4";
    ASSERT_EQ(devtest_check_name(mac, name), 0);
    EXPECT_STREQ(name, "ps-C2D3E4") << "only the last six are turned to upper case";
}

TEST(ServerName, TwentyBytesFromTheNameField) {
    DeviceInformation info{};
    // Fills all 15 bytes of the field, so the name runs on into Location, whose first five
    // characters, MNOPQ, bring it to 20. The buffer has one more byte for the terminator.
    std::memcpy(info.ServerName, "PS-ABCDEFGHIJKL", 15);  // no terminating zero
    std::memcpy(info.Location, "MNOPQRSTUV", 10);
    char name[21];
    devtest_server_name(&info, name);
    EXPECT_STREQ(name, "PS-ABCDEFGHIJKLMNOPQ");
    // Six zero bytes pad the name to the full field. The first of them ends it, so the text still
    // in Location no longer appears.
    std::memcpy(info.ServerName, "PS-C2D3E4\0\0\0\0\0\0", 15);
    devtest_server_name(&info, name);
    EXPECT_STREQ(name, "PS-C2D3E4");
}
