// A long shift: SOAK_UNITS units (50 by default; `make soak` runs 1000) through the real
// station in tmux against qcsim at a high clock rate, in the mix of sim/scenarios/soak.ini.
// RSS and open descriptors of both programs are sampled every tenth of the shift and may
// not grow past the first sample; every claim on the screen is held against the log too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/line_shift.h"
#include "tests/support/testenv.h"
#include "tests/support/tmux_harness.h"

namespace {

constexpr double RATE = 200;
// Growth allowed after the first tenth. By then every kind of pass has run (the mix
// repeats every ten units), so buffers, the allocator's arenas and the terminal's state
// are at their size: over 1000 units the release-built station did not move by a page, and
// the sanitizer build moves by up to 60 KB between samples. 512 KB is less than one
// firmware image, and less than one leaked frame buffer per pass comes to over the long
// shift; a leak per frame (a pass takes over a thousand) passes it within the 50 units.
constexpr long RSS_ALLOWANCE_KB = 512;
// qcsim holds the image of the download that runs while a sample is taken (and only that
// one): a sample may find one buffer of 512 KiB more than the first did.
constexpr long SIM_RSS_ALLOWANCE_KB = RSS_ALLOWANCE_KB + 516;
// Both programs open all their descriptors at start; a file open only for a moment is
// not counted (the sample takes the fewest of several looks). Any lasting one is a leak.
constexpr long FD_ALLOWANCE = 0;

int soak_units() {
    const char *v = std::getenv("SOAK_UNITS");
    int n = v ? std::atoi(v) : 50;
    return n >= 10 ? n : 50;
}

// The mix's header and its [unit] blocks repeated, in order, up to `units` blocks.
std::string soak_scenario(const std::string &mix, int units) {
    std::string head;
    std::vector<std::string> blocks;
    size_t pos = 0;
    while (pos < mix.size()) {
        size_t nl = mix.find('\n', pos);
        std::string line = mix.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
        pos = nl == std::string::npos ? mix.size() : nl + 1;
        if (line.rfind("[unit]", 0) == 0) blocks.emplace_back();
        (blocks.empty() ? head : blocks.back()) += line;
    }
    std::string out = head;
    for (int i = 0; !blocks.empty() && i < units; i++) out += blocks[(size_t)i % blocks.size()];
    return out;
}

}  // namespace

// Memory and descriptors of the station and of qcsim stay flat over the shift, while
// units pass, fail and take their firmware.
TEST(Soak, MemoryAndDescriptorsStayFlat) {
    ASSERT_TRUE(tmux_available()) << "tmux is needed: scripts/install-deps.sh installs it";
    const int units = soak_units();
    const std::string mix = test_read_file(QC_SOURCE_DIR "/sim/scenarios/soak.ini");
    ASSERT_FALSE(mix.empty());
    ShiftSetup setup;
    setup.scenario = soak_scenario(mix, units);
    setup.rate = RATE;
    setup.sample_every = units / 10;
    // Under AddressSanitizer freed memory waits in a quarantine of up to 256 MB before it
    // is used again, which reads as growth; 1 MB keeps the use-after-free checks and lets
    // RSS settle. Programs built without it ignore the variable.
    const char *asan = std::getenv("ASAN_OPTIONS");
    setup.env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                        "quarantine_size_mb=1");
    ShiftResult r;
    std::string err;
    ASSERT_TRUE(shift_run(setup, &r, &err)) << err;

    std::printf("%d units: %d OK, %d FAILURE, %d failed downloads, %d downloads completed\n", r.passes, r.ok,
                r.failures, r.download_failed, r.downloads_completed);
    std::printf("%8s %16s %12s %14s %10s\n", "units", "station RSS kB", "station fds", "qcsim RSS kB", "qcsim fds");
    for (const ShiftSample &s : r.samples)
        std::printf("%8d %16ld %12ld %14ld %10ld\n", s.units, s.station_rss_kb, s.station_fds, s.sim_rss_kb, s.sim_fds);
    std::fflush(stdout);

    EXPECT_EQ(r.passes, units) << "every unit ends its pass once";
    EXPECT_GT(r.ok, 0);
    EXPECT_GT(r.failures, 0);
    EXPECT_GT(r.download_failed, 0);
    EXPECT_GT(r.downloads_completed, 0);
    for (const std::string &p : r.problems) ADD_FAILURE() << p << "qcsim's log: " << r.kept_log;
    ASSERT_EQ(r.samples.size(), 10u);
    const ShiftSample &first = r.samples.front();
    for (const ShiftSample &s : r.samples) {
        SCOPED_TRACE("after " + std::to_string(s.units) + " units");
        EXPECT_LE(s.station_rss_kb - first.station_rss_kb, RSS_ALLOWANCE_KB) << "station RSS";
        EXPECT_LE(s.sim_rss_kb - first.sim_rss_kb, SIM_RSS_ALLOWANCE_KB) << "qcsim RSS";
        EXPECT_LE(s.station_fds - first.station_fds, FD_ALLOWANCE) << "station descriptors";
        EXPECT_LE(s.sim_fds - first.sim_fds, FD_ALLOWANCE) << "qcsim descriptors";
    }
}
