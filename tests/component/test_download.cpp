// The firmware transfer against qcsim: every block as the unit received it, resends and
// their limit, refusals, the phase-1 address, and the operator's prompt after a failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "console/console.h"
#include "firmware/transfer.h"
#include "ipxapic/ipxapic.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "station/station.h"
#include "tests/component/test_devtest_fixture.h"
#include "tests/support/testenv.h"

namespace {

// Waits of 7 s take 0.35 s, so a silent block costs under 1.5 s. Tests that count
// every send run slower, so that no acknowledgement on a loaded machine is late enough
// to draw a resend.
constexpr double kRate = 20;
constexpr double kCalmRate = 4;
const char *kUnit = "02A0B1C2D3E4";

struct BlockRx {
    double t;
    int seq, block, len, flag;
};

// Every download block the unit received, in order.
std::vector<BlockRx> blocks_received(const DtRig &rig) {
    std::vector<BlockRx> out;
    for (const auto &line : sim_log_lines(&rig.sim, {"unit1 RX 0802/0008"})) {
        BlockRx b{};
        size_t s = line.find("seq="), k = line.find("block=");
        if (s == std::string::npos || k == std::string::npos) continue;
        std::sscanf(line.c_str(), "[%lf]", &b.t);
        std::sscanf(line.c_str() + s, "seq=%d", &b.seq);
        std::sscanf(line.c_str() + k, "block=%d len=%d flag=%d", &b.block, &b.len, &b.flag);
        out.push_back(b);
    }
    return out;
}

int sends_of(const std::vector<BlockRx> &v, int block) {
    int n = 0;
    for (const auto &b : v) n += b.block == block;
    return n;
}

// What row 24 shows at the progress field while each block is in transit.
std::map<int, std::string> g_progress;
void watch_progress(void *) {
    std::string s;
    for (int c = 75; c < 79; ++c) s += (char)vid_char_at(24, c);
    g_progress[blockno] = s;
}

// Everything row 20 showed while the transfer ran, and its state at the prompt.
std::vector<std::string> g_row20;
void watch_row20(void *) {
    std::string s = dt_text(20, 0, 80);
    if (g_row20.empty() || g_row20.back() != s) g_row20.push_back(s);
}

class Download : public ::testing::Test {
protected:
    DtRig rig;
    std::string dir, image_path;
    std::vector<BYTE> image;
    BYTE unit[6];

    void start(const std::string &faults = "", double rate = kRate) {
        dt_start(&rig, "[tester]\nports = P\n[unit]\nmac = " + std::string(kUnit) + "\n" + faults, rate);
        ASSERT_TRUE(rig.up);
        dt_set_mac(unit, kUnit);
        dir = test_tmpdir("dl");
        image_path = dir + "/fw.bin";
        ASSERT_TRUE(sim_write_fwimage(image_path));
        std::string bytes = test_read_file(image_path);
        image.assign(bytes.begin(), bytes.end());
        ASSERT_EQ(image.size(), (size_t)FW_IMAGE_SIZE);
        ASSERT_TRUE(fw_open_image(image_path.c_str()));
        std::snprintf(filename, sizeof filename, "%s", image_path.c_str());
        g_progress.clear();
        g_row20.clear();
    }
    void TearDown() override {
        hl_on_idle(nullptr, nullptr);
        fw_close_image();
        if (rig.up) dt_stop(&rig);
        test_rmtree(dir);
    }
    // Nothing left behind for the next exchange.
    void expect_quiet() {
        EXPECT_EQ(connID, 0);
        EXPECT_EQ(datalistHead, nullptr);
        EXPECT_EQ(listenECB[0].InUse, 0);
    }
};

TEST_F(Download, EveryBlockInOrderOnceWithItsNumberLengthFlagAndSequence) {
    start("", kCalmRate);
    hl_on_idle(watch_progress, nullptr);
    EXPECT_EQ(DownloadFirmware(unit), 0);
    hl_on_idle(nullptr, nullptr);
    expect_quiet();

    auto rx = blocks_received(rig);
    ASSERT_EQ(rx.size(), 512u);
    for (int n = 0; n < 512; ++n) {
        EXPECT_EQ(rx[n].block, n);
        EXPECT_EQ(rx[n].len, 1024);
        EXPECT_EQ(rx[n].flag, n == 511 ? 1 : 0) << n;
        EXPECT_EQ(rx[n].seq, n + 2) << n;  // open 0, request 1, then one per block
    }
    // The unit refuses a block whose checksum is wrong, so a complete download also
    // says every checksum held; the image it assembled is the file, byte for byte.
    // The log's CRC-32 is the one any zip tool gives for the image file.
    uint32_t crc = 0xFFFFFFFFu;
    for (BYTE b : image) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    char crc_text[16];
    std::snprintf(crc_text, sizeof crc_text, "crc32=%08X", crc ^ 0xFFFFFFFFu);
    ASSERT_TRUE(sim_wait_log(&rig.sim, {"unit1 EVENT download complete blocks=512 bytes=524288", crc_text}));
    ASSERT_TRUE(sim_wait_log(&rig.sim, {"unit1 EVENT download saved"}));
    std::string got = test_read_file(rig.sim.download_dir + "/unit1-1.bin");
    EXPECT_TRUE(got == std::string(image.begin(), image.end()));
    EXPECT_EQ(dt_count(rig, {"unit1 RX 0801/0004 close"}), 1);

    // Progress while block n is in transit: n blocks done.
    for (int n = 1; n < 512; ++n) {
        char want[16];
        std::snprintf(want, sizeof want, "%3d%%", n * 100 / 512);
        ASSERT_TRUE(g_progress.count(n)) << n;
        EXPECT_EQ(g_progress[n], want) << n;
    }
    EXPECT_EQ(g_progress[1], "  0%");
    EXPECT_EQ(g_progress[6], "  1%");
    EXPECT_EQ(dt_text(24, 0, 80), std::string(80, ' '));  // 100 % is cleared with the row
}

TEST_F(Download, ProgressFieldAfterTheLastBlock) {
    plat_init_headless(1);
    hl_reset();
    fw_show_progress(512);
    EXPECT_EQ(dt_text(24, 75, 4), "100%");
    fw_show_progress(1);
    EXPECT_EQ(dt_text(24, 75, 4), "  0%");
}

TEST_F(Download, LateDuplicateEndsTheWaitAndTheBlockGoesAgainAtOnce) {
    start("fault = late-duplicate request=dlblock block=5\n", kCalmRate);
    EXPECT_EQ(DownloadFirmware(unit), 0);
    expect_quiet();
    auto rx = blocks_received(rig);
    ASSERT_EQ(rx.size(), 513u);
    ASSERT_EQ(rx[5].block, 5);
    ASSERT_EQ(rx[6].block, 5);
    EXPECT_EQ(rx[6].seq, rx[5].seq);  // a resend repeats its number
    EXPECT_EQ(rx[7].seq, rx[5].seq + 1);
    EXPECT_LT(rx[6].t - rx[5].t, 5.0);  // not after a wait of 6 to 7 s
}

TEST_F(Download, LateDuplicateCountsAsOneOfTheFourSends) {
    // The duplicate answers the first send; every later acknowledgement of block 5
    // carries the wrong number.
    start("fault = late-duplicate request=dlblock block=5\nfault = wrong-block block=5\n", kCalmRate);
    EXPECT_EQ(DownloadFirmware(unit), -4);
    expect_quiet();
    auto rx = blocks_received(rig);
    EXPECT_EQ(sends_of(rx, 5), 4);
    EXPECT_EQ(sends_of(rx, 6), 0);
}

TEST_F(Download, WrongBlockNumbersOnlyGiveMinusFourAfterFourSends) {
    start("fault = wrong-block block=3\n", kCalmRate);
    EXPECT_EQ(DownloadFirmware(unit), -4);
    expect_quiet();
    auto rx = blocks_received(rig);
    EXPECT_EQ(sends_of(rx, 3), 4);
    EXPECT_EQ(sends_of(rx, 4), 0);
    EXPECT_EQ(dt_count(rig, {"unit1 RX 0801/0004 close"}), 1);
}

TEST_F(Download, SilentBlockIsSentFourTimesSevenSecondsApart) {
    start("fault = noreply request=dlblock block=6\n");
    EXPECT_EQ(DownloadFirmware(unit), -4);
    expect_quiet();
    auto rx = blocks_received(rig);
    ASSERT_EQ(sends_of(rx, 6), 4);
    EXPECT_EQ(sends_of(rx, 7), 0);
    std::vector<double> t;
    for (const auto &b : rx)
        if (b.block == 6) t.push_back(b.t);
    for (size_t i = 1; i < t.size(); ++i) {
        EXPECT_GT(t[i] - t[i - 1], 5.0) << i;  // a wait of 7 s lasts 6 to 7 s
        EXPECT_LT(t[i] - t[i - 1], 12.0) << i;
    }
    EXPECT_EQ(dt_text(24, 75, 4), "  1%");  // six blocks were acknowledged
}

TEST_F(Download, RefusedRequestSendsNoBlock) {
    start("fault = status request=dlrequest value=3\n");
    EXPECT_EQ(DownloadFirmware(unit), -3);
    expect_quiet();
    EXPECT_EQ(blocks_received(rig).size(), 0u);
    EXPECT_EQ(dt_count(rig, {"unit1 RX 0801/0004 close"}), 1);
}

TEST_F(Download, StatusErrorOnABlockEmptiesTheQueue) {
    start("fault = status request=dlblock block=7 value=5\n", kCalmRate);
    seqno = 0;
    ASSERT_EQ(ConnectServer(unit), 0);
    EXPECT_EQ(DoDownloadFirmware(unit), -5);
    EXPECT_EQ(datalistHead, nullptr);
    EXPECT_EQ(listenECB[0].InUse, 0);
    DisconnectServer(unit);
    auto rx = blocks_received(rig);
    EXPECT_EQ(sends_of(rx, 7), 1);
    EXPECT_EQ(sends_of(rx, 8), 0);
}

TEST_F(Download, NoConnectionMeansNothingIsSent) {
    start("fault = silent request=connect\n");
    EXPECT_EQ(DownloadFirmware(unit), -1);
    expect_quiet();
    EXPECT_EQ(dt_count(rig, {"unit1 RX 0802/0007"}), 0);
    EXPECT_EQ(dt_count(rig, {"unit1 RX 0801/0004"}), 0);
    connID = 0;
    EXPECT_EQ(DoDownloadFirmware(unit), -1);
}

// Once read, the image is what goes out: the file cut short, or written over in place,
// after it was chosen changes nothing of what the unit receives.
TEST_F(Download, TheUnitGetsTheImageReadNotTheFileAsItIsNow) {
    start("", kCalmRate);
    std::filesystem::resize_file(image_path, 100 * 1024 + 300);
    ASSERT_TRUE(test_write_file(image_path, std::string(FW_IMAGE_SIZE, 'x')));
    EXPECT_EQ(DownloadFirmware(unit), 0);
    expect_quiet();
    ASSERT_TRUE(sim_wait_log(&rig.sim, {"unit1 EVENT download saved"}));
    EXPECT_TRUE(test_read_file(rig.sim.download_dir + "/unit1-1.bin") == std::string(image.begin(), image.end()));
}

// With no whole image in memory nothing is sent past the request.
TEST_F(Download, NoImageNoBlocks) {
    start("", kCalmRate);
    fw_close_image();
    EXPECT_EQ(DownloadFirmware(unit), -4);
    expect_quiet();
    EXPECT_TRUE(blocks_received(rig).empty());
}

// ---- download_file: the address step before, the countdown after, the prompt ---------

TEST_F(Download, PhaseOneWritesTheNewAddressAndLoadsTheUnitThere) {
    start();
    phase = 1;
    dt_set_mac(New_macid, "00FF12345678");
    std::memcpy(Current_macid, unit, 6);
    hl_on_idle(watch_row20, nullptr);
    EXPECT_EQ(download_file(), 0);
    hl_on_idle(nullptr, nullptr);
    EXPECT_EQ(std::memcmp(Current_macid, New_macid, 6), 0);
    EXPECT_EQ(dt_count(rig, {"tester RX 0802/0064 setmac", "flag=1 mac=00FF12345678"}), 1);
    // The unit answers only at its new address, so a finished download went there.
    EXPECT_EQ(dt_count(rig, {"unit1 EVENT download complete blocks=512"}), 1);
    bool completed = false;
    for (const auto &r : g_row20) completed = completed || r.find("Download Completed, Please wait...") == 20;
    EXPECT_TRUE(completed);
    EXPECT_EQ(dt_text(20, 0, 80), std::string(80, ' '));
    EXPECT_EQ(dt_text(24, 0, 80), std::string(80, ' '));
}

TEST_F(Download, PhaseTwoKeepsTheAddressTheUnitHad) {
    start();
    phase = 2;
    dt_set_mac(New_macid, "02A0B1C2D3E5");
    std::memcpy(Current_macid, unit, 6);
    EXPECT_EQ(download_file(), 0);
    EXPECT_EQ(std::memcmp(Current_macid, unit, 6), 0);
    EXPECT_EQ(dt_count(rig, {"tester RX 0802/0064 setmac", "flag=0"}), 1);
    EXPECT_EQ(dt_count(rig, {"unit1 EVENT download complete blocks=512"}), 1);
}

// A failure of any stage ends with the failure message and the prompt, never with a
// unit reported as loaded.
TEST_F(Download, EveryFailureEndsWithDownloadFailed) {
    start();
    phase = 2;
    std::memcpy(Current_macid, unit, 6);
    std::memcpy(New_macid, unit, 6);
    const char *faults[] = {
        "silent request=connect",                  // -1
        "noreply request=dlrequest",               // -2
        "status request=dlrequest value=2",        // -3
        "noreply request=dlblock block=0",         // -4
        "silent request=dlblock block=3",          // -4
        "wrong-block block=1",                     // -4
        "status request=dlblock block=2 value=9",  // -5
    };
    for (const char *f : faults) {
        SCOPED_TRACE(f);
        dt_command(&rig, "clear unit1");
        dt_command(&rig, std::string("fault unit1 ") + f);
        hl_reset();
        g_row20.clear();
        hl_on_idle(watch_row20, nullptr);
        hl_script_text("x");  // ignored at the prompt
        hl_script_key(KEY_SPACE);
        EXPECT_EQ(download_file(), 1);
        hl_on_idle(nullptr, nullptr);
        EXPECT_EQ(hl_script_left(), 0);
        for (const auto &r : g_row20) EXPECT_EQ(r.find("Download Completed"), std::string::npos);
        EXPECT_EQ(dt_text(20, 20, 19), "Download failed !!!");
        EXPECT_EQ(dt_attr(20, 20), 0x87);
        EXPECT_EQ(dt_text(24, 0, 39), "SPACE:Next Print Server        ESC:Exit");
        EXPECT_EQ(dt_attr(24, 0), 15);
        EXPECT_EQ(dt_attr(24, 5), 7);
        EXPECT_EQ(dt_attr(24, 31), 15);
        expect_quiet();
    }
    // ESC at the prompt ends the run.
    hl_reset();
    hl_script_key(KEY_ESC);
    EXPECT_EQ(download_file(), -1);
}

TEST_F(Download, BarcodeModeTakesTheNextLabelAfterAFailure) {
    start("fault = status request=dlrequest\n");
    phase = 2;
    Barcode = 1;
    std::memcpy(Current_macid, unit, 6);
    std::memcpy(New_macid, unit, 6);
    hl_script_text("02a0b1c2d3\r02a0b1c2d3f0\r");  // a short label first
    EXPECT_EQ(download_file(), 1);
    EXPECT_EQ(dt_text(24, 0, 39), "BARCODE:Next Print Server      ESC:Exit");
    BYTE want[6];
    dt_set_mac(want, "02A0B1C2D3F0");
    EXPECT_EQ(std::memcmp(New_macid, want, 6), 0);
}

}  // namespace

// An acknowledgement from another node, ahead of the unit's refusal of the block, does
// not take the transfer on.
TEST_F(Download, AnAcknowledgementOfAnotherNodeDoesNotCount) {
    start("fault = status request=dlblock block=7 value=5\nfault = impostor request=dlblock block=7\n", kCalmRate);
    EXPECT_NE(DownloadFirmware(unit), 0);
    expect_quiet();
    EXPECT_GE(dt_count(rig, {"unit1 TX 0802/0008", "block=7", "(fault impostor)"}), 1);
    EXPECT_EQ(sends_of(blocks_received(rig), 8), 0) << "no block after the refused one";
}

// The demo's units answer as a unit on a segment might, not at once: the transfer lasts long
// enough at the demo's clock (3x) that the percentage can be read as it climbs.
TEST(DemoScenario, DownloadLastsLongEnoughToWatchItsPercentage) {
    DtRig rig;
    dt_start(&rig, test_read_file(std::string(QC_SOURCE_DIR) + "/sim/scenarios/demo.ini"), kRate);
    ASSERT_TRUE(rig.up);
    std::string dir = test_tmpdir("demo"), path = dir + "/fw.bin";
    ASSERT_TRUE(sim_write_fwimage(path));
    ASSERT_TRUE(fw_open_image(path.c_str()));
    BYTE unit[6];
    dt_set_mac(unit, "00FF00000000");
    int32_t t0 = clk_time();
    EXPECT_EQ(DownloadFirmware(unit), 0);
    int32_t simulated = clk_time() - t0;
    // At 3x, 9 simulated seconds are 3 s on the trainee's screen.
    EXPECT_GE(simulated, 9) << "the download took " << simulated << " simulated seconds";
    fw_close_image();
    dt_stop(&rig);
    test_rmtree(dir);
}
