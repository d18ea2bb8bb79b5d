// The false-pass monitor: the real station in tmux against qcsim under frame loss in both
// directions, a firmware download for every unit. Every OK banner, every row's Receive
// count and every "Download Completed" the station shows must have its evidence in what
// qcsim logged for that pass's unit; and the monitor itself must catch each missing piece.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/line_shift.h"
#include "tests/support/log_evidence.h"
#include "tests/support/testenv.h"
#include "tests/support/tmux_harness.h"

namespace {

// 18 ticks are 5 ms of real time. A reply later than that on a busy machine fails a good
// unit now and then, which costs the monitor nothing: it checks claims, not outcomes.
constexpr double RATE = 200;

// The tester of every shift here: 10/100, a parallel, a serial and a USB port.
std::string fp_tester(double loss) {
    return "[tester]\nfw = 2.20a\nfast = 1\nports = P S U\nloss = " + std::to_string(loss) + "\n";
}

// What a unit meets besides the tester's loss: "clean" units can pass, "lossy" ones lose
// frames at the shift's rate too, and the others fail each in its own place or pass after
// a fault the station must see past.
const std::pair<const char *, const char *> FP_KINDS[] = {
    {"clean", ""},
    {"old-fw", "fw = 1.33\n"},  // phase 1 resets it at the end of its pass
    {"dup-ack", "fault = late-duplicate request=dlblock block=100\n"},
    {"othernode", "fault = othernode request=ping\n"},
    {"block-refused", "fault = status request=ptblock port=2 value=3\n"},
    {"usb-status", "fault = printer-status value=1 port=3\n"},
    {"wrong-block", "fault = wrong-block block=300\n"},
    {"ping-miss", "fault = ping-miss-after-media pings=1 medium=2\n"},
    // Its own printer status replies say 1, another node's ahead of them 0.
    {"impostor", "fault = printer-status value=1 port=3\nfault = impostor request=printstatus\n"},
};

std::string fp_unit(int n, const std::string &kind, double loss) {
    char mac[24];
    std::snprintf(mac, sizeof mac, "00FF0000%04X", n & 0xFFFF);
    std::string u = "[unit]\nmac = " + std::string(mac) + "\n";
    if (kind == "lossy") u += "loss = " + std::to_string(loss) + "\n";
    for (const auto &[name, lines] : FP_KINDS)
        if (kind == name) u += lines;
    return u;
}

struct LossCase {
    const char *name;
    double loss;  // of the tester's and the lossy units' requests and replies
    int seed;
    int extra_clean;  // more clean units, so that some pass whatever the loss takes
};

std::string fp_scenario(const LossCase &c) {
    static const char *const kinds[] = {"clean",       "lossy",         "dup-ack", "clean",   "othernode",  "lossy",
                                        "old-fw",      "block-refused", "clean",   "lossy",   "usb-status", "clean",
                                        "wrong-block", "ping-miss",     "clean",   "impostor"};
    std::string s = "seed = " + std::to_string(c.seed) + "\n" + fp_tester(c.loss);
    int n = 0;
    for (const char *k : kinds) s += fp_unit(++n, k, c.loss);
    for (int i = 0; i < c.extra_clean; i++) s += fp_unit(++n, "clean", c.loss);
    return s;
}

std::string fp_problems(const ShiftResult &r) {
    std::string all;
    for (const std::string &p : r.problems) all += p + "\n";
    return all;
}

void PrintTo(const LossCase &c, std::ostream *os) { *os << c.name; }

class FalsePass : public ::testing::TestWithParam<LossCase> {
protected:
    void SetUp() override { ASSERT_TRUE(tmux_available()) << "tmux is needed: scripts/install-deps.sh installs it"; }
};

}  // namespace

// A shift of units behind a lossy tester, some lossy themselves: both outcomes occur, and
// no claim on the screen lacks its evidence in the log.
TEST_P(FalsePass, EveryClaimHasItsEvidence) {
    const LossCase &c = GetParam();
    ShiftSetup setup;
    setup.scenario = fp_scenario(c);
    setup.rate = RATE;
    ShiftResult r;
    std::string err;
    ASSERT_TRUE(shift_run(setup, &r, &err)) << err;
    EXPECT_TRUE(r.problems.empty()) << "scenario (seed " << c.seed << "):\n"
                                    << setup.scenario << fp_problems(r) << "qcsim's log: " << r.kept_log;
    EXPECT_GT(r.ok, 0) << "no unit passed: the shift shows nothing about OK banners";
    EXPECT_GT(r.failures, 0);
    EXPECT_GT(r.downloads_completed, 0);
    EXPECT_EQ(r.images_checked, r.downloads_completed);
    std::printf("loss %.0f %%: %d passes, %d OK, %d FAILURE, %d failed downloads, %d downloads completed\n",
                c.loss * 100, r.passes, r.ok, r.failures, r.download_failed, r.downloads_completed);
}

INSTANTIATE_TEST_SUITE_P(LossBothWays, FalsePass,
                         ::testing::Values(LossCase{"Loss10", 0.10, 1410, 8}, LossCase{"Loss30", 0.30, 1430, 16}),
                         [](const ::testing::TestParamInfo<LossCase> &i) { return std::string(i.param.name); });

namespace {

// A change to one recorded pass: the claim, or the text of the first (or last) log line
// that has every piece.
struct Mutation {
    const char *what;
    std::vector<std::string> pieces;  // the line to change; empty: change the claim only
    bool last;                        // the last such line instead of the first
    std::function<std::string(const std::string &)> line;
    std::function<void(EvClaim *)> claim;
    const char *expected;  // in the monitor's complaint
};

std::string fp_replace(const std::string &s, const std::string &from, const std::string &to) {
    size_t at = s.find(from);
    return at == std::string::npos ? s : s.substr(0, at) + to + s.substr(at + from.size());
}

bool fp_has_all(const std::string &line, const std::vector<std::string> &pieces) {
    for (const std::string &p : pieces)
        if (line.find(p) == std::string::npos) return false;
    return true;
}

// Applies the mutation; false when no line has the pieces.
bool fp_mutate(const Mutation &m, EvClaim *c, EvPass *p) {
    if (m.claim) m.claim(c);
    if (m.pieces.empty()) return true;
    int found = -1;
    for (size_t i = 0; i < p->lines.size(); i++)
        if (fp_has_all(p->lines[i].text, m.pieces) && (found < 0 || m.last)) found = (int)i;
    if (found < 0) return false;
    std::string text = m.line ? m.line(p->lines[(size_t)found].text) : "";
    if (text.empty()) {
        p->lines.erase(p->lines.begin() + found);
        return true;
    }
    return ev_parse_line(text, &p->lines[(size_t)found]);
}

std::string fp_lost(const std::string &t) { return fp_replace(t, " TX ", " LOST "); }

}  // namespace

// One passing unit's real pass, then one piece of its evidence taken away at a time: the
// monitor finds the claim that has lost it.
TEST(FalsePassMonitor, CatchesEachMissingPieceOfEvidence) {
    ASSERT_TRUE(tmux_available()) << "tmux is needed: scripts/install-deps.sh installs it";
    ShiftSetup setup;
    setup.scenario = fp_tester(0) + fp_unit(1, "clean", 0);
    setup.rate = RATE / 4;  // one unit that must pass: a wide margin for every reply
    setup.keep = true;
    ShiftResult r;
    std::string err;
    ASSERT_TRUE(shift_run(setup, &r, &err)) << err;
    ASSERT_EQ(r.ok, 1) << r.passes << " passes\n" << fp_problems(r) << (r.claims.empty() ? "" : r.claims[0].screen);
    ASSERT_EQ(r.claims.size(), 1u);
    const EvClaim claim = r.claims[0];
    const EvPass pass = r.log[0];
    const EvExpect x{r.image_crc32};
    ASSERT_TRUE(ev_check(claim, pass, x).empty());

    auto other_node = [](const std::string &t) { return t + " from=025143970155"; };
    auto status = [](const char *to) { return [to](const std::string &t) { return fp_replace(t, "status=0", to); }; };
    const std::vector<Mutation> cases = {
        {"the identification reply lost",
         {"unit1 TX 0800/0002 ping"},
         false,
         fp_lost,
         nullptr,
         "no identification reply was sent"},
        {"a 10M ping reply lost",
         {"unit1 TX 0800/0002 ping"},
         true,
         fp_lost,
         nullptr,
         "row UTP(10M) shows Receive 128 but the log has 127"},
        {"the identification reply from another node",
         {"unit1 TX 0800/0002 ping"},
         false,
         other_node,
         nullptr,
         "no identification reply"},
        {"a 10M ping reply from another node",
         {"unit1 TX 0800/0002 ping"},
         true,
         other_node,
         nullptr,
         "row UTP(10M) shows Receive 128 but the log has 127"},
        {"the 10M medium refused",
         {"unit1 TX 0802/0066 lanmedia"},
         true,
         status("status=1"),
         nullptr,
         "medium 2 never confirmed"},
        {"a USB status reply lost",
         {"unit1 TX 0802/0005 printstatus"},
         true,
         fp_lost,
         nullptr,
         "row USB shows Receive 16 but the log has 15"},
        {"a USB status reply from another node",
         {"unit1 TX 0802/0005 printstatus"},
         true,
         other_node,
         nullptr,
         "row USB shows Receive 16 but the log has 15"},
        {"the 10M medium confirmed by another node",
         {"unit1 TX 0802/0066 lanmedia"},
         true,
         other_node,
         nullptr,
         "medium 2 never confirmed"},
        {"the serial data block acknowledged by another node",
         {"unit1 TX 0802/000A ptblock"},
         true,
         other_node,
         nullptr,
         "row COM shows Receive 1 but the log has 0"},
        {"the tester's loopback reply from another node",
         {"tester TX 0802/0065 printrcv", "port=1"},
         false,
         other_node,
         nullptr,
         "row LPT shows Receive 1 but the log has 0"},
        {"an acknowledgement from another node",
         {"unit1 TX 0802/0008 dlblock", " block=200 "},
         false,
         other_node,
         nullptr,
         "1 blocks have no acknowledgement sent (TX status=0), the first block 200"},
        {"the download request accepted by another node",
         {"unit1 TX 0802/0007 dlrequest"},
         false,
         other_node,
         nullptr,
         "no download request was accepted"},
        {"a USB printer status 1",
         {"unit1 TX 0802/0005 printstatus"},
         false,
         [](const std::string &t) { return fp_replace(t, "pstatus=0", "pstatus=1"); },
         nullptr,
         "row USB shows Receive 16 but the log has 15 printer status replies with status 0"},
        {"the tester's loopback reply lost",
         {"tester TX 0802/0065 printrcv", "port=1"},
         false,
         fp_lost,
         nullptr,
         "row LPT shows Receive 1 but the log has 0"},
        {"the serial data block refused",
         {"unit1 TX 0802/000A ptblock"},
         true,
         status("status=3"),
         nullptr,
         "row COM shows Receive 1 but the log has 0"},
        {"the MAC write never reached the tester",
         {"tester RX 0802/0064 setmac", "flag=1"},
         false,
         nullptr,
         nullptr,
         "did not accept a MAC write"},
        {"the unit did not take the address",
         {"unit1 EVENT address"},
         false,
         nullptr,
         nullptr,
         "did not accept a MAC write"},
        {"an acknowledgement lost",
         {"unit1 TX 0802/0008 dlblock", " block=200 "},
         false,
         fp_lost,
         nullptr,
         "1 blocks have no acknowledgement sent (TX status=0), the first block 200"},
        {"the download refused",
         {"unit1 TX 0802/0007 dlrequest"},
         false,
         status("status=5"),
         nullptr,
         "no download request was accepted"},
        {"no download complete",
         {"unit1 EVENT download complete"},
         false,
         nullptr,
         nullptr,
         "EVENT download complete blocks=512"},
        {"another image received",
         {"unit1 EVENT download complete"},
         false,
         [&x](const std::string &t) { return fp_replace(t, "crc32=" + x.image_crc32, "crc32=0BADF00D"); },
         nullptr,
         "an image with CRC-32 0BADF00D"},
        {"another firmware version on the screen",
         {},
         false,
         nullptr,
         [](EvClaim *c) { c->fw = "9.99"; },
         "the screen shows F/W 9.99"},
        {"an OK banner over a failed row",
         {},
         false,
         nullptr,
         [](EvClaim *c) {
             c->rows[1].state = "Failure";
             c->rows[1].error = 1;
         },
         "row COM reads 1/1/1 Failure"},
        {"an OK banner with 127 pings",
         {},
         false,
         nullptr,
         [](EvClaim *c) { c->rows.back().receive = 127; },
         "row UTP(10M) reads 128/127/0 OK"},
    };
    for (const Mutation &m : cases) {
        SCOPED_TRACE(m.what);
        EvClaim c = claim;
        EvPass p = pass;
        ASSERT_TRUE(fp_mutate(m, &c, &p)) << "no line with the pieces";
        std::vector<std::string> problems = ev_check(c, p, x);
        std::string all;
        for (const std::string &b : problems) all += b + "\n";
        EXPECT_NE(all.find(m.expected), std::string::npos) << all;
    }
}

namespace {

// A change to the shift's evidence of the images: SQL on a copy of its store, or a change
// to the downloads qcsim logged.
struct ImageMutation {
    const char *what;
    std::string sql;  // run on a fresh copy of the store; empty: none
    std::function<void(EvImages *)> images;
    const char *expected;  // in the monitor's complaint
};

const std::string OTHER_SHA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace

// One passing unit's real shift with its record store, then the record or the received
// image changed one way at a time: the monitor names the pass whose record does not name
// what the unit received.
TEST(FalsePassMonitor, CatchesARecordThatNamesAnotherImage) {
    ASSERT_TRUE(tmux_available()) << "tmux is needed: scripts/install-deps.sh installs it";
    const std::string dir = test_tmpdir("fpimage");
    ASSERT_FALSE(dir.empty());
    ShiftSetup setup;
    setup.scenario = fp_tester(0) + fp_unit(1, "clean", 0);
    setup.rate = RATE / 4;
    setup.keep = true;
    setup.store_copy = dir + "/kept.db";
    ShiftResult r;
    std::string err;
    const bool ran = shift_run(setup, &r, &err);
    if (!ran) test_rmtree(dir);
    ASSERT_TRUE(ran) << err;
    EXPECT_TRUE(r.problems.empty()) << fp_problems(r);
    ASSERT_EQ(r.images_checked, 1);
    ASSERT_EQ(r.images.got.size(), 1u);
    // qcsim's logged hash is of the bytes it received: the very bytes it saved.
    ASSERT_EQ(r.saved_sha256.size(), 1u);
    EXPECT_EQ(r.saved_sha256[0].first, "unit1-1.bin");
    EXPECT_EQ(r.saved_sha256[0].second, r.images.got[0].sha256);

    const std::vector<ImageMutation> cases = {
        {"the record names another image", "UPDATE passes SET fw_sha256 = '" + OTHER_SHA + "'", nullptr,
         "of the image with SHA-256 00112233"},
        {"the record names no image", "UPDATE passes SET fw_sha256 = NULL", nullptr, "names no image"},
        {"the transfer recorded to another unit", "UPDATE steps SET address = '00FF0000BEEF' WHERE kind = 'firmware'",
         nullptr, "transfer to 00FF0000BEEF, but qcsim logged no complete download to that node"},
        {"the unit received another image", "", [](EvImages *im) { im->got[0].sha256 = OTHER_SHA; },
         "but unit1 received one with SHA-256 00112233"},
        {"the download never completed", "", [](EvImages *im) { im->got.clear(); },
         "qcsim logged no complete download to that node"},
        {"the download completed at another node", "", [](EvImages *im) { im->got[0].node = "00FF0000BEEF"; },
         "qcsim logged no complete download to that node"},
        {"qcsim logged no hash", "", [](EvImages *im) { im->got[0].sha256.clear(); },
         "qcsim logged no SHA-256 of what unit1 received"},
    };
    std::vector<EvRecordedImage> recorded;
    ASSERT_TRUE(ev_recorded_images(setup.store_copy, &recorded, &err)) << err;
    EXPECT_TRUE(ev_check_images(recorded, r.images).empty());
    int n = 0;
    for (const ImageMutation &m : cases) {
        SCOPED_TRACE(m.what);
        const std::string copy = dir + "/copy" + std::to_string(++n) + ".db";
        int status = -1;
        std::string out = test_run({"sqlite3", setup.store_copy, ".backup '" + copy + "'"}, &status);
        ASSERT_EQ(status, 0) << out;
        if (!m.sql.empty()) {
            out = test_run({"sqlite3", copy, m.sql}, &status);
            ASSERT_EQ(status, 0) << out;
        }
        EvImages im = r.images;
        if (m.images) m.images(&im);
        ASSERT_TRUE(ev_recorded_images(copy, &recorded, &err)) << err;
        std::string all;
        for (const std::string &b : ev_check_images(recorded, im)) all += b + "\n";
        EXPECT_NE(all.find(m.expected), std::string::npos) << all;
    }
    test_rmtree(dir);
}
