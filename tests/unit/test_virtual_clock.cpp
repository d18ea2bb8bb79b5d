// The platform's aids for the fuzz targets: the virtual clock that jumps to each wait's
// deadline but stands still while a frame waits, and the exit trap that gives control
// back instead of ending the process.
#include <gtest/gtest.h>

#include <chrono>
#include <csetjmp>

#include "console/console.h"
#include "ipxdrv/ipxdrv.h"
#include "platform/platform.h"
#include "station/station.h"
#include "tests/support/fake_pipe.h"

namespace {

constexpr int32_t kJumpEpoch = 946886400;  // Monday 2000-01-03 08:00:00 UTC

double real_seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(VirtualClock, WaitsOfMinutesTakeNoRealTimeAndStartAtTheSameInstant) {
    plat_init_headless(1);
    plat_clock_jump(true);
    EXPECT_EQ(clk_time(), kJumpEpoch);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SecondSleep(600, 0, 0), 0);
    EXPECT_EQ(clk_time(), kJumpEpoch + 600);
    uint32_t ticks = clk_ticks();
    EXPECT_EQ(BiosTickSleep(18, 0, 0), 0);
    EXPECT_EQ(clk_ticks() - ticks, 19u);  // the wait ends on the first tick past 18
    EXPECT_LT(real_seconds_since(t0), 1.0);

    // Off again, real time goes on from the virtual instant.
    plat_clock_jump(false);
    EXPECT_GE(clk_time(), kJumpEpoch + 601);
    EXPECT_LE(clk_time(), kJumpEpoch + 602);
}

TEST(VirtualClock, StandsStillWhileAFrameWaitsInThePipe) {
    plat_init_headless(1);
    FakePipe fake;
    NetPipe pipe;
    fake_pipe_init(&fake, &pipe);
    drv_use_pipe(&pipe);
    plat_clock_jump(true);
    const uint8_t station[6] = {0x02, 0x51, 0x43, 0x00, 0x00, 0x01}, unit[6] = {0x00, 0xFF, 1, 2, 3, 4};
    fake_pipe_push(&fake, fake_device_frame(FrameType::EthernetII, station, unit, Bytes(20, 0)));
    uint32_t before = clk_ticks();
    plat_idle(PlatWake::Tick);  // finds the frame: no time passes
    EXPECT_EQ(clk_ticks(), before);
    EXPECT_EQ(drv_stats.frames_read, 1u);
    plat_idle(PlatWake::Tick);  // nothing waits: the next tick has come
    EXPECT_EQ(clk_ticks(), before + 1);
    drv_shutdown();
    fake_pipe_release(&fake);
}

namespace {
jmp_buf trap_back;
int trapped_status = -1;
[[noreturn]] void trap(int status) {
    trapped_status = status;
    longjmp(trap_back, 1);
}
}  // namespace

TEST(ExitTrap, EveryEndOfTheProgramComesBackWithItsStatus) {
    plat_init_headless(1);
    plat_set_exit_trap(trap);
    if (setjmp(trap_back) == 0) {
        exit_program();  // the orderly end: screen cleared, socket closed, status 0
        FAIL() << "exit_program returned";
    }
    EXPECT_EQ(trapped_status, 0);
    if (setjmp(trap_back) == 0) plat_exit(1, "bye\n");
    EXPECT_EQ(trapped_status, 1);
    plat_set_exit_trap(nullptr);
}
