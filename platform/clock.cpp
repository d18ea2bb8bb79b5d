// The one clock behind calendar seconds and BIOS ticks: real monotonic time, sped up by
// QCSTATION_CLOCK_RATE, anchored at the wall clock of the start, or, for the fuzz targets,
// a virtual clock that stands still between waits and jumps to each wait's deadline. Also
// the seeded pseudo-random generator, which DOS's run-time kept beside the clock.
#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include "platform/plat_internal.h"

namespace plat {

namespace {
constexpr int64_t NS = 1000000000;
constexpr int64_t DAY_NS = 86400 * NS;
// 1193180/65536 ticks a second make exactly 0x1800B0 ticks a day.
constexpr int64_t TICK_NUM = 1193180;
constexpr int64_t TICK_DEN = 65536 * NS;

struct ClkState {
    double rate = 1;
    int64_t mono0;   // monotonic ns at the anchor
    int64_t virt0;   // virtual wall-clock ns (UTC epoch) at the anchor
    int64_t gmtoff;  // local time minus UTC, ns
    bool ready;
    bool jump;          // virtual: time passes only through clk_jump_by
    int64_t jump_mono;  // the virtual monotonic ns that stands in for mono_ns()
};
ClkState clk;

void clk_ensure() {
    if (!clk.ready) clk_setup(1);
}

int64_t clk_mono() { return clk.jump ? clk.jump_mono : mono_ns(); }

// The instant a virtual clock starts at, Monday 2000-01-03 08:00:00 UTC: the same for
// every run, so that a run's addresses, patterns and waits do not depend on the day.
constexpr int64_t CLK_JUMP_EPOCH_S = 946886400;

int64_t clk_virt_at(int64_t mono) { return clk.virt0 + (int64_t)((double)(mono - clk.mono0) * clk.rate); }

int64_t clk_day_ns(int64_t virt) {
    int64_t d = (virt + clk.gmtoff) % DAY_NS;
    return d < 0 ? d + DAY_NS : d;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

void clk_setup(double rate) {
    clk.rate = rate > 0 ? rate : 1;
    timespec rt;
    clock_gettime(CLOCK_REALTIME, &rt);
    clk.mono0 = mono_ns();
    clk.virt0 = (int64_t)rt.tv_sec * NS + rt.tv_nsec;
    time_t now = rt.tv_sec;
    tm local;
    localtime_r(&now, &local);
    clk.gmtoff = (int64_t)local.tm_gmtoff * NS;
    clk.ready = true;
    clk.jump = false;
    clk.jump_mono = 0;
}

void clk_set_day_seconds(double seconds) {
    clk_ensure();
    int64_t now = clk_virt_at(clk_mono());
    clk.virt0 += (int64_t)std::llround(seconds * (double)NS) - clk_day_ns(now);
}

int64_t clk_ns_until_change(PlatWake which) {
    clk_ensure();
    int64_t mono = clk_mono();
    int64_t virt = clk_virt_at(mono);
    int64_t next;  // virtual ns of the next change
    if (which == PlatWake::Second) {
        next = (floor_div(virt, NS) + 1) * NS;
    } else {
        int64_t day = clk_day_ns(virt);
        __int128 t = (__int128)day * TICK_NUM / TICK_DEN + 1;
        int64_t day_next = (int64_t)((t * TICK_DEN + TICK_NUM - 1) / TICK_NUM);
        if (day_next > DAY_NS) day_next = DAY_NS;
        next = virt - day + day_next;
    }
    // The monotonic instant at which clk_virt_at reaches `next`, rounded up.
    double real = std::ceil((double)(next - clk.virt0) / clk.rate) + (double)clk.mono0;
    int64_t wait = (int64_t)real - mono + 1;
    return wait < 1 ? 1 : wait;
}

bool clk_jumping() { return clk.jump; }

void clk_jump_by(int64_t ns) {
    if (clk.jump && ns > 0) clk.jump_mono += ns;
}

}  // namespace plat

using namespace plat;

void plat_clock_jump(bool on) {
    clk_ensure();
    if (on == clk.jump) return;
    if (on) {
        clk.mono0 = clk.jump_mono = 0;
        clk.virt0 = CLK_JUMP_EPOCH_S * NS;
        // Local time is UTC on the virtual clock: the ticks fall the same way whatever
        // zone the process runs in (a test that set TZ before moved them).
        clk.gmtoff = 0;
    } else {
        // Real time again, going on from where the virtual clock stands.
        clk.virt0 = clk_virt_at(clk.jump_mono);
        clk.mono0 = mono_ns();
    }
    clk.jump = on;
}

int32_t clk_time() {
    clk_ensure();
    return (int32_t)floor_div(clk_virt_at(clk_mono()), NS);
}

uint32_t clk_ticks() {
    clk_ensure();
    int64_t day = clk_day_ns(clk_virt_at(clk_mono()));
    return (uint32_t)((__int128)day * TICK_NUM / TICK_DEN);
}

// ---- pseudo-random numbers --------------------------------------------------------------
// The classic C library LCG: small, and the same sequence for the same seed everywhere.
static uint32_t rand_state = 1;
static bool rand_source_broken;  // tests: the system's random source fails

void plat_srand(unsigned seed) { rand_state = seed; }

void plat::clk_reset() {
    clk = ClkState{};
    rand_state = 1;
    rand_source_broken = false;
}

void plat_test_random_source(bool works) { rand_source_broken = !works; }

unsigned plat_random_seed() {
    // The virtual clock's runs are replayed, so their seed is its time, as everywhere else.
    unsigned seed = 0;
    if (!rand_source_broken && !plat::clk_jumping()) {
        ssize_t n;
        do n = getrandom(&seed, sizeof seed, GRND_NONBLOCK);
        while (n < 0 && errno == EINTR);
        if (n == (ssize_t)sizeof seed) return seed;
    }
    return (unsigned)(clk_time() & 0xFFFF);
}

int plat_rand() {
    rand_state = rand_state * 1103515245u + 12345u;
    return (int)((rand_state >> 16) & 0x7FFF);
}
