// One record per pass: every field comes back as the station gave it, device bytes
// unchanged; the journal is committed before each call returns; ids are unique.
#include <set>

#include "records/reader.h"
#include "records/sha256.h"
#include "test_records_support.h"

namespace {

// Gives each test an open store with one run begun, so a test may start a pass at once. A run that
// a test begins itself is the second in the store.
struct RecordPass : testing::Test {
    RecTmp t;
    std::string path = t.file("store.db");
    RecError err;
    void SetUp() override {
        // Set before the store is opened, so that its times follow the test's clock from the
        // start.
        rec_test_clock(rt_clock);
        ASSERT_TRUE(rec_open(path.c_str(), &err)) << err.text;
        ASSERT_TRUE(rec_run_begin(rt_run(), &err)) << err.text;
    }
    // The clock is shared by the whole process, so it has to be put back for the tests that
    // follow.
    void TearDown() override { rec_test_clock(nullptr); }
};

TEST_F(RecordPass, EveryFieldComesBackAsGivenWithDeviceBytesUnchanged) {
    // The first byte is 0, so any copy that treats the text as a C string would come back empty.
    // The upper half is not valid UTF-8, so any conversion would show too.
    std::string every_byte;
    for (int b = 0; b < 256; b++) every_byte.push_back((char)b);
    RecMac temp = rt_mac("00FF12345678"), given = rt_mac("02A0B1C2D3E4");
    int64_t t0 = rt_now_ms;
    ASSERT_TRUE(rec_pass_begin(temp, given, true, &err)) << err.text;
    rec_pass_event(RecEventKind::AnotherAddress, &given);
    // Refers to the pass in progress. Its fields are filled in between the calls below, and
    // server_name is read through it again after the pass has ended.
    RecPass &p = rec_pass();
    p.fw_file = "fw\x81.bin";
    p.fw_size = 524288;
    p.fw_sha256 = rec_sha256("abc", 3);
    ASSERT_TRUE(rec_step_begin(RecStepKind::Firmware, temp, 0, &err)) << err.text;
    // Moves the clock while the step is open, so its duration must come out as 15000 ms or
    // slightly more.
    rt_now_ms += 15000;
    ASSERT_TRUE(rec_step_end(0, &err)) << err.text;
    ASSERT_TRUE(rec_step_begin(RecStepKind::MacWrite, given, 1, &err)) << err.text;
    ASSERT_TRUE(rec_step_end(-3, &err)) << err.text;
    p.tested = given;
    p.label = given;
    p.model = every_byte;
    // The length is given because the text holds a zero byte: without it the string would end
    // after 8 of its 10 bytes.
    p.server_name = std::string("PS-\x01\x1b[2J\0x", 10);
    p.hw_version = "A1";
    p.rom_version = "1.00";
    p.fw_version = "1.33\xff";
    p.ident_replies = 2;
    p.model_check = RecCheck::Right;
    p.name_check = RecCheck::Wrong;
    p.label_check = RecCheck::Right;
    rec_pass_row(0, "LPT1", 1, 1, 0, 0);
    // Row 2 is given before row 1 on purpose. The first argument sets the place, so reading back
    // must give USB at 1 and UTP(100M) at 2.
    rec_pass_row(2, "UTP(100M)", 128, 127, 1, 2);
    rec_pass_row(1, "USB", 16, 16, 0, 0);
    ASSERT_TRUE(rec_step_begin(RecStepKind::FactoryReset, given, 0, &err)) << err.text;
    ASSERT_TRUE(rec_step_end(-2, &err)) << err.text;
    p.banner = 2;
    rec_pass_event(RecEventKind::FactoryRepeat, nullptr, -1);
    rec_pass_event(RecEventKind::Tab);
    // Ended as Passed although the banner is 2, so the stored outcome has to differ from the one
    // passed in.
    ASSERT_TRUE(rec_pass_end(RecOutcome::Passed, &err)) << err.text;

    std::vector<RecPass> all = rt_read_all(path);
    ASSERT_EQ(all.size(), 1u);
    const RecPass &r = all[0];
    EXPECT_EQ(r.record_id.size(), 32u);
    EXPECT_EQ(r.station_id, rec_station_id());
    EXPECT_EQ(r.seq, 1);
    EXPECT_EQ(r.phase, 2);
    EXPECT_TRUE(r.after_tab);
    EXPECT_FALSE(r.training);
    EXPECT_EQ(r.outcome, RecOutcome::Failed) << "the banner decides";
    EXPECT_EQ(r.started_utc_ms, t0);
    // Both values are optional, and the next line reads one of them directly, so the test must
    // stop here if either is missing.
    ASSERT_TRUE(r.ended_utc_ms && r.duration_ms);
    EXPECT_GE(*r.duration_ms, 15000);
    EXPECT_EQ(r.carried, temp);
    EXPECT_EQ(r.new_address, given);
    EXPECT_EQ(r.tested, given);
    EXPECT_EQ(r.label, given);
    EXPECT_EQ(r.model, every_byte);
    EXPECT_EQ(r.server_name, p.server_name);
    EXPECT_EQ(r.fw_version, "1.33\xff");
    EXPECT_EQ(r.hw_version, "A1");
    EXPECT_EQ(r.rom_version, "1.00");
    EXPECT_EQ(r.ident_replies, 2);
    EXPECT_EQ(r.model_check, RecCheck::Right);
    EXPECT_EQ(r.name_check, RecCheck::Wrong);
    EXPECT_EQ(r.label_check, RecCheck::Right);
    EXPECT_EQ(r.fw_file, "fw\x81.bin");
    EXPECT_EQ(r.fw_size, 524288);
    EXPECT_EQ(r.fw_sha256, rec_sha256("abc", 3));
    EXPECT_EQ(r.banner, 2);
    EXPECT_TRUE(r.final_reset) << "sent, though unanswered (-2)";
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(r.rows[1].label, "USB");
    EXPECT_EQ(r.rows[2].label, "UTP(100M)");
    EXPECT_EQ(r.rows[2].receive, 127u);
    EXPECT_EQ(r.rows[2].error, 1u);
    EXPECT_EQ(r.rows[2].state, 2);
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_EQ(r.steps[0].kind, RecStepKind::Firmware);
    // A missing duration becomes 0 and fails the check instead of being read while empty.
    EXPECT_GE(r.steps[0].duration_ms.value_or(0), 15000);
    EXPECT_LT(r.steps[0].duration_ms.value_or(0), 15010);
    EXPECT_EQ(r.steps[1].kind, RecStepKind::MacWrite);
    EXPECT_EQ(r.steps[1].address, given);
    EXPECT_EQ(r.steps[1].flag, 1);
    EXPECT_EQ(r.steps[1].result, -3);
    EXPECT_EQ(r.steps[2].kind, RecStepKind::FactoryReset);
    for (const RecStep &s : r.steps) EXPECT_EQ(s.state, RecStepState::Done);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[0].kind, RecEventKind::AnotherAddress);
    EXPECT_EQ(r.events[0].address, given);
    EXPECT_EQ(r.events[1].value, -1);
    EXPECT_EQ(r.events[2].kind, RecEventKind::Tab);
    // hex() shows every byte of the name, including the 00 before the last character, where
    // printed text could be cut short.
    EXPECT_EQ(rt_sql(path, "SELECT decision, hex(server_name) FROM passes"), "tab|50532D011B5B324A0078\n");
}

TEST_F(RecordPass, RunKeepsItsCommandLineSettingsAndTester) {
    RecRun run = rt_run();
    run.argv.push_back("C\xe9");  // not UTF-8: kept readable, with a replacement character
    run.training = true;
    // The fixture has already begun a run, so this is the second one, found at runs[1] and as
    // run_id 2.
    ASSERT_TRUE(rec_run_begin(run, &err)) << err.text;
    ASSERT_TRUE(rec_run_tester(rt_mac("025143970001"), "QC-TESTER", "2.20a", &err)) << err.text;
    ASSERT_TRUE(rec_run_end(0, &err)) << err.text;
    RecReader *r = rec_read_open(path.c_str(), &err);
    ASSERT_NE(r, nullptr) << err.text;
    std::vector<RecRun> runs;
    ASSERT_TRUE(rec_read_runs(r, &runs, &err)) << err.text;
    rec_read_close(r);
    ASSERT_EQ(runs.size(), 2u);
    const RecRun &u = runs[1];
    // Eleven arguments come from rt_run and one was added above, which makes index 11 the one that
    // was not UTF-8.
    ASSERT_EQ(u.argv.size(), 12u);
    EXPECT_EQ(u.argv[7], "02A0");
    // The byte E9 cannot stand alone in UTF-8, so it comes back as the three bytes EF BF BD, while
    // plain arguments such as this one are unchanged.
    EXPECT_EQ(u.argv[11], "C\xef\xbf\xbd");
    EXPECT_EQ(u.phase, 2);
    EXPECT_EQ(u.fdelay, 5);
    EXPECT_EQ(u.factory_wait, 10);
    EXPECT_TRUE(u.training);
    EXPECT_EQ(u.tester_node, rt_mac("025143970001"));
    EXPECT_EQ(u.tester_fw, "2.20a");
    EXPECT_EQ(u.exit_status, 0);
    EXPECT_EQ(u.station_id, rec_station_id());
    EXPECT_FALSE(u.version.empty());
    // The store keeps the address head and range as hexadecimal text, while the reader turns them
    // back into bytes: "02A0" becomes 02 and A0.
    EXPECT_EQ(rt_sql(path, "SELECT mac_head, mac_low, mac_high FROM runs WHERE run_id = 2"), "02A0|000000|FFFFFF\n");
    EXPECT_EQ(u.mac_head, (std::vector<uint8_t>{0x02, 0xA0})) << "the reader gives back what the store holds";
    EXPECT_EQ(u.mac_low, (std::array<uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(u.mac_high, (std::array<uint8_t, 3>{0xFF, 0xFF, 0xFF}));
}

// For a pass ended as Passed or Failed the banner alone decides: 0 is stored as "pass", anything
// else or no banner as "fail". Other endings are stored as they were given.
struct OutcomeCase {
    RecOutcome how;
    std::optional<int16_t> banner;
    const char *stored;
};

void PrintTo(const OutcomeCase &c, std::ostream *os) { *os << c.stored; }

// The fixture is already a testing::Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class RecordPassOutcome : public RecordPass, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(RecordPassOutcome, IsStoredAsTheStationEndedIt) {
    ASSERT_TRUE(rec_pass_begin(rt_mac("00FF00000001"), rt_mac("02A000000001"), false, &err));
    rec_pass().banner = GetParam().banner;
    ASSERT_TRUE(rec_pass_end(GetParam().how, &err)) << err.text;
    EXPECT_EQ(rt_sql(path, "SELECT outcome FROM passes"), std::string(GetParam().stored) + "\n");
}

// Test names must be unique within a suite and "pass" and "fail" occur twice, so the index goes in
// front, as in "0_pass" and "3_pass".
INSTANTIATE_TEST_SUITE_P(Ends, RecordPassOutcome,
                         testing::Values(OutcomeCase{RecOutcome::Passed, 0, "pass"},
                                         OutcomeCase{RecOutcome::Passed, 2, "fail"},
                                         OutcomeCase{RecOutcome::Passed, std::nullopt, "fail"},
                                         OutcomeCase{RecOutcome::Failed, 0, "pass"},
                                         OutcomeCase{RecOutcome::DownloadFailed, std::nullopt, "download_failed"},
                                         OutcomeCase{RecOutcome::Aborted, std::nullopt, "aborted"}),
                         [](const auto &info) { return std::to_string(info.index) + "_" + info.param.stored; });

TEST_F(RecordPass, EachStepIsCommittedBeforeTheCallReturns) {
    RecMac given = rt_mac("02A0B1C2D3E4");
    ASSERT_TRUE(rec_pass_begin(rt_mac("00FF12345678"), given, false, &err));
    // Set only in memory here. The begin of the step has to store it along with the step, which
    // the count of pass_rows below proves.
    rec_pass().rows = {RecRow{"LPT", 1, 1, 0, 0}};
    ASSERT_TRUE(rec_step_begin(RecStepKind::MacWrite, given, 1, &err)) << err.text;
    // Another connection, as a second program would see the file now.
    EXPECT_EQ(rt_sql(path,
                     "SELECT p.outcome, s.kind, s.state, s.address, s.flag, "
                     "ifnull(s.result, 'none'), (SELECT count(*) FROM pass_rows) "
                     "FROM passes p JOIN steps s USING (record_id)"),
              "open|mac_write|open|02A0B1C2D3E4|1|none|1\n");
    ASSERT_TRUE(rec_step_end(-2, &err)) << err.text;
    // The comparison prints 1 for a duration that is present and not negative. A missing one would
    // print as empty and fail.
    EXPECT_EQ(rt_sql(path, "SELECT state, result, duration_ms >= 0 FROM steps"), "done|-2|1\n");
}

TEST_F(RecordPass, RecordIdsAreDistinctAndPassesCountedWithinTheRun) {
    std::set<std::string> ids;
    // Each pass uses the same two addresses, so the ids cannot be told apart by anything taken
    // from those.
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(rec_pass_begin(rt_mac("00FF00000001"), rt_mac("02A000000001"), false, &err));
        ids.insert(rec_pass().record_id);
        ASSERT_TRUE(rec_pass_end(RecOutcome::Aborted, &err));
    }
    EXPECT_EQ(ids.size(), 100u);
    // The sequence starts at 1 and has no gaps: 100 distinct records run from 1 to 100.
    EXPECT_EQ(rt_sql(path, "SELECT min(seq), max(seq), count(DISTINCT station_id) FROM passes"), "1|100|1\n");
}

TEST_F(RecordPass, CallsOutOfOrderAreRefusedWithAReason) {
    RecMac m = rt_mac("02A000000001");
    // The fixture has begun a run but no pass, so there is nothing yet for a step or an end to
    // belong to.
    EXPECT_FALSE(rec_step_begin(RecStepKind::MacWrite, m, 1, &err));
    EXPECT_FALSE(rec_pass_end(RecOutcome::Passed, &err));
    ASSERT_TRUE(rec_pass_begin(m, m, false, &err));
    EXPECT_FALSE(rec_pass_begin(m, m, false, &err));
    EXPECT_STREQ(err.text, "record store: the previous pass was not ended");
    // No step has been opened, so there is none to end. The refusal leaves the pass in progress,
    // and the step begin that follows still works.
    EXPECT_FALSE(rec_step_end(0, &err));
    ASSERT_TRUE(rec_step_begin(RecStepKind::MacWrite, m, 1, &err));
    // A step must be closed before its pass, or the record would be final with the result of a
    // write still unknown.
    EXPECT_FALSE(rec_pass_end(RecOutcome::Passed, &err));
    EXPECT_STREQ(err.text, "record store: a step is still open");
}

TEST(RecordSha256, MatchesKnownVectorsWholeAndInPieces) {
    auto hex = [](const RecSha256 &d) {
        // Room for 64 digits and the terminator. Each snprintf writes two digits and a zero that
        // the next one overwrites.
        char s[65];
        for (int i = 0; i < 32; i++) snprintf(s + 2 * i, 3, "%02x", d[i]);
        return std::string(s);
    };
    EXPECT_EQ(hex(rec_sha256("", 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(rec_sha256("abc", 3)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string a(1000000, 'a');
    RecSha256Ctx c;
    rec_sha256_init(&c);
    // The last piece is shorter: 976 pieces of 1024 bytes make 999424, which leaves 576. The
    // digest must not depend on how the input is cut.
    for (size_t off = 0; off < a.size(); off += 1024)
        rec_sha256_update(&c, a.data() + off, std::min<size_t>(1024, a.size() - off));
    EXPECT_EQ(hex(rec_sha256_final(&c)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
