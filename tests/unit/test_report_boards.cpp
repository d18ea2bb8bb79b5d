// The shift of 40 boards counted by hand: boards, passes, yield and first-pass yield the
// same from the store's SQL, from the passes in memory with the boards the station stored,
// and with the boards worked out again by the rule (as the factory's database has them);
// a board's whole history; and the page as a phone of 375 px gets it.
#include <tuple>

#include "report/store.h"
#include "test_records_support.h"

namespace {

struct ReportBoards : testing::Test {
    RecTmp t;
    std::string path = t.file("shift.db");
    RepOptions o;
    void SetUp() override {
        rt_shift_store(path);
        o.zone = "UTC";
        o.store = path;
        std::string err;
        ASSERT_TRUE(rep_zone_set(&o.zone, &err)) << err;
    }
    RepData load() {
        RepData d;
        RecError e;
        RecReader *r = rec_read_open(path.c_str(), &e);
        EXPECT_NE(r, nullptr) << e.text;
        std::string err;
        if (r) {
            EXPECT_TRUE(rep_load(r, o, &d, &err)) << err;
        }
        rec_read_close(r);
        return d;
    }
    std::string report(const std::string &args) {
        return rt_run_cmd(std::string(QCREPORT_BIN) + " --tz UTC --store " + rt_quote(path) + " " + args + " 2>&1");
    }
};

struct Totals {
    int64_t passes, failures, boards, passed, first_pass, ambiguous;
    bool operator==(const Totals &) const = default;
};

void PrintTo(const Totals &x, std::ostream *os) {
    *os << x.passes << " passes, " << x.failures << " failing, " << x.boards << " boards, " << x.passed << " passed, "
        << x.first_pass << " first-pass, " << x.ambiguous << " ambiguous";
}

Totals totals_of(const RepSummary &s) {
    const RepCounts &c = s.total;
    return {c.passes, c.failures, c.units, c.passed, c.first_pass, s.ambiguous};
}

TEST_F(ReportBoards, TheShiftIsCountedByBoardTheSameInTheStoreAndInMemory) {
    const Totals expected{44, 7, 40, 35, 31, 1};
    RepStore st;
    st.o = o;
    ASSERT_TRUE(rep_store_open(st, path)) << st.err;
    EXPECT_EQ(st.version, 2);
    RepSummary sql;
    ASSERT_TRUE(rep_store_summary(st, &sql)) << st.err;
    rep_store_close(st);
    EXPECT_EQ(totals_of(sql), expected);
    EXPECT_GE(sql.stepped, 1) << "the re-test after the clock stepped back";
    EXPECT_EQ(sql.step_unknown, 0);

    RepData d = load();
    EXPECT_EQ(totals_of(rep_summary(d, o)), expected) << "boards as stored";
    for (RecPass &p : d.passes) p.board_id.reset();
    EXPECT_EQ(totals_of(rep_summary(d, o)), expected) << "boards by the rule";
    std::vector<RepDuplicate> dups = rep_duplicates(d);
    ASSERT_EQ(dups.size(), 1u);
    EXPECT_EQ(rep_mac(dups[0].address), "02A000000022");
    EXPECT_EQ(dups[0].units, 2);
}

TEST_F(ReportBoards, PeriodsFollowTheFirstJudgedPassAndBothPathsAgree) {
    o.period = RepPeriod::Hour;
    RepStore st;
    st.o = o;
    ASSERT_TRUE(rep_store_open(st, path)) << st.err;
    RepSummary sql;
    ASSERT_TRUE(rep_store_summary(st, &sql)) << st.err;
    std::vector<RepCause> causes, mem_causes;
    ASSERT_TRUE(rep_store_pareto(st, &causes)) << st.err;
    rep_store_close(st);
    RepData d = load();
    RepSummary mem = rep_summary(d, o);
    ASSERT_EQ(sql.periods.size(), mem.periods.size());
    for (size_t i = 0; i < sql.periods.size(); i++) {
        const RepCounts &a = sql.periods[i], &b = mem.periods[i];
        EXPECT_EQ(a.period, b.period);
        EXPECT_EQ(std::make_tuple(a.passes, a.failures, a.units, a.passed, a.first_pass),
                  std::make_tuple(b.passes, b.failures, b.units, b.passed, b.first_pass))
            << a.period;
    }
    mem_causes = rep_pareto(d, o);
    ASSERT_EQ(causes.size(), mem_causes.size());
    for (size_t i = 0; i < causes.size(); i++) {
        EXPECT_EQ(causes[i].name, mem_causes[i].name);
        EXPECT_EQ(causes[i].count, mem_causes[i].count);
    }
    EXPECT_EQ(causes[0].name, "table row LPT1");
    EXPECT_EQ(causes[0].count, 7);
}

TEST_F(ReportBoards, UnitShowsTheWholeHistoryOfTheBoardThroughEveryAddress) {
    // Board 5 of phase 1: blank, given 00FF00000105, failed, re-tested under it.
    std::string out = report("unit 00FF00000105");
    EXPECT_NE(out.find("board 5:"), std::string::npos) << out;
    EXPECT_NE(out.find("fail            carried FFFFFFFFFFFF  wrote 00FF00000105 flag 1"), std::string::npos) << out;
    EXPECT_NE(out.find("pass            carried 00FF00000105"), std::string::npos) << out;
    // Board 7 went green after F1: its rework is shown.
    EXPECT_NE(report("unit 00FF00000107").find("rework: factory reset repeated (F1)"), std::string::npos);
    // One label on two boards: both histories, the re-test of the later one ambiguous.
    out = report("unit 02A000000022");
    EXPECT_NE(out.find("board 22:"), std::string::npos) << out;
    EXPECT_NE(out.find("board 23:"), std::string::npos) << out;
    EXPECT_NE(out.find("ambiguous"), std::string::npos) << out;
    // The clock stepped back before board 30's re-test: flagged, and the board failed.
    out = report("unit 02A000000030");
    EXPECT_NE(out.find("the wall clock stepped"), std::string::npos) << out;
    EXPECT_LT(out.find("pass "), out.find("fail ")) << "in the station's order, not the clock's: " << out;
    std::string dups = report("duplicates");
    EXPECT_NE(dups.find("02A000000022 given to 2 boards:"), std::string::npos) << dups;
}

// A phone's 375 px: the page says it fits a device's width, and nothing in it has a width
// of its own in pixels; each table scrolls in a box of its own; the charts scale.
TEST_F(ReportBoards, HtmlFitsAPhoneAndSaysWhatItShows) {
    std::string page = t.file("shift.html");
    std::string said = report("--by shift html " + rt_quote(page));
    EXPECT_EQ(said, "");
    std::string out = rt_run_cmd("python3 -c " + rt_quote(R"PY(
import sys, re, xml.etree.ElementTree as ET
text = open(sys.argv[1], encoding='utf-8').read()
root = ET.fromstring(text.replace('<!DOCTYPE html>', ''))
ns = {'s': 'http://www.w3.org/2000/svg'}
metas = [m.get('content') for m in root.iter('meta') if m.get('name') == 'viewport']
print('viewport', metas)
fixed = [e.tag for e in root.iter() if e.get('width') and not e.tag.endswith('rect')]
print('fixed widths', fixed)
style = ''.join(s.text for s in root.iter('style'))
print('px widths in css', re.findall(r'(?:min-)?width:\s*\d+px', style))
tables = list(root.iter('table'))
parents = {c: p for p in root.iter() for c in p}
print('tables in scroll boxes', all(parents[t].get('class') == 'scroll' for t in tables), len(tables))
print('svg scale', all(s.get('viewBox') for s in root.iter('{http://www.w3.org/2000/svg}svg')))
print([h.text for h in root.iter('h2')])
print(len(list(root.iter('{http://www.w3.org/2000/svg}polyline'))))
)PY") + " " + rt_quote(page) + " 2>&1");
    EXPECT_EQ(out,
              "viewport ['width=device-width, initial-scale=1']\n"
              "fixed widths []\n"
              "px widths in css []\n"
              "tables in scroll boxes True 3\n"
              "svg scale True\n"
              "['Summary', 'Yield per shift', 'Failures', 'Interrupted units', 'Addresses given to more than one "
              "board']\n"
              "1\n");
    std::string html = rt_run_cmd("cat " + rt_quote(page));
    EXPECT_NE(html.find("<tr class=\"none\"><td colspan=\"5\">none</td></tr>"), std::string::npos) << "no interrupted";
    EXPECT_NE(html.find("0 training passes left out."), std::string::npos);
    EXPECT_NE(html.find("class=\"axis cumul-axis\""), std::string::npos) << "the cumulative share's own axis";
}

}  // namespace
