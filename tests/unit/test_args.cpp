// The command line into the run settings: argument counts, option letters, the decimal
// conversion and the hexadecimal MAC arguments of phase 2.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "station/station.h"

namespace {

// A by-value copy of the parser's global results, so a test can compare them after later parses
// have changed the globals. now() fills it by position, so the order of the fields here must match
// the list there.
struct Settings {
    int16_t barcode, fdelay, swdelay, utpdelay, fwait, srvname, phase, download, checkmodel;
    int16_t macnum, range;
    // mac holds check_macid_num bytes, so comparing it checks the count and the contents together;
    // low and high hold three bytes each.
    std::vector<BYTE> mac, low, high;
};

// The settings are globals that outlive a call. Without this reset, a value left by an earlier
// parse could pass for one that the current parse set.
void zero_settings() {
    Barcode = FDelay = SWDelay = ChangeUTPDelay = factory_wait = check_srvname = 0;
    phase = DownLoad = CheckModel = check_macid_num = check_range = 0;
    std::memset(check_macid, 0, sizeof check_macid);
    std::memset(low_macid, 0, sizeof low_macid);
    std::memset(high_macid, 0, sizeof high_macid);
}

// Runs the parser on a fresh set of settings with writable copies of the arguments
// (positions 7, 8, 9 and 11 are upper-cased in place).
int16_t parse(const std::vector<std::string> &args, std::vector<std::string> *after = nullptr) {
    zero_settings();
    std::vector<std::string> store = args;
    // The program name takes index 0, so that argv[n] is the argument at position n, as in main().
    store.insert(store.begin(), "qcstation");
    std::vector<char *> argv;
    // Pointers are taken only once the insert is done: it can move the strings and leave earlier
    // pointers dangling. From here until the parser returns, store must not change.
    for (auto &s : store) argv.push_back(s.data());
    // The closing null pointer follows the convention for main() and is not counted in the
    // argument count passed below.
    argv.push_back(nullptr);
    int16_t r = station_read_args((int)store.size(), argv.data());
    // The program name is dropped again, so after[6] is position 7.
    if (after) *after = std::vector<std::string>(store.begin() + 1, store.end());
    return r;
}

Settings now() {
    return {Barcode,
            FDelay,
            SWDelay,
            ChangeUTPDelay,
            factory_wait,
            check_srvname,
            phase,
            DownLoad,
            CheckModel,
            check_macid_num,
            check_range,
            std::vector<BYTE>(check_macid, check_macid + check_macid_num),
            std::vector<BYTE>(low_macid, low_macid + 3),
            std::vector<BYTE>(high_macid, high_macid + 3)};
}

// Builds a line with "2" at position 10, which selects phase 2 and so has p7, p8 and p9 read as
// hexadecimal. A null p11 gives ten arguments; an empty string would still give eleven.
std::vector<std::string> phase2(const std::string &p7, const std::string &p8, const std::string &p9,
                                const char *p11 = nullptr) {
    std::vector<std::string> a = {"1", "5", "3", "5", "10", "1", p7, p8, p9, "2"};
    if (p11) a.push_back(p11);
    return a;
}

}  // namespace

TEST(Args, CharToNum) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int c = 0; c < 256; c++) {
        int expected = -1;
        if (c >= '0' && c <= '9') expected = c - '0';
        if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
        EXPECT_EQ(char_to_num((uint8_t)c), expected) << "character " << c;
    }
}

TEST(Args, FewerThanThreeArgumentsMeanPhaseOneAndNothingElse) {
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"1"}, {"1", "5"}}) {
        ASSERT_EQ(parse(args), 0);
        Settings s = now();
        EXPECT_EQ(s.phase, 1);
        EXPECT_EQ(s.barcode + s.fdelay + s.download + s.checkmodel, 0) << args.size() << " arguments";
    }
}

TEST(Args, AllPositionsOfAFullLine) {
    ASSERT_EQ(parse({"1", "5", "3", "7", "10", "1", "02A0", "000000", "FFFFFF", "2"}), 0);
    Settings s = now();
    EXPECT_EQ(s.barcode, 1);
    EXPECT_EQ(s.fdelay, 5);
    EXPECT_EQ(s.swdelay, 3);
    EXPECT_EQ(s.utpdelay, 7);
    EXPECT_EQ(s.fwait, 10);
    EXPECT_EQ(s.srvname, 1);
    EXPECT_EQ(s.phase, 2);
    EXPECT_EQ(s.mac, (std::vector<BYTE>{0x02, 0xA0}));
    EXPECT_EQ(s.high, (std::vector<BYTE>{0xFF, 0xFF, 0xFF}));
    // The switch is on because the low bytes 000000 differ from the high bytes FFFFFF.
    EXPECT_EQ(s.range, 1);
    EXPECT_EQ(s.download + s.checkmodel, 0);  // ten arguments: no options
}

TEST(Args, ThreeToNineArgumentsLeaveAbsentPositionsZeroButRunInPhaseOne) {
    ASSERT_EQ(parse({"4", "5", "6"}), 0);
    EXPECT_EQ(FDelay, 5);
    EXPECT_EQ(SWDelay, 6);
    EXPECT_EQ(ChangeUTPDelay, 0);
    EXPECT_EQ(phase, 1);  // position 10 absent: phase 0 would write 00-00-00-00-00-00
    // Nine arguments still lack the phase, so "zz" is not judged as hexadecimal and the result is
    // 0, not -1.
    ASSERT_EQ(parse({"1", "2", "3", "4", "5", "6", "zz", "zz", "zz"}), 0);
    EXPECT_EQ(check_srvname, 6);
    EXPECT_EQ(phase, 1);
    EXPECT_EQ(check_macid_num, 0);
}

// Values are kept modulo 65536 and read as signed: 70000 - 65536 = 4464, and -32769 + 65536 =
// 32767. Reading stops at the first character that is no digit, so "12abc" gives 12 and "- 5"
// gives 0.
TEST(Args, DecimalConversionWrapsAtSixteenBits) {
    struct Row {
        const char *text;
        int16_t value;
    } rows[] = {{"  42", 42},
                {"+7", 7},
                {"-3", -3},
                {"12abc", 12},
                {"abc", 0},
                {"", 0},
                {"- 5", 0},
                {"32767", 32767},
                {"32768", -32768},
                {"65536", 0},
                {"70000", 4464},
                {"-32769", 32767},
                {"1000000000000000000000", 0} /* 10^21 = 2^21 * 5^21: a multiple of 65536 */};
    for (const Row &r : rows) {
        // Two filler arguments bring the count to three, the least at which position 1 is read at
        // all.
        ASSERT_EQ(parse({r.text, "0", "0"}), 0);
        EXPECT_EQ(Barcode, r.value) << "\"" << r.text << "\"";
    }
}

TEST(Args, OptionLettersInAnyOrderAndCase) {
    struct Row {
        const char *opt;
        int16_t download, checkmodel;
    } rows[] = {{"D", 1, 0},     {"c", 0, 1},  {"dc", 1, 1}, {"CD", 1, 1},
                {"xCyDz", 1, 1}, {"cD", 1, 1}, {"", 0, 0},   {"xyz", 0, 0}};
    for (const Row &r : rows) {
        // Position 10 is "1" so that the "0" fillers at 7 to 9 are not read as MAC arguments; in
        // phase 2 a one-digit range argument fails.
        std::vector<std::string> args = {"0", "0", "0", "0", "0", "0", "0", "0", "0", "1", r.opt};
        ASSERT_EQ(parse(args), 0);
        EXPECT_EQ(DownLoad, r.download) << r.opt;
        EXPECT_EQ(CheckModel, r.checkmodel) << r.opt;
    }
    // A twelfth argument is ignored.
    ASSERT_EQ(parse({"0", "0", "0", "0", "0", "0", "0", "0", "0", "1", "d", "c"}), 0);
    EXPECT_EQ(DownLoad, 1);
    // Would be 1 if the "c" in twelfth place were read.
    EXPECT_EQ(CheckModel, 0);
}

// Two digits make one byte and an odd digit at the end gives none: seven digits yield three bytes,
// "f" yields zero.
TEST(Args, HeaderBytesOfPhaseTwo) {
    struct Row {
        const char *p7;
        std::vector<BYTE> bytes;
    } rows[] = {{"00c0", {0x00, 0xC0}},
                {"02A0B1C", {0x02, 0xA0, 0xB1}},                             // seventh digit dropped
                {"0123456789ABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}},  // first twelve only
                {"0123456789ABG", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}},     // G past twelve unseen
                {"", {}},
                {"f", {}}};
    for (const Row &r : rows) {
        // Both range arguments are valid and equal, so the result depends on p7 alone.
        ASSERT_EQ(parse(phase2(r.p7, "000000", "000000")), 0) << r.p7;
        EXPECT_EQ(now().mac, r.bytes) << r.p7;
    }
}

TEST(Args, BadHexadecimalEndsWithFailure) {
    // Each row has one faulty argument. In the last, "02A" is acceptable despite its odd length,
    // so the failure comes from the "g" alone.
    const char *bad[][3] = {{"02G0", "000000", "FFFFFF"}, {"0Z", "000000", "FFFFFF"} /* odd last digit checked too */,
                            {"02 0", "000000", "FFFFFF"}, {"02A0", "00000", "FFFFFF"},
                            {"02A0", "", "FFFFFF"},       {"02A0", "G00000", "FFFFFF"},
                            {"02A0", "0G0000", "FFFFFF"}, {"02A0", "00000G", "FFFFFF"},
                            {"02A0", "000000", "FFFFF"},  {"02A0", "000000", "FFFFFG"},
                            {"02A", "000000", "FFFFFg"}};
    for (auto &row : bad)
        EXPECT_EQ(parse(phase2(row[0], row[1], row[2])), -1) << row[0] << " " << row[1] << " " << row[2];
}

TEST(Args, RangeArgumentsAndTheRangeSwitch) {
    ASSERT_EQ(parse(phase2("02A0", "000000", "000000")), 0);
    EXPECT_EQ(check_range, 0);
    ASSERT_EQ(parse(phase2("02A0", "abcdef", "ABCDEF")), 0);
    EXPECT_EQ(check_range, 0);  // case does not matter
    EXPECT_EQ(now().low, (std::vector<BYTE>{0xAB, 0xCD, 0xEF}));
    // The low end is above the high end here, yet the switch goes on: it tells that the two
    // differ, not that they are in order.
    ASSERT_EQ(parse(phase2("02A0", "000001", "000000")), 0);
    EXPECT_EQ(check_range, 1);
    ASSERT_EQ(parse(phase2("02A0", "1234567", "123456")), 0);  // seventh character unseen
    EXPECT_EQ(check_range, 0);
}

TEST(Args, PhaseOneIgnoresMacArguments) {
    // The same three MAC arguments would end in -1 in phase 2.
    ASSERT_EQ(parse({"1", "5", "3", "5", "10", "1", "XYZ", "zz", "?", "1"}), 0);
    EXPECT_EQ(phase, 1);
    EXPECT_EQ(check_macid_num, 0);
    EXPECT_EQ(check_range, 0);
}

TEST(Args, MacArgumentsAreUpperCasedInPlace) {
    std::vector<std::string> after;
    ASSERT_EQ(parse(phase2("02a0", "abcdef", "fedcba", "dc"), &after), 0);
    EXPECT_EQ(after[6], "02A0");
    EXPECT_EQ(after[7], "ABCDEF");
    EXPECT_EQ(after[8], "FEDCBA");
    // Index 10 is position 11, the option letters; index 9 holds the phase.
    EXPECT_EQ(after[10], "DC");
}
