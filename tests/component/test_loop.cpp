// The production loop in-process against qcsim: which address is written with which flag
// in each phase, the download step and its failures, the change pass after TAB, and the
// retry screen when the tester reports no unit.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "firmware/transfer.h"
#include "ipxapic/ipxapic.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "recording/recording.h"
#include "station/station.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/testenv.h"
#include "tests/unit/test_records_support.h"

namespace {

constexpr double RATE = 10;

void set_mac(BYTE *dst, const char *hex12) {
    for (int i = 0; i < 6; i++) {
        unsigned v = 0;
        std::sscanf(hex12 + 2 * i, "%2x", &v);
        dst[i] = (BYTE)v;
    }
}

std::string hex(const BYTE *mac) {
    char b[13];
    for (int i = 0; i < 6; i++) std::snprintf(b + 2 * i, 3, "%02X", mac[i]);
    return b;
}

// The tester has one parallel port and plain UTP, so a unit's test is short.
const char *const TESTER = "[tester]\nports = P\nfast = 0\nbnc = 0\n";

struct Loop : ::testing::Test {
    SimFixture sim;
    bool open = false;
    std::string fw_path;

    void start(const std::string &units, bool auto_attach) {
        std::string err;
        std::vector<std::string> extra;
        if (auto_attach) extra.push_back("--auto");
        ASSERT_TRUE(sim_start(&sim, std::string(TESTER) + units, RATE, &err, extra)) << err;
        ASSERT_TRUE(sim_wait_log(&sim, {"EVENT ready"}));
        plat_init_headless(RATE);
        ASSERT_EQ(IPXOpenSocket(NPC_SOCKET), 0);
        open = true;
        IPXGetInternetworkAddress(interNetwork);
        ASSERT_EQ(GetServerInformation(), 1);
        TEST_Parallel = 1;  // what the start screen would have counted
    }
    void open_firmware() {
        fw_path = sim.dir + "/fw.bin";
        ASSERT_TRUE(sim_write_fwimage(fw_path));
        std::snprintf(filename, sizeof filename, "%s", fw_path.c_str());
        ASSERT_TRUE(fw_open_image(fw_path.c_str()));
    }
    void TearDown() override {
        hl_on_idle(nullptr, nullptr);
        fw_close_image();
        if (open) IPXCloseSocket(NPC_SOCKET);
        sim_stop(&sim);
    }
    // The tester's MAC-address requests in order, as "flag=F mac=M".
    std::vector<std::string> setmacs() { return sim_setmacs(&sim); }
    int count(const std::vector<std::string> &pieces) { return (int)sim_log_lines(&sim, pieces).size(); }
};

}  // namespace

TEST_F(Loop, PhaseOneWritesEachNextTemporaryAddressAcrossTheSkippedValues) {
    ASSERT_NO_FATAL_FAILURE(
        start("[unit]\nmac = 00FF00000001\n[unit]\nmac = 00FF00000002\n[unit]\nmac = 00FF00000003\n", true));
    phase = 1;
    set_mac(New_macid, "00FF1234567C");
    hl_script_key(KEY_SPACE);
    hl_script_key(KEY_SPACE);
    hl_script_key(KEY_ESC);
    // The start value of the test pattern (offset 18 of pData) as each unit's test sees it.
    std::vector<int> starts;
    hl_on_idle(
        [](void *p) {
            auto *v = static_cast<std::vector<int> *>(p);
            if (pData_len != 0 && (v->empty() || v->back() != pData[18])) v->push_back(pData[18]);
        },
        &starts);
    main_program();
    EXPECT_EQ(starts, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(setmacs(), (std::vector<std::string>{"flag=1 mac=00FF1234567C", "flag=1 mac=00FF1234567F",
                                                   "flag=1 mac=00FF12345680"}));
    // Each unit was tested at the address it had just been given.
    for (const char *u : {"unit1", "unit2", "unit3"}) EXPECT_GT(count({u, "RX", "ping"}), 100) << u;
    EXPECT_EQ(count({"unit3", "EVENT address 00FF12345680"}), 1);
    EXPECT_EQ(hex(Current_macid), "00FF12345680");
    EXPECT_EQ(modify, 1);
    EXPECT_EQ(hl_script_left(), 0);
}

TEST_F(Loop, PhaseOneDownloadWritesTheAddressFirstAndAFailedOneSkipsTheUnit) {
    ASSERT_NO_FATAL_FAILURE(
        start("[unit]\nmac = 00FF00000001\nfault = status request=dlrequest value=1\n"
              "[unit]\nmac = 00FF00000002\n",
              true));
    phase = 1;
    DownLoad = 1;
    ASSERT_NO_FATAL_FAILURE(open_firmware());
    set_mac(New_macid, "00FF00AA0010");
    hl_script_key(KEY_SPACE);  // "Download failed !!!": go on with the next unit
    hl_script_key(KEY_ESC);    // after the second unit's test
    struct Seen {
        bool failed = false, downloading = false;
    } seen;
    hl_on_idle(
        [](void *p) {
            auto *s = static_cast<Seen *>(p);
            if (test_screen_text(20).find("Download failed !!!") == 20 && vid_attr_at(20, 20) == 135) s->failed = true;
            if (test_screen_text(20).find("Downloading firmware : ") == 20 && vid_attr_at(20, 43) == 112)
                s->downloading = true;
        },
        &seen);
    main_program();
    EXPECT_TRUE(seen.failed);
    EXPECT_TRUE(seen.downloading);
    // Unit 1: only the download step's write, nothing from the loop, no test. The same
    // address goes to unit 2, first by the download step, then with flag 0 by the loop.
    EXPECT_EQ(setmacs(), (std::vector<std::string>{"flag=1 mac=00FF00AA0010", "flag=1 mac=00FF00AA0010",
                                                   "flag=0 mac=00FF00AA0010"}));
    EXPECT_EQ(count({"unit1", "RX", "dlblock"}), 0);
    EXPECT_EQ(count({"unit1", "RX", "ping"}), 0);
    EXPECT_EQ(count({"unit2", "EVENT download complete blocks=512"}), 1);
    EXPECT_GT(count({"unit2", "RX", "ping"}), 100);
    EXPECT_EQ(modify, 1);
}

TEST_F(Loop, EscAfterAFailedDownloadLeavesTheLoop) {
    ASSERT_NO_FATAL_FAILURE(start("[unit]\nmac = 02A0B1C2D3E4\nfault = status request=dlrequest value=1\n", false));
    phase = 2;
    DownLoad = 1;
    ASSERT_NO_FATAL_FAILURE(open_firmware());
    set_mac(New_macid, "02A000000010");
    hl_script_key(KEY_ESC);
    main_program();  // returns instead of ending the program
    EXPECT_EQ(setmacs(), (std::vector<std::string>{"flag=0 mac=02A000000010"}));  // download step only
    EXPECT_EQ(count({"unit1", "RX", "ping"}), 0);
}

TEST_F(Loop, PhaseTwoWritesOnlyUnitsWithoutAFinalAddress) {
    ASSERT_NO_FATAL_FAILURE(start("[unit]\nmac = 00FF12345678\n[unit]\nmac = 02A0B1C2D3E4\n", true));
    phase = 2;
    set_mac(New_macid, "02A000000010");
    hl_script_key(KEY_SPACE);  // unit 1 got the address: the next one is stepped
    hl_script_key(KEY_ESC);
    main_program();
    EXPECT_EQ(setmacs(), (std::vector<std::string>{"flag=1 mac=02A000000010", "flag=0 mac=02A000000011"}));
    EXPECT_EQ(count({"unit1", "EVENT address 02A000000010"}), 1);
    EXPECT_GT(count({"unit2", "RX", "ping"}), 100) << "unit 2 is tested at its own address";
    EXPECT_EQ(count({"unit2", "EVENT address"}), 0);
    EXPECT_EQ(hex(Current_macid), "02A0B1C2D3E4");
    EXPECT_EQ(modify, 0);
}

TEST_F(Loop, TabAfterATestMakesAChangePassOnTheSameUnit) {
    ASSERT_NO_FATAL_FAILURE(start("[unit]\nmac = 02A0B1C2D3E4\n", false));
    phase = 2;
    set_mac(New_macid, "02A000000010");
    hl_script_key(KEY_TAB);    // after the first test
    hl_script_key(KEY_DOWN);   // replacement prompt: one address up
    hl_script_key(KEY_SPACE);  // accept it
    struct Seen {
        bool prompt = false;
    } seen;
    hl_on_idle(
        [](void *p) {
            if (test_screen_text(7).find("    NEW MAC Address :") == 10) static_cast<Seen *>(p)->prompt = true;
        },
        &seen);
    hl_script_key(KEY_ESC);  // after the second test
    main_program();
    EXPECT_TRUE(seen.prompt);
    EXPECT_EQ(setmacs(), (std::vector<std::string>{"flag=0 mac=02A000000010", "flag=1 mac=02A000000011"}));
    EXPECT_EQ(count({"unit1", "EVENT address 02A000000011"}), 1);
    EXPECT_EQ(hex(Current_macid), "02A000000011");
    EXPECT_EQ(modify, 1);
}

namespace {
jmp_buf exit_back;
int exit_status = -1;
[[noreturn]] void exit_trapped(int status) {
    exit_status = status;
    longjmp(exit_back, 1);
}
}  // namespace

// TAB after the test, then `key` at the replacement-address prompt: the program ends in
// order, with status 0 and the screen cleared, and the run's record is closed with the
// tested pass and no pass for the address never chosen.
static void leave_replacement_prompt(Loop *t, uint16_t key) {
    RecTmp tmp;
    const std::string db = tmp.file("loop.db");
    RecError err;
    ASSERT_TRUE(rec_open(db.c_str(), &err)) << err.text;
    ASSERT_NO_FATAL_FAILURE(t->start("[unit]\nmac = 02A0B1C2D3E4\n", false));
    phase = 2;
    set_mac(New_macid, "02A000000010");
    recd_run_begin();
    plat_set_end_hook([](int status) { recd_run_end(status); });  // as start-up sets it
    hl_script_key(KEY_TAB);
    hl_script_key(key);
    struct Seen {
        bool prompt = false;
    } seen;
    hl_on_idle(
        [](void *p) {
            if (test_screen_text(7).find("    NEW MAC Address :") == 10) static_cast<Seen *>(p)->prompt = true;
        },
        &seen);
    exit_status = -1;
    plat_set_exit_trap(exit_trapped);
    if (setjmp(exit_back) == 0) {
        main_program();
        ADD_FAILURE() << "main_program returned";
    }
    plat_set_exit_trap(nullptr);
    t->open = false;  // exit_program closed the socket
    EXPECT_TRUE(seen.prompt);
    EXPECT_EQ(exit_status, 0);
    for (int row = 0; row < 25; row++) EXPECT_EQ(test_screen_text(row), std::string(80, ' ')) << "row " << row;
    EXPECT_FALSE(rec_is_open());
    EXPECT_EQ(rt_sql(db, "SELECT exit_status, ended_utc_ms IS NOT NULL FROM runs;"), "0|1\n");
    EXPECT_EQ(rt_sql(db, "SELECT after_tab, outcome FROM passes ORDER BY seq;"), "0|pass\n");
    EXPECT_EQ(t->setmacs(), (std::vector<std::string>{"flag=0 mac=02A000000010"}));
}

TEST_F(Loop, EscAtTheReplacementPromptEndsTheProgram) { leave_replacement_prompt(this, KEY_ESC); }
TEST_F(Loop, TabAtTheReplacementPromptEndsTheProgram) { leave_replacement_prompt(this, KEY_TAB); }

TEST_F(Loop, RetryScreenWhileNoUnitIsAttached) {
    ASSERT_NO_FATAL_FAILURE(start("[unit]\nmac = 02A0B1C2D3E4\n", false));
    ASSERT_TRUE(sim_send(&sim, "detach"));
    ASSERT_TRUE(sim_wait_log(&sim, {"EVENT detached"}));
    phase = 2;
    set_mac(New_macid, "02A000000010");
    struct Ctx {
        Loop *t;
        bool seen = false, attached = false;
    } ctx{this};
    // The unit goes onto the fixture after the station has asked twice in vain.
    hl_on_idle(
        [](void *p) {
            auto *c = static_cast<Ctx *>(p);
            if (test_screen_text(10).find("Can't get current Print Server MAC Address !  Retring !") == 5 &&
                vid_attr_at(10, 5) == 135 && test_screen_text(24).find("PRESS ESC to Abort program") == 0 &&
                vid_attr_at(24, 6) == 15)
                c->seen = true;
            if (!c->attached && c->seen && c->t->count({"NOREPLY ping", "no unit attached"}) >= 2) {
                sim_send(&c->t->sim, "unit 1");
                c->attached = true;
            }
        },
        &ctx);
    hl_script_key(KEY_ESC);
    main_program();
    EXPECT_TRUE(ctx.seen);
    EXPECT_TRUE(ctx.attached);
    EXPECT_EQ(setmacs(), (std::vector<std::string>{"flag=0 mac=02A000000010"}));
}

TEST_F(Loop, EscDuringTheRetryPauseEndsTheProgram) {
    ASSERT_NO_FATAL_FAILURE(start("", false));  // no unit at all
    phase = 1;
    struct Ctx {
        Loop *t;
    } ctx{this};
    hl_on_idle(
        [](void *p) {
            auto *c = static_cast<Ctx *>(p);
            if (vid_char_at(10, 5) == 'C' && c->t->count({"NOREPLY ping", "no unit attached"}) >= 1)
                hl_type_ahead(KEY_ESC);
        },
        &ctx);
    EXPECT_EXIT(main_program(), ::testing::ExitedWithCode(0), "");
}

namespace {

// How the firmware file is changed while the first unit's banner is up.
enum class FwChange { InPlace, RenamedOver, Touched };
struct FwChangeCase {
    const char *name;
    FwChange how;
    bool asked_again;  // the file now holds other bytes
};

struct FwWatch {
    std::string path, bad;
    FwChange how;
    bool changed = false;
    int prompts = 0, invalid = 0;
    bool prompt_up = false, invalid_up = false;
    int blocks_at_change = -1;
    SimFixture *sim;
};

void fw_change_file(FwWatch *w) {
    std::string bytes = test_read_file(w->bad);
    switch (w->how) {
    case FwChange::InPlace: ASSERT_TRUE(test_write_file(w->path, bytes)); break;  // cp: the same inode
    case FwChange::RenamedOver: ASSERT_EQ(std::rename(w->bad.c_str(), w->path.c_str()), 0); break;
    case FwChange::Touched: {
        // Other times and another inode, the same bytes.
        std::string copy = w->path + ".new";
        ASSERT_TRUE(test_write_file(copy, test_read_file(w->path)));
        ASSERT_EQ(std::rename(copy.c_str(), w->path.c_str()), 0);
        break;
    }
    }
}

}  // namespace

class LoopFirmwareChanged : public Loop, public ::testing::WithParamInterface<FwChangeCase> {};

// The file is changed between two units. Changed bytes: before anything reaches the
// second unit the station asks for the name again with the start's prompt, refuses what
// the file holds now, and sends the image named next only once it passed the checks.
// The same bytes under a new inode and new times: nothing is asked.
TEST_P(LoopFirmwareChanged, TheNextUnitGetsOnlyACheckedImage) {
    const FwChangeCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start("[unit]\nmac = 00FF00000001\n[unit]\nmac = 00FF00000002\n", true));
    phase = 1;
    DownLoad = 1;
    ASSERT_NO_FATAL_FAILURE(open_firmware());
    FwWatch w;
    w.path = fw_path;
    w.bad = sim.dir + "/bad.bin";
    w.how = c.how;
    w.sim = &sim;
    ASSERT_TRUE(sim_write_fwimage(w.bad, "block"));
    std::string other = sim.dir + "/other.bin";
    ASSERT_TRUE(sim_write_fwimage(other, "tail"));  // valid, and not the first image
    set_mac(New_macid, "00FF00AA0010");
    hl_script_key(KEY_SPACE);  // the first unit's banner
    if (c.asked_again) {
        hl_script_text((fw_path + "\r").c_str());  // what the file holds now: refused
        hl_script_key(KEY_SPACE);
        hl_script_text((other + "\r").c_str());
    }
    hl_script_key(KEY_ESC);  // the second unit's banner
    hl_on_idle(
        [](void *p) {
            auto *w = static_cast<FwWatch *>(p);
            if (!w->changed && test_screen_text(24).find("SPACE:Continue") == 0) {
                fw_change_file(w);
                w->changed = true;
                w->blocks_at_change = (int)sim_log_lines(w->sim, {"RX", "dlblock"}).size();
            }
            bool prompt = test_screen_text(5).find("Please input file name of firmware : ") == 10;
            if (prompt && !w->prompt_up) ++w->prompts;
            w->prompt_up = prompt;
            bool invalid = test_screen_text(10).find("Invalid file !!!") == 10;
            if (invalid && !w->invalid_up) ++w->invalid;
            w->invalid_up = invalid;
        },
        &w);
    main_program();
    hl_on_idle(nullptr, nullptr);
    EXPECT_TRUE(w.changed);
    EXPECT_EQ(hl_script_left(), 0);
    EXPECT_EQ(w.prompts, c.asked_again ? 1 : 0);  // it stays up from the refusal to the next name
    EXPECT_EQ(w.invalid, c.asked_again ? 1 : 0);
    EXPECT_EQ(w.blocks_at_change, 512);
    ASSERT_TRUE(sim_wait_log(&sim, {"unit2 EVENT download saved"}));
    std::string first = test_read_file(sim.download_dir + "/unit1-1.bin");
    std::string second = test_read_file(sim.download_dir + "/unit2-1.bin");
    EXPECT_EQ(first.size(), (size_t)FW_IMAGE_SIZE);
    EXPECT_TRUE(second == test_read_file(c.asked_again ? other : fw_path)) << "unit 2 got another image";
    EXPECT_EQ(first == second, !c.asked_again);
    // The second unit got its address once, in its own pass: nothing went out while the
    // file was asked for.
    EXPECT_EQ(setmacs(), (std::vector<std::string>{"flag=1 mac=00FF00AA0010", "flag=0 mac=00FF00AA0010",
                                                   "flag=1 mac=00FF00AA0011", "flag=0 mac=00FF00AA0011"}));
}

INSTANTIATE_TEST_SUITE_P(, LoopFirmwareChanged,
                         ::testing::Values(FwChangeCase{"CopiedInPlace", FwChange::InPlace, true},
                                           FwChangeCase{"RenamedOver", FwChange::RenamedOver, true},
                                           FwChangeCase{"SameBytesNewInode", FwChange::Touched, false}),
                         [](const ::testing::TestParamInfo<FwChangeCase> &i) { return std::string(i.param.name); });
