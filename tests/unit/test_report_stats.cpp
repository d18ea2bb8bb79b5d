// qcreport's numbers on a scripted store: units, yields and first-pass yields per period,
// the window, training, the Pareto order, duplicates and half-done units; and the periods
// and times of the local zone.
#include <tuple>

#include "report/report.h"
#include "test_records_support.h"

namespace {

// Calls the report functions directly and compares their numbers with counts worked out by hand
// from rt_scripted_store. The fixture scripts a store and sets the zone; a test then adjusts the
// options, calls Load() and passes the data to a summary, Pareto, duplicate or interrupted
// function. Options that limit what is read, such as training or the time window, must be set
// before Load(). The remaining tests need no store and feed in ledgers, times and strings of their
// own.
struct ReportStats : testing::Test {
    RecTmp t;
    std::string path = t.file("store.db");
    RepOptions o;
    RepData d;
    void SetUp() override {
        rt_scripted_store(path);
        o.zone = "UTC";
        std::string err;
        ASSERT_TRUE(rep_zone_set(&o.zone, &err)) << err;
    }
    void Load() {
        RecError e;
        RecReader *r = rec_read_open(path.c_str(), &e);
        ASSERT_NE(r, nullptr) << e.text;
        std::string err;
        // Starts from empty data, as a test may load twice with different options and must not see
        // the first result again.
        d = RepData{};
        // EXPECT rather than ASSERT, so that the reader is closed even when loading fails.
        EXPECT_TRUE(rep_load(r, o, &d, &err)) << err;
        rec_read_close(r);
    }
};

// The counts of one period in a form that can be compared and printed as a whole.
struct Row {
    std::string period;
    int64_t passes, failures, units, passed, first_pass;
};

std::vector<Row> rows_of(const RepSummary &s) {
    std::vector<Row> v;
    for (const RepCounts &c : s.periods) v.push_back({c.period, c.passes, c.failures, c.units, c.passed, c.first_pass});
    const RepCounts &c = s.total;
    // The total is appended last, so back() on the result is the total.
    v.push_back({"total", c.passes, c.failures, c.units, c.passed, c.first_pass});
    return v;
}

// Kept in the namespace of Row, where the comparison of two vectors finds it by argument-dependent
// lookup.
bool operator==(const Row &a, const Row &b) {
    return a.period == b.period && a.passes == b.passes && a.failures == b.failures && a.units == b.units &&
           a.passed == b.passed && a.first_pass == b.first_pass;
}

void PrintTo(const Row &r, std::ostream *os) {
    *os << r.period << " " << r.passes << "/" << r.failures << "/" << r.units << "/" << r.passed << "/" << r.first_pass;
}

TEST_F(ReportStats, UnitsAreJudgedOnTheirFirstPassPerHour) {
    o.period = RepPeriod::Hour;
    Load();
    // 08: the board given ...01 passes; the board given ...02 fails, then passes its re-test.
    // 09: the board whose download failed passes its retry; the board that got ...01 as well
    // is a board of its own and passes at its first pass; ...05 fails. 10: the board killed
    // during its write.
    EXPECT_EQ(rows_of(rep_summary(d, o)), (std::vector<Row>{{"2027-01-15 08:00 +0000", 3, 1, 2, 2, 1},
                                                            {"2027-01-15 09:00 +0000", 4, 2, 3, 2, 1},
                                                            {"2027-01-15 10:00 +0000", 1, 1, 1, 0, 0},
                                                            {"total", 8, 4, 6, 4, 2}}));
}

TEST_F(ReportStats, TrainingCountsOnlyWhenAsked) {
    o.training = true;
    Load();
    EXPECT_EQ(rows_of(rep_summary(d, o)), (std::vector<Row>{{"2027-01-15", 9, 5, 7, 4, 2}, {"total", 9, 5, 7, 4, 2}}));
}

TEST_F(ReportStats, WindowCountsUnitsFirstTestedInIt) {
    o.since_utc_ms = rt_at(9, 0);
    Load();
    // The boards first tested at 09:00 or later: the board of ...01 of 08:05 is not among them.
    EXPECT_EQ(rows_of(rep_summary(d, o)), (std::vector<Row>{{"2027-01-15", 5, 3, 4, 2, 1}, {"total", 5, 3, 4, 2, 1}}));
    o.until_utc_ms = rt_at(9, 20);
    Load();
    EXPECT_EQ(rows_of(rep_summary(d, o)).back(), (Row{"total", 2, 1, 1, 1, 0}));
}

TEST_F(ReportStats, ParetoRanksCausesByCount) {
    Load();
    std::vector<RepCause> c = rep_pareto(d, o);
    std::vector<std::pair<std::string, int64_t>> got;
    for (const RepCause &x : c) got.emplace_back(x.name, x.count);
    // The three causes with a count of 1 are expected in alphabetical order. The lists are
    // compared in order, so ties need a fixed order too.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"table row LPT1", 2},
                                                                 {"download -4: a block not acknowledged", 1},
                                                                 {"interrupted in mac_write", 1},
                                                                 {"table row UTP(100M)", 1}}));
}

TEST_F(ReportStats, DuplicatesAndHalfDoneUnits) {
    Load();
    std::vector<RepDuplicate> dups = rep_duplicates(d);
    ASSERT_EQ(dups.size(), 1u);
    EXPECT_EQ(rep_mac(dups[0].address), "02A000000001");
    EXPECT_EQ(dups[0].units, 2);
    ASSERT_EQ(dups[0].entries.size(), 2u);
    EXPECT_EQ(dups[0].entries[1].previous, rt_mac("00FF00000004"));
    std::vector<const RecPass *> running;
    std::vector<const RecPass *> half = rep_interrupted(d, o, &running);
    ASSERT_EQ(half.size(), 1u);
    EXPECT_TRUE(running.empty());
    EXPECT_EQ(rep_half_done_step(*half[0]), "in mac_write 02A000000006 flag 1");
}

// Passes in the station's order: the address each found, its writes (flag 1) and whether
// the tester confirmed them; the boards the rule gives them, an x after an ambiguous one.
struct BoardCase {
    const char *name;
    std::vector<std::tuple<const char *, const char *, std::optional<int16_t>>> passes;  // carried, written, result
    const char *boards;
};

void PrintTo(const BoardCase &c, std::ostream *os) { *os << c.name; }

class ReportBoardRule : public testing::TestWithParam<BoardCase> {};

TEST_P(ReportBoardRule, GivesEachPassItsBoard) {
    std::vector<RecPass> passes;
    for (const auto &[carried, written, result] : GetParam().passes) {
        RecPass p;
        p.seq = (int64_t)passes.size() + 1;
        p.carried = rt_mac(carried);
        if (written) {
            RecStep w;
            w.address = rt_mac(written);
            w.flag = 1;
            w.result = result;
            w.state = result ? RecStepState::Done : RecStepState::Interrupted;
            p.steps.push_back(w);
        }
        passes.push_back(p);
    }
    std::vector<const RecPass *> ordered;
    for (const RecPass &p : passes) ordered.push_back(&p);
    std::string got;
    for (const RepBoardOf &b : rep_boards_of(ordered)) got += std::to_string(b.board) + (b.ambiguous ? "x " : " ");
    EXPECT_EQ(got, GetParam().boards);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, ReportBoardRule,
    testing::Values(
        BoardCase{"retest_under_the_address_given",
                  {{"00FF00000001", "02A000000001", 0}, {"02A000000001", nullptr, 0}},
                  "1 1 "},
        BoardCase{
            "blank_boards_are_boards_of_their_own",
            {{"FFFFFFFFFFFF", "00FF00000001", 0}, {"FFFFFFFFFFFF", "00FF00000002", 0}, {"000000000000", nullptr, 0}},
            "1 2 3 "},
        BoardCase{"failed_download_then_retry_with_the_same_address",
                  {{"00FF00000003", nullptr, 0}, {"00FF00000003", "02A000000003", 0}},
                  "1 1 "},
        BoardCase{
            "unconfirmed_write_either_address_continues",
            {{"00FF00000001", "02A000000001", -2}, {"00FF00000001", "02A000000001", 0}, {"02A000000001", nullptr, 0}},
            "1 1 1 "},
        BoardCase{"interrupted_write_then_the_new_address",
                  {{"00FF00000001", "02A000000001", std::nullopt}, {"02A000000001", nullptr, 0}},
                  "1 1 "},
        BoardCase{"confirmed_write_leaves_the_old_address_behind",
                  {{"00FF00000001", "02A000000001", 0}, {"00FF00000001", "02A000000002", 0}},
                  "1 2 "},
        BoardCase{
            "one_label_two_boards_then_the_latest_ambiguous",
            {{"00FF00000001", "02A000000001", 0}, {"00FF00000002", "02A000000001", 0}, {"02A000000001", nullptr, 0}},
            "1 2 2x "},
        BoardCase{"no_connection_gives_nothing",
                  {{"00FF00000001", "02A000000001", -1}, {"02A000000001", nullptr, 0}},
                  "1 2 "}),
    [](const auto &info) { return std::string(info.param.name); });

struct PeriodCase {
    const char *zone;
    RepPeriod period;
    // A UTC time for rt_at, not a time in zone; the label is what that moment is called locally.
    int hh, mm, days;
    const char *label;
};

void PrintTo(const PeriodCase &c, std::ostream *os) { *os << c.label; }

class ReportPeriods : public testing::TestWithParam<PeriodCase> {};

TEST_P(ReportPeriods, FollowTheLocalZone) {
    const PeriodCase &c = GetParam();
    RepOptions o;
    o.zone = c.zone;
    o.period = c.period;
    std::string err;
    ASSERT_TRUE(rep_zone_set(&o.zone, &err)) << err;
    EXPECT_EQ(rep_period_of(rt_at(c.hh, c.mm, c.days), o), c.label);
}

// 23:30 UTC is 00:30 the next day in Berlin, and 03:00 UTC is 22:00 the day before in New York. A
// night shift keeps the date on which it began: 05:59 on the 16th still belongs to shift 3 of the
// 15th. In Berlin 05:30 UTC is 06:30, already in shift 1.
INSTANTIATE_TEST_SUITE_P(
    Times, ReportPeriods,
    testing::Values(PeriodCase{"UTC", RepPeriod::Hour, 8, 59, 0, "2027-01-15 08:00 +0000"},
                    PeriodCase{"Europe/Berlin", RepPeriod::Hour, 8, 59, 0, "2027-01-15 09:00 +0100"},
                    PeriodCase{"Europe/Berlin", RepPeriod::Day, 23, 30, 0, "2027-01-16"},
                    PeriodCase{"America/New_York", RepPeriod::Day, 3, 0, 0, "2027-01-14"},
                    PeriodCase{"UTC", RepPeriod::Shift, 6, 0, 0, "2027-01-15 shift 1 (06:00)"},
                    PeriodCase{"UTC", RepPeriod::Shift, 13, 59, 0, "2027-01-15 shift 1 (06:00)"},
                    PeriodCase{"UTC", RepPeriod::Shift, 23, 30, 0, "2027-01-15 shift 3 (22:00)"},
                    PeriodCase{"UTC", RepPeriod::Shift, 5, 59, 1, "2027-01-15 shift 3 (22:00)"},
                    PeriodCase{"Europe/Berlin", RepPeriod::Shift, 5, 30, 0, "2027-01-15 shift 1 (06:00)"}));

TEST(ReportTime, ParsesLocalAndUtcTimesAndRefusesTheRest) {
    RepOptions o;
    o.zone = "Europe/Berlin";
    std::string err;
    // rep_parse_time takes no zone and uses the one set here, so this call must come first.
    ASSERT_TRUE(rep_zone_set(&o.zone, &err)) << err;
    int64_t t = 0;
    EXPECT_TRUE(rep_parse_time("2027-01-15", &t));
    // Midnight in Berlin in January is 23:00 UTC of the day before, one hour or 3'600'000 ms
    // earlier.
    EXPECT_EQ(t, rt_at(0, 0) - 3600000);
    EXPECT_TRUE(rep_parse_time("2027-01-15T09:05", &t));
    EXPECT_EQ(t, rt_at(8, 5));
    EXPECT_TRUE(rep_parse_time("2027-01-15T08:05:00Z", &t));
    EXPECT_EQ(t, rt_at(8, 5));
    // Refused are missing digits, a day or hour that does not exist, an hour without minutes, an
    // offset other than Z, and text after the Z.
    for (const char *bad : {"", "2027-1-15", "2027-02-30", "2027-01-15T25:00", "2027-01-15T08",
                            "2027-01-15T08:05:00+01", "yesterday", "2027-01-15T08:05Zx"})
        EXPECT_FALSE(rep_parse_time(bad, &t)) << bad;
    o.zone = "Mars/Olympus";
    EXPECT_FALSE(rep_zone_set(&o.zone, &err));
    o.zone = "../../etc/passwd";
    EXPECT_FALSE(rep_zone_set(&o.zone, &err));
    std::vector<int> s;
    EXPECT_TRUE(rep_parse_shifts("07:30,19:30", &s));
    // Shift starts are minutes after midnight: 7 * 60 + 30 = 450 and 19 * 60 + 30 = 1170. They
    // must ascend, have two-digit hours and stay below 24:00.
    EXPECT_EQ(s, (std::vector<int>{450, 1170}));
    for (const char *bad : {"", "19:30,07:30", "7:30", "07:30,", "24:00"})
        EXPECT_FALSE(rep_parse_shifts(bad, &s)) << bad;
}

TEST(ReportDeviceStrings, ShowAsTheScreenDoesNeverAsControlBytes) {
    // The length of 9 is needed because the text ends in a zero byte, which would otherwise be
    // taken as its end; it is shown as a space. The escape and newline bytes become visible
    // glyphs, so they cannot act on a terminal.
    EXPECT_EQ(rep_cp437(std::string("PS\x01\x1b[\x0a\x81\xdb\x00", 9)),
              "PS\xe2\x98\xba\xe2\x86\x90[\xe2\x97\x99\xc3\xbc\xe2\x96\x88 ");
    // Both kinds of quote are escaped as well, so the result also fits inside an attribute value.
    EXPECT_EQ(rep_html_escape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
}

}  // namespace
