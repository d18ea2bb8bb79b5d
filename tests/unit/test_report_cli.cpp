// The qcreport program on a scripted store: its command line, CSV read back by Python's csv
// module, JSON lines by its json module, the HTML page parsed as XML (every chart too) and
// showing the numbers of `summary`; and reading while a station writes.
#include <fstream>
#include <sstream>

#include "report/commands.h"
#include "test_records_support.h"

namespace {

// Runs the built qcreport as a child process through the shell and checks its exit status and text
// against numbers worked out from the scripted store. Each ReportCli test gets a new store in its
// own folder, filled by SetUp before the body runs. Exports and pages go to files there, and
// Python or xmllint reads them back, so the formats are judged by other parsers. The usage, zone
// and command tests do without that store. The last test also plays the station in this process
// while the child reads the same file.
struct ReportCli : testing::Test {
    RecTmp t;
    std::string path = t.file("store.db");
    void SetUp() override { rt_scripted_store(path); }
    // args is pasted in as shell text so that it can hold several words; a path inside it needs
    // rt_quote. Messages on standard error come back mixed into the output, and UTC keeps the
    // expected times independent of the machine.
    std::string report(const std::string &args, int *status = nullptr) {
        return rt_run_cmd(std::string(QCREPORT_BIN) + " --tz UTC --store " + rt_quote(path) + " " + args + " 2>&1",
                          status);
    }
    // Writes what `args` print to file; fails the test when qcreport fails.
    void export_to(const std::string &args, const std::string &file) {
        int st = -1;
        // The order of the redirections matters: standard error is first tied to the pipe, then
        // standard output alone goes to the file. said thus holds only messages, and the exported
        // file holds none.
        std::string said = rt_run_cmd(
            std::string(QCREPORT_BIN) + " --store " + rt_quote(path) + " " + args + " 2>&1 > " + rt_quote(file), &st);
        EXPECT_EQ(st, 0) << said;
    }
    // Runs a Python program on the file at `file`; returns what it prints.
    std::string python(const std::string &program, const std::string &file) {
        // The file reaches the program as sys.argv[1]. A failed assert or a traceback is returned
        // as well, so it shows up in the comparison with the expected text.
        return rt_run_cmd("python3 -c " + rt_quote(program) + " " + rt_quote(file) + " 2>&1");
    }
};

// args is raw shell text, and says needs to be only a part of what is printed.
struct UsageCase {
    const char *args;
    int status;
    const char *says;
};

// GoogleTest finds this by argument type and names a failing case by its command line.
void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.args; }

class ReportUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(ReportUsage, AnswersWithStatusAndMessage) {
    RecTmp t;
    int st = -1;
    // An empty working folder and a cleared QCSTATION_RECORDS keep the tester's own store out of
    // the result. Because of the cd, QCREPORT_BIN has to be a path that holds from any folder.
    std::string out = rt_run_cmd(
        "cd " + rt_quote(t.dir) + " && QCSTATION_RECORDS= " + QCREPORT_BIN + " " + GetParam().args + " 2>&1", &st);
    EXPECT_EQ(st, GetParam().status) << out;
    EXPECT_NE(out.find(GetParam().says), std::string::npos) << out;
}

// Status 2 marks a command line that is refused, 1 a good one whose store can't be read. The bare
// summary finds no store in the empty folder and names qcstation.db; /dev/null can be opened but
// isn't a store.
INSTANTIATE_TEST_SUITE_P(Args, ReportUsage,
                         testing::Values(UsageCase{"--help", 0, "usage: qcreport"},
                                         UsageCase{"--version", 0, "qcreport 2."}, UsageCase{"", 2, "no command given"},
                                         UsageCase{"frobnicate", 2, "unknown command"},
                                         UsageCase{"--by week summary", 2, "--by takes hour, shift or day"},
                                         UsageCase{"--tz Mars/Olympus summary", 2, "is not in the zone database"},
                                         UsageCase{"--since yesterday summary", 2, "not a time"},
                                         UsageCase{"unit 02A0 ", 2, "not an address"},
                                         UsageCase{"export --xml", 2, "unknown option --xml"},
                                         UsageCase{"export summary", 2, "export takes --csv or --jsonl"},
                                         UsageCase{"summary", 1, "qcstation.db"},
                                         UsageCase{"--store /dev/null summary", 1, "not a qcstation record store"}));

// A zone name that is not there: without a zone database (no tzdata) every name but UTC
// fails, and the message says what to install; with one, a wrong name is just wrong.
TEST(ReportZone, AMissingZoneDatabaseSaysToInstallTzdata) {
    RecTmp t;
    struct Case {
        const char *tzdir, *zone;
        int status;
        bool hint;
    };
    // The last case has a good zone, so it gets as far as the missing none.db and ends with 1,
    // where a bad zone ends with 2. It needs a zone database on the machine that runs the tests.
    for (const Case &c : {Case{"/nonexistent", "Europe/Berlin", 2, true}, Case{"", "Mars/Olympus", 2, false},
                          Case{"", "Europe/Berlin", 1, false}}) {
        SCOPED_TRACE(std::string(c.tzdir) + " " + c.zone);
        int st = -1;
        std::string out = rt_run_cmd("cd " + rt_quote(t.dir) + " && TZDIR=" + c.tzdir + " " + QCREPORT_BIN +
                                         " --store none.db --tz " + c.zone + " summary 2>&1",
                                     &st);
        EXPECT_EQ(st, c.status) << out;
        // Compared as a yes or no, so a hint printed where none belongs fails too.
        EXPECT_EQ(out.find("install the package tzdata") != std::string::npos, c.hint) << out;
    }
}

// Every command of the table is in the usage, is known to both front ends, and has its
// arity checked: one word too many is refused by name, and a factory-only one needs --central.
TEST(ReportCommands, EveryRowOfTheTableIsInTheUsageAndChecked) {
    std::string usage = rt_run_cmd(std::string(QCREPORT_BIN) + " --help");
    for (const RepCommand &c : rep_commands()) {
        SCOPED_TRACE(c.name);
        // The line break and two spaces match a name only where a usage line starts, not inside a
        // description.
        EXPECT_NE(usage.find(std::string("\n  ") + c.name), std::string::npos) << usage;
        EXPECT_TRUE(c.from_data || c.central) << "no central form";
        // A command that lists arguments gets two words and one that lists none gets one, which is
        // one too many for either.
        std::string words = std::string(c.name) + (*c.args ? " x y" : " x");
        int st = -1;
        // The host doesn't exist, so the expected message shows that the words are counted without
        // a database to talk to.
        std::string out =
            rt_run_cmd(std::string(QCREPORT_BIN) + " --central host=/nonexistent " + words + " 2>&1", &st);
        EXPECT_EQ(st, 2) << out;
        EXPECT_NE(out.find(std::string(c.name) + ": wrong number of arguments"), std::string::npos) << out;
        // What follows is for commands with neither a local nor a from_data form.
        if (c.local || c.from_data) continue;
        out = rt_run_cmd(std::string(QCREPORT_BIN) + " " + c.name + " 2>&1", &st);
        EXPECT_EQ(st, 2) << out;
        EXPECT_NE(out.find(std::string(c.name) + " needs --central"), std::string::npos) << out;
    }
}

TEST_F(ReportCli, SummaryPrintsThePeriodsAndTheTotal) {
    int st = -1;
    std::string out = report("--by hour summary", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("Times in UTC; by hour."), std::string::npos) << out;
    // The hour holds the passes of 09:05, 09:15, 09:30 and 09:40, of which the first and last
    // fail. They belong to three boards; two pass in the end (2/3 is 66.7%) and only the one of
    // 09:30 does so at its first pass (1/3 is 33.3%).
    EXPECT_NE(out.find("2027-01-15 09:00 +0000                 4       2       3       2    66.7%"
                       "    33.3%"),
              std::string::npos)
        << out;
    // The four failing passes are 08:10, 09:05, 09:40 and the interrupted one of 10:00. Four of
    // six boards pass, two of them at the first attempt; the training pass isn't counted.
    EXPECT_NE(out.find("total                                  8       4       6       4    66.7%"
                       "    33.3%"),
              std::string::npos)
        << out;
}

TEST_F(ReportCli, UnitListsItsPassesOldestFirst) {
    std::string out = report("unit 02A000000002");
    // Whole seconds can be expected because the test clock moves by only a few milliseconds within
    // a pass.
    size_t first = out.find("2027-01-15 08:10:00  fail"), second = out.find("08:20:00  pass");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_NE(out.find("failed LPT1: send 1 receive 0 error 1"), std::string::npos) << out;
}

TEST_F(ReportCli, DuplicatesFailuresAndInterruptedAreListed) {
    // The boards of 08:05 and 09:30 were both given this address.
    EXPECT_NE(report("duplicates").find("02A000000001 given to 2 boards:"), std::string::npos);
    std::string f = report("failures");
    // LPT1 fails at 08:10 and 09:40, 2 of 5 counted causes or 40.0%. The training pass of 10:30
    // fails on LPT1 too and would make it 3.
    EXPECT_NE(f.find("table row LPT1                                         2   40.0%   40.0%"), std::string::npos)
        << f;
    std::string i = report("interrupted");
    EXPECT_NE(i.find("10:00:00  interrupted "), std::string::npos) << i;
    EXPECT_NE(i.find(" carried 00FF00000006  in mac_write 02A000000006 flag 1"), std::string::npos) << i;
}

TEST_F(ReportCli, CsvIsReadBackByACsvParser) {
    std::string csv = t.file("out.csv");
    export_to("export --csv", csv);
    // newline='' hands the line ends to the csv module unchanged. The byte count before it makes
    // sure that no bare line feed is left in the file, not even from the server name that contains
    // one.
    std::string out = python(
        "import csv, sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "assert data.count(b'\\r\\n') == data.count(b'\\n'), 'every line ends in CRLF'\n"
        "rows = list(csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
        "print(len(rows), len(rows[0]))\n"
        "bad = [r for r in rows if r['address_tested'] == '02A000000005'][0]\n"
        "print(bad['model'])\n"
        "print(bad['server_name'])\n"
        "print(bad['rows'])\n"
        "print(sorted(set(r['outcome'] for r in rows)))\n"
        "print(rows[3]['transfer_result'], rows[3]['write_result'], rows[0]['training'])\n",
        csv);
    // Eight rows, as the training pass is left out. The model starts with = and gets an apostrophe
    // in front, so a spreadsheet takes it as text. Bytes 0x81 and 0x0A appear as the characters
    // code page 437 has for them. Row 3 is the failed download of 09:05: its transfer result is -4
    // and its write result is empty, which leaves two spaces in the line.
    EXPECT_EQ(out,
              "8 36\n"
              "'=cmd|\xc3\xbc /C calc\n"
              "PS-\"<b>&amp;,\xe2\x97\x99\n"
              "LPT1 1/0/1 Failure; UTP(100M) 128/128/0 OK\n"
              "['download_failed', 'fail', 'interrupted', 'pass']\n"
              "-4  0\n");
}

TEST_F(ReportCli, JsonLinesAreReadBackByAJsonParserWithRowsNested) {
    std::string jl = t.file("out.jsonl");
    // With --training the pass of 10:30 comes along as the ninth and last record.
    export_to("--training export --jsonl", jl);
    std::string out = python(
        "import json, sys\n"
        "recs = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]\n"
        "print(len(recs), len(set(r['record_id'] for r in recs)), recs[-1]['training'])\n"
        "r = recs[1]\n"
        "print(r['outcome'], r['started_utc'], r['banner'], r['write_flag'], r['decision'])\n"
        "print([(x['label'], x['send'], x['receive'], x['error'], x['state']) for x in r['rows']])\n"
        "print([(s['kind'], s['state'], s['result']) for s in recs[7]['steps']])\n"
        "print(recs[6]['server_name'])\n",
        jl);
    // Record 1 is the failure of 08:10, where both table rows are bad. Record 7 is the pass cut
    // off at 10:00: its only step has no result, which JSON gives as null and Python prints as
    // None. Record 6 has the server name with the line feed.
    EXPECT_EQ(out,
              "9 9 True\n"
              "fail 2027-01-15T08:10:00.000Z FAILURE 1 next\n"
              "[('LPT1', 1, 0, 1, 'Failure'), ('UTP(100M)', 3, 2, 1, 'Failure')]\n"
              "[('mac_write', 'interrupted', None)]\n"
              "PS-\"<b>&amp;,\xe2\x97\x99\n");
}

TEST_F(ReportCli, HtmlIsWellFormedSelfContainedAndShowsTheSummarysNumbers) {
    std::string page = t.file("report.html");
    int st = -1;
    std::string out = report("--by hour html " + rt_quote(page), &st);
    ASSERT_EQ(st, 0) << out;
    // The page as XML, which also proves every inline SVG well-formed; then each chart
    // alone, as an SVG document of its own.
    EXPECT_EQ(rt_run_cmd("xmllint --noout " + rt_quote(page) + " 2>&1"), "");
    // The search is non-greedy and crosses line breaks, so each chart is cut out by itself. Parsed
    // alone, it has to declare its own namespaces and can't lean on the page around it.
    std::string charts = python(
        "import re, subprocess, sys\n"
        "page = open(sys.argv[1], encoding='utf-8').read()\n"
        "svgs = re.findall(r'<svg .*?</svg>', page, re.S)\n"
        "for s in svgs:\n"
        "    p = subprocess.run(['xmllint', '--noout', '-'], input=s.encode(), capture_output=True)\n"
        "    print(p.returncode, s.count('<rect'), p.stderr.decode().strip() or 'clean')\n"
        "low = page.lower()\n"
        "print('<script' in low, 'src=' in low, 'href=' in low, '<link' in low)\n",
        page);
    // Two charts with 8 and 4 rectangles, both accepted by xmllint. The four False say that the
    // page has no script, link or source attribute, so it loads nothing from elsewhere.
    EXPECT_EQ(charts, "0 8 clean\n0 4 clean\nFalse False False False\n");
    // The summary table against `qcreport summary`, cell by cell.
    std::string table = python(
        "import html.parser, sys\n"
        "class P(html.parser.HTMLParser):\n"
        "    rows, row, on, cell = [], None, False, ''\n"
        "    def handle_starttag(self, tag, attrs):\n"
        "        if tag == 'table': self.on = ('class', 'summary') in attrs\n"
        "        if self.on and tag == 'tr': self.row = []\n"
        "        if self.on and tag == 'td': self.cell = ''\n"
        "    def handle_data(self, data): self.cell += data\n"
        "    def handle_endtag(self, tag):\n"
        "        if self.on and tag == 'td': self.row.append(self.cell)\n"
        "        if self.on and tag == 'tr' and self.row: self.rows.append(self.row)\n"
        "        if tag == 'table': self.on = False\n"
        "p = P(); p.feed(open(sys.argv[1], encoding='utf-8').read())\n"
        "for r in p.rows: print(' '.join(r))\n",
        page);
    std::string text = report("--by hour summary");
    // Brings the printed summary into the same form: tail skips the first two lines, grep keeps
    // the lines that end in a percentage, and sed squeezes each run of spaces into one.
    std::string normalised =
        rt_run_cmd("printf '%s' " + rt_quote(text) + " | tail -n +3 | grep '%$' | sed 's/  */ /g; s/ $//'");
    EXPECT_EQ(table, normalised);
    // Two empty texts would also be equal above, so the total is checked by its numbers.
    EXPECT_NE(table.find("total 8 4 6 4 66.7% 33.3%"), std::string::npos) << table;
}

TEST_F(ReportCli, ReadsWhileAStationWritesAndShowsItsPassInProgress) {
    RecError err;
    // This process now acts as the station on the store that SetUp filled, and qcreport reads it
    // from a process of its own. The run is left open at the end; the destructor of t resets the
    // station before deleting the folder.
    ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(), &err)) << err.text;
    RecMac m = rt_mac("02A000000007");
    ASSERT_TRUE(rec_pass_begin(rt_mac("00FF00000007"), m, false, &err)) << err.text;
    // The firmware step stays open while the report runs, which is what puts the pass in progress.
    ASSERT_TRUE(rec_step_begin(RecStepKind::Firmware, rt_mac("00FF00000007"), 0, &err));
    int st = -1;
    std::string out = report("interrupted", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("in progress                carried 00FF00000007  in firmware"), std::string::npos) << out;
    ASSERT_TRUE(rec_step_end(0, &err)) << err.text;
    ASSERT_TRUE(rec_pass_end(RecOutcome::Aborted, &err)) << err.text;
    // Once its step and the pass are ended, even as Aborted, the pass no longer counts as in
    // progress.
    EXPECT_EQ(report("interrupted").find("in progress"), std::string::npos);
}

}  // namespace
