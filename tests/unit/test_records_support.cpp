// The shared helpers of the record store's and qcreport's tests.
#include "test_records_support.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "records/reader.h"

RecTmp::RecTmp() {
    char tmpl[] = "/tmp/qcrec-XXXXXX";
    const char *d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    dir = d ? d : "/tmp";
}

RecTmp::~RecTmp() {
    rec_reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

RecMac rt_mac(const char *hex) {
    RecMac m{};
    EXPECT_TRUE(rec_mac_parse(hex, &m)) << hex;
    return m;
}

RecRun rt_run(int16_t phase) {
    RecRun r;
    r.argv = {"qcstation", "1", "5", "3", "5", "10", "1", "02A0", "000000", "FFFFFF",
              phase == 2 ? "2" : "1"};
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

int64_t rt_now_ms = 1'800'000'000'000;
int64_t rt_clock() { return rt_now_ms++; }

RtPass rt_given(const char *carried, const char *given, int16_t result, int16_t banner) {
    RtPass p;
    p.carried = carried;
    p.given = given;
    p.write_result = result;
    p.banner = banner;
    return p;
}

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
        if (p.download != 0) {
            rec_pass_event(RecEventKind::Next);
            ASSERT_TRUE(rec_pass_end(RecOutcome::DownloadFailed, &err)) << err.text;
            return;
        }
    }
    ASSERT_TRUE(rec_step_begin(RecStepKind::MacWrite, given, p.given ? 1 : 0, &err)) << err.text;
    ASSERT_TRUE(rec_step_end(p.write_result, &err)) << err.text;
    RecPass &r = rec_pass();
    r.tested = given;
    r.label = given;
    r.model = "PS-1000";
    r.ident_replies = 1;
    r.rows = p.rows;
    r.banner = p.banner;
    rec_pass_event(RecEventKind::Next);
    ASSERT_TRUE(rec_pass_end(RecOutcome::Passed, &err)) << err.text;
}

std::string rt_run_cmd(const std::string &cmd, int *status) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int st = pclose(f);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string rt_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

std::string rt_sql(const std::string &db, const std::string &sql) {
    return rt_run_cmd("sqlite3 " + rt_quote(db) + " " + rt_quote(sql) + " 2>&1");
}

static bool rt_collect(const RecPass &p, void *ctx) {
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
