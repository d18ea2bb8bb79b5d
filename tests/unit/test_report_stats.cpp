// qcreport's numbers on a scripted store: units, yields and first-pass yields per period,
// the window, training, the Pareto order, duplicates and half-done units; and the periods
// and times of the local zone.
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
    // The sums can be checked by hand: 3 + 4 + 1 passes make 8, 1 + 2 + 1 failures make 4 and 2 +
    // 2 + 1 units make 5. The 09:30 pass is one of the four at 09:00 but adds no unit.
    o.period = RepPeriod::Hour;
    Load();
    // 08: the unit given ...01 (which a second unit got at 09:30 as well) passes; the unit
    // ...02 fails, then passes its re-test. 09: the unit whose download failed passes its
    // retry; ...05 fails. 10: the unit killed during its write.
    EXPECT_EQ(rows_of(rep_summary(d, o)), (std::vector<Row>{{"2027-01-15 08:00 +0000", 3, 1, 2, 2, 1},
                                                            {"2027-01-15 09:00 +0000", 4, 2, 2, 1, 0},
                                                            {"2027-01-15 10:00 +0000", 1, 1, 1, 0, 0},
                                                            {"total", 8, 4, 5, 3, 1}}));
}

TEST_F(ReportStats, TrainingCountsOnlyWhenAsked) {
    o.training = true;
    Load();
    // The training pass adds one pass, one failure and one unit to 8, 4 and 5; the units passed
    // stay at 3. With no period chosen the rows are days.
    EXPECT_EQ(rows_of(rep_summary(d, o)), (std::vector<Row>{{"2027-01-15", 9, 5, 6, 3, 1}, {"total", 9, 5, 6, 3, 1}}));
}

TEST_F(ReportStats, WindowCountsUnitsFirstTestedInIt) {
    // From 09:00 on there are five passes, and those of 09:05, 09:40 and 10:00 fail. The units are
    // ...03, ...05 and ...06; only ...03 passes, and not at its first try.
    o.since_utc_ms = rt_at(9, 0);
    Load();
    // The unit of 08:05 is not counted again for its address given at 09:30.
    EXPECT_EQ(rows_of(rep_summary(d, o)), (std::vector<Row>{{"2027-01-15", 5, 3, 3, 1, 0}, {"total", 5, 3, 3, 1, 0}}));
    // This leaves 09:05 and 09:15, the failed download and its retry: two passes of one unit,
    // passed but not at first.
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
    std::vector<RepDuplicate> dups = rep_duplicates(d.ledger);
    ASSERT_EQ(dups.size(), 1u);
    EXPECT_EQ(rep_mac(dups[0].address), "02A000000001");
    EXPECT_EQ(dups[0].units, 2);
    ASSERT_EQ(dups[0].entries.size(), 2u);
    // Entries are in the order of the writes, so the second is the one of 09:30.
    EXPECT_EQ(dups[0].entries[1].previous, rt_mac("00FF00000004"));
    std::vector<const RecPass *> running;
    std::vector<const RecPass *> half = rep_interrupted(d, &running);
    ASSERT_EQ(half.size(), 1u);
    // The scripted recorder was reset, so no station is at work on the store and the unfinished
    // pass counts as half done.
    EXPECT_TRUE(running.empty());
    EXPECT_EQ(rep_half_done_step(*half[0]), "mac_write 02A000000006 flag 1");
}

struct DupCase {
    const char *name;
    // The writes of one address in order: the address the unit carried before, and the write's
    // result. The name above becomes part of the test's name, so it must be unique and made of
    // letters, digits and underscores.
    std::vector<std::pair<const char *, std::optional<int16_t>>> writes;  // previous, result
    int units;                                                            // 0: no duplicate
};

void PrintTo(const DupCase &c, std::ostream *os) { *os << c.name; }

class ReportDuplicates : public testing::TestWithParam<DupCase> {};

TEST_P(ReportDuplicates, CountUnitsByTheGuardsRule) {
    std::vector<RecLedgerEntry> ledger;
    for (const auto &[previous, result] : GetParam().writes) {
        RecLedgerEntry e;
        // Each entry has the same address, so at most one duplicate can come out.
        e.address = rt_mac("02A0B1C2D3E4");
        e.previous = rt_mac(previous);
        e.result = result;
        ledger.push_back(e);
    }
    std::vector<RepDuplicate> dups = rep_duplicates(ledger);
    if (!GetParam().units) {
        EXPECT_TRUE(dups.empty());
        return;
    }
    ASSERT_EQ(dups.size(), 1u);
    EXPECT_EQ(dups[0].units, GetParam().units);
}

// A second write from the same previous address is a retry if the first had result -2, but another
// unit if it had 0, since the first unit then no longer carries that address. A unit that already
// carries the address is not a new one. Blank units all carry FFFFFFFFFFFF and cannot be told
// apart, so each write counts as a unit even after -2.
INSTANTIATE_TEST_SUITE_P(
    Ledgers, ReportDuplicates,
    testing::Values(DupCase{"retry_after_unanswered_write", {{"00FF00000001", -2}, {"00FF00000001", 0}}, 0},
                    DupCase{"rewrite_to_the_unit_that_carries_it", {{"00FF00000001", 0}, {"02A0B1C2D3E4", 0}}, 0},
                    DupCase{"same_previous_after_confirmed_write", {{"00FF00000001", 0}, {"00FF00000001", 0}}, 2},
                    DupCase{"two_blank_units", {{"FFFFFFFFFFFF", -2}, {"FFFFFFFFFFFF", 0}}, 2},
                    DupCase{"three_units", {{"00FF00000001", 0}, {"00FF00000002", 0}, {"00FF00000003", -3}}, 3}),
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
