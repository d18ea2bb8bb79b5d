// The shared helpers of the record store's and qcreport's tests.
#include "test_records_support.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "records/reader.h"
#include "station/station.h"

// Fills record stores by playing the station's own calls in order: open, run begin, then for each
// pass its begin, its steps, its results and its end. The calls share state held outside these
// functions: the pass in progress behind rec_pass(), and the test clock in rt_now_ms, which the
// scripts set or push on before a pass so that its times are known in advance. The two store
// builders install that clock before opening and remove it at the end. The remaining helpers run
// shell commands or read a finished store back.
RecTmp::RecTmp() {
    char tmpl[] = "/tmp/qcrec-XXXXXX";
    const char *d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    dir = d ? d : "/tmp";
}

// The station is reset before its folder is deleted. remove_all reports a failure through ec,
// since an exception leaving a destructor would end the program.
RecTmp::~RecTmp() {
    station_reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Uses EXPECT because ASSERT can't return a value: a bad text marks the test failed, and the
// caller still gets an address.
RecMac rt_mac(const char *hex) {
    RecMac m{};
    EXPECT_TRUE(rec_mac_parse(hex, &m)) << hex;
    return m;
}

RecRun rt_run(int16_t phase) {
    RecRun r;
    // These words repeat the fields set below (5, 3, 5, 10 and 1 are the delays, the wait and the
    // name check), so a change to one belongs in the other. The phase decides the last word,
    // r.phase and r.barcode together.
    r.argv = {"qcstation", "1", "5", "3", "5", "10", "1", "02A0", "000000", "FFFFFF", phase == 2 ? "2" : "1"};
    r.phase = phase;
    r.barcode = phase == 2;
    r.fdelay = 5;
    r.swdelay = 3;
    r.utp_delay = 5;
    r.factory_wait = 10;
    r.check_srvname = 1;
    r.mac_head = {0x02, 0xA0};
    r.mac_high = {0xFF, 0xFF, 0xFF};
    r.net = "vde:///tmp/qcnet";
    r.frame = "ETHERNET_II";
    r.node = rt_mac("025143000001");
    return r;
}

// This start value is 08:00 UTC on the day rt_at counts from.
int64_t rt_now_ms = 1'800'000'000'000;
int64_t rt_clock() { return rt_now_ms++; }

// Leaves download at 1 and at_ms at 0, so the pass has no transfer and starts at the clock's
// present value. The texts are kept as pointers and must live until rt_pass has run.
RtPass rt_given(const char *carried, const char *given, int16_t result, int16_t banner) {
    RtPass p;
    p.carried = carried;
    p.given = given;
    p.write_result = result;
    p.banner = banner;
    return p;
}

// Without a given address the MAC write repeats the carried one with flag 0, as in a re-test. A
// failing ASSERT leaves only this function, so the calling script goes on to its next pass.
void rt_pass(const RtPass &p) {
    RecError err;
    if (p.at_ms) rt_now_ms = p.at_ms;
    RecMac carried = rt_mac(p.carried);
    RecMac given = p.given ? rt_mac(p.given) : carried;
    ASSERT_TRUE(rec_pass_begin(carried, given, p.after_tab, &err)) << err.text;
    if (p.download != 1) {
        rec_pass().fw_file = "fw.bin";
        rec_pass().fw_size = 524288;
        ASSERT_TRUE(rec_step_begin(RecStepKind::Firmware, carried, 0, &err)) << err.text;
        ASSERT_TRUE(rec_step_end(p.download, &err)) << err.text;
        // A failed transfer ends the pass before any MAC write, so the board keeps the address it
        // carried.
        if (p.download != 0) {
            rec_pass_event(RecEventKind::Next);
            ASSERT_TRUE(rec_pass_end(RecOutcome::DownloadFailed, &err)) << err.text;
            return;
        }
    }
    ASSERT_TRUE(rec_step_begin(RecStepKind::MacWrite, given, p.given ? 1 : 0, &err)) << err.text;
    ASSERT_TRUE(rec_step_end(p.write_result, &err)) << err.text;
    // The results go straight into the pass in progress, so they have to be filled in before
    // rec_pass_end.
    RecPass &r = rec_pass();
    r.tested = given;
    r.label = given;
    r.model = "PS-1000";
    r.ident_replies = 1;
    r.rows = p.rows;
    r.banner = p.banner;
    rec_pass_event(RecEventKind::Next);
    // Passed is given even with banner 2: the 08:10 pass of the scripted store ends this way and
    // the report still shows it as a fail.
    ASSERT_TRUE(rec_pass_end(RecOutcome::Passed, &err)) << err.text;
}

int64_t rt_at(int hh, int mm, int days) {
    // The large number is midnight UTC; 08:05 adds 485 minutes, or 29,100,000 ms. The cast of days
    // keeps the product out of int, which would overflow from 25 days on.
    return (1'799'971'200'000 + (int64_t)days * 86'400'000) + ((int64_t)hh * 60 + mm) * 60'000;
}

void rt_scripted_store(const std::string &path) {
    RecError err;
    rec_test_clock(rt_clock);
    ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(), &err)) << err.text;
    // The numbers of a row are send, receive, error and state; the exports show state 0 as OK and
    // 2 as Failure.
    std::vector<RecRow> fine = {{"LPT1", 1, 1, 0, 0}, {"UTP(100M)", 128, 128, 0, 0}};
    std::vector<RecRow> two_bad = {{"LPT1", 1, 0, 1, 2}, {"UTP(100M)", 3, 2, 1, 2}};
    std::vector<RecRow> lpt_bad = {{"LPT1", 1, 0, 1, 2}, {"UTP(100M)", 128, 128, 0, 0}};
    RtPass p = rt_given("00FF00000001", "02A000000001");
    p.rows = fine;
    p.at_ms = rt_at(8, 5);
    rt_pass(p);
    p = rt_given("00FF00000002", "02A000000002", 0, 2);
    p.rows = two_bad;
    p.at_ms = rt_at(8, 10);
    rt_pass(p);
    p = RtPass{};  // the re-test: the unit carries its final address, nothing written
    p.carried = "02A000000002";
    p.rows = fine;
    p.at_ms = rt_at(8, 20);
    rt_pass(p);
    p = RtPass{};
    p.carried = "00FF00000003";
    p.download = -4;
    p.at_ms = rt_at(9, 5);
    rt_pass(p);
    // Still carries its old address, because the failed download at 09:05 wrote none.
    p = rt_given("00FF00000003", "02A000000003");
    p.rows = fine;
    p.download = 0;
    p.at_ms = rt_at(9, 15);
    rt_pass(p);
    p = rt_given("00FF00000004", "02A000000001");  // the address of 08:05 again
    p.rows = fine;
    p.at_ms = rt_at(9, 30);
    rt_pass(p);
    // This pass is spelled out because rt_pass sets a fixed model and no server name.
    rt_now_ms = rt_at(9, 40);
    RecMac a5 = rt_mac("02A000000005");
    ASSERT_TRUE(rec_pass_begin(rt_mac("00FF00000005"), a5, false, &err)) << err.text;
    ASSERT_TRUE(rec_step_begin(RecStepKind::MacWrite, a5, 1, &err)) << err.text;
    ASSERT_TRUE(rec_step_end(0, &err)) << err.text;
    rec_pass().tested = a5;
    rec_pass().model = "=cmd|\x81 /C calc";
    rec_pass().server_name = "PS-\"<b>&amp;,\n";
    rec_pass().rows = lpt_bad;
    rec_pass().banner = 2;
    rec_pass_event(RecEventKind::Next);
    ASSERT_TRUE(rec_pass_end(RecOutcome::Passed, &err)) << err.text;
    rt_now_ms = rt_at(10, 0);
    RecMac a6 = rt_mac("02A000000006");
    ASSERT_TRUE(rec_pass_begin(rt_mac("00FF00000006"), a6, false, &err)) << err.text;
    // The step is begun and never ended, so reports find the pass stuck in mac_write.
    ASSERT_TRUE(rec_step_begin(RecStepKind::MacWrite, a6, 1, &err)) << err.text;
    station_reset();  // killed during the countdown of the write

    RecRun training = rt_run();
    training.training = true;
    ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(training, &err)) << err.text;
    p = rt_given("00FF00000009", "02A000000009", 0, 2);
    p.rows = lpt_bad;
    p.at_ms = rt_at(10, 30);
    rt_pass(p);
    station_reset();
    rec_test_clock(nullptr);
}

// A pass that fails its server-name check, then goes green after the operator's F1.
static void rt_reworked(const char *carried, const char *given) {
    RecError err;
    RecMac c = rt_mac(carried), g = rt_mac(given);
    ASSERT_TRUE(rec_pass_begin(c, g, false, &err)) << err.text;
    ASSERT_TRUE(rec_step_begin(RecStepKind::MacWrite, g, 1, &err)) << err.text;
    ASSERT_TRUE(rec_step_end(0, &err)) << err.text;
    RecPass &r = rec_pass();
    r.tested = g;
    r.model = "PS-1000";
    r.ident_replies = 1;
    // Both judgements fall in one pass: Wrong with banner 2 first, then Right with banner 0 after
    // the reset. Board 7 therefore adds one pass to the shift, not two.
    r.name_check = RecCheck::Wrong;
    r.rows = {{"LPT1", 1, 1, 0, 0}};
    r.banner = 2;
    ASSERT_TRUE(rec_step_begin(RecStepKind::FactoryReset, g, 1, &err)) << err.text;
    ASSERT_TRUE(rec_step_end(0, &err)) << err.text;
    rec_pass_event(RecEventKind::FactoryRepeat, nullptr, 0);
    r.name_check = RecCheck::Right;
    r.banner = 0;
    rec_pass_event(RecEventKind::Next);
    ASSERT_TRUE(rec_pass_end(RecOutcome::Passed, &err)) << err.text;
}

void rt_shift_store(const std::string &path) {
    RecError err;
    rec_test_clock(rt_clock);
    rt_now_ms = rt_at(6, 0);
    ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(1), &err)) << err.text;
    std::vector<RecRow> bad = {{"LPT1", 1, 0, 1, 2}};
    // Twelve hex digits and the terminating zero.
    char temp[13], final_[13];
    for (int b = 1; b <= 20; b++) {
        snprintf(temp, sizeof temp, "00FF000001%02d", b);
        // Two minutes per board from 06:00: board 1 starts at about 06:02, board 20 at 06:40 and
        // board 30 at 07:00.
        rt_now_ms += 120'000;
        if (b == 7) {
            rt_reworked("FFFFFFFFFFFF", temp);
            continue;
        }
        RtPass p = rt_given("FFFFFFFFFFFF", temp, 0, b == 3 || b == 4 || b == 5 ? 2 : 0);
        if (p.banner) p.rows = bad;
        rt_pass(p);
        if (b == 5) {  // re-tested: it carries what the first pass wrote
            RtPass again;
            again.carried = temp;
            rt_pass(again);
        }
    }
    ASSERT_TRUE(rec_run_end(0, &err)) << err.text;
    rec_close();
    ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
    ASSERT_TRUE(rec_run_begin(rt_run(2), &err)) << err.text;
    for (int b = 21; b <= 40; b++) {
        snprintf(temp, sizeof temp, "00FF000002%02d", b);
        snprintf(final_, sizeof final_, "02A0000000%02d", b == 23 ? 22 : b);  // 22 and 23: one label
        rt_now_ms += 120'000;
        bool fails = b == 25 || b == 26 || b == 32;
        RtPass p = rt_given(temp, final_, 0, fails ? 2 : 0);
        if (fails) p.rows = bad;
        rt_pass(p);
        RtPass again;
        // For board 23 this is the address ending in 22, which board 22 carries too, so the
        // re-test can't be tied to one board by address alone.
        again.carried = final_;
        if (b == 23 || b == 32) rt_pass(again);
        if (b == 30) {
            // Puts the re-test at about 06:30 by the wall clock, before the first pass at 07:00,
            // while rt_now_ms itself keeps rising.
            rec_test_wall_step(-30 * 60'000);
            again.banner = 2;
            again.rows = bad;
            rt_pass(again);
        }
    }
    ASSERT_TRUE(rec_run_end(0, &err)) << err.text;
    station_reset();
    rec_test_clock(nullptr);
}

std::string rt_run_cmd(const std::string &cmd, int *status) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    // *status is left untouched here, so callers start it at -1 to tell this from an exit status
    // of 0.
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int st = pclose(f);
    // A command killed by a signal has no exit status and gives -1.
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string rt_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        // A quote can't be escaped inside single quotes, so it closes them, adds an escaped quote
        // and opens them again: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

std::string rt_sql(const std::string &db, const std::string &sql) {
    return rt_run_cmd("sqlite3 " + rt_quote(db) + " " + rt_quote(sql) + " 2>&1");
}

static bool rt_collect(const RecPass &p, void *ctx) {
    // Copies the pass into the vector that rt_read_all hands over as ctx.
    static_cast<std::vector<RecPass> *>(ctx)->push_back(p);
    return true;
}

std::vector<RecPass> rt_read_all(const std::string &path) {
    std::vector<RecPass> out;
    RecError err;
    RecReader *r = rec_read_open(path.c_str(), &err);
    EXPECT_NE(r, nullptr) << err.text;
    if (!r) return out;
    RecQuery q;
    q.training = true;
    EXPECT_TRUE(rec_read_passes(r, q, rt_collect, &out, &err)) << err.text;
    rec_read_close(r);
    return out;
}
