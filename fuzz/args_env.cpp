// Fuzz target: the command line (station_read_args) and the environment (cfg_load), and
// the clock run at the rate the environment gives, on both the real and the virtual clock.
//
// Input: byte 0 says which of the six QCSTATION_* variables are set (bit i the i-th of
// CFG_VARS); with bit 6 the clock rate is not a field but a number written out from the
// 8 bytes that follow (a double, so every exponent is near); then zero-separated fields:
// the values of the other variables set, in order, then the arguments after the program
// name (at most 14).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "netpipe/config.h"
#include "platform/platform.h"
#include "station/station.h"

namespace {

constexpr const char *CFG_VARS[] = {"QCSTATION_NET",  "QCSTATION_FRAME",      "QCSTATION_NETWORK",
                                    "QCSTATION_NODE", "QCSTATION_CLOCK_RATE", "QCSTATION_SCREEN_DUMP"};
constexpr int CFG_NVARS = sizeof CFG_VARS / sizeof CFG_VARS[0];
constexpr int MAX_ARGS = 14;

// The next zero-terminated field of the input (the last one ends with the input).
const char *next_field(FzIn *in, char *buf, size_t cap) {
    size_t n = 0;
    while (!in->empty()) {
        uint8_t c = in->byte();
        if (c == 0) break;
        if (n + 1 < cap) buf[n++] = (char)c;
    }
    buf[n] = 0;
    return buf;
}

struct Settings {
    int16_t decimals[6], phase, download, check_model, check_macid_num, check_range;
    BYTE check_macid[6], low[3], high[3];
};

Settings settings_now() {
    Settings s{{Barcode, FDelay, SWDelay, ChangeUTPDelay, factory_wait, check_srvname},
               phase,
               DownLoad,
               CheckModel,
               check_macid_num,
               check_range,
               {},
               {},
               {}};
    std::memcpy(s.check_macid, check_macid, 6);
    std::memcpy(s.low, low_macid, 3);
    std::memcpy(s.high, high_macid, 3);
    return s;
}

void check_args(int argc, char **argv) {
    int16_t r = station_read_args(argc, argv);
    Settings first = settings_now();
    if (r != 0 && r != -1) fz_fail("station_read_args: a result other than 0 and -1");
    if (r == -1 && phase != 2) fz_fail("station_read_args: a hexadecimal error outside phase 2");
    if (argc < 4 && (phase != 1 || Barcode || FDelay || SWDelay || ChangeUTPDelay || factory_wait || check_srvname))
        fz_fail("station_read_args: fewer than three arguments leave settings other than phase 1 and zeros");
    if ((DownLoad != 0 && DownLoad != 1) || (CheckModel != 0 && CheckModel != 1))
        fz_fail("station_read_args: an option flag other than 0 and 1");
    bool want_d = argc > 11 && argc >= 4 && std::strchr(argv[11], 'D');
    bool want_c = argc > 11 && argc >= 4 && std::strchr(argv[11], 'C');
    if (DownLoad != (want_d ? 1 : 0) || CheckModel != (want_c ? 1 : 0))
        fz_fail("station_read_args: the option letters and the flags disagree");
    if (r == 0 && phase == 2) {
        if (check_macid_num < 0 || check_macid_num > 6) fz_fail("station_read_args: a header of more than six bytes");
        if (check_range != (std::memcmp(low_macid, high_macid, 3) != 0 ? 1 : 0))
            fz_fail("station_read_args: the range flag and the range disagree");
    }
    // The arguments were upper-cased in place; reading them again gives the same run.
    settings_reset();
    if (station_read_args(argc, argv) != r) fz_fail("station_read_args: a second reading gives another result");
    Settings second = settings_now();
    if (std::memcmp(&first, &second, sizeof first) != 0)
        fz_fail("station_read_args: a second reading gives other settings");
}

void clock_idle(void *) {
    plat_clock_jump(true);
    plat_idle(PlatWake::Tick);
    plat_idle(PlatWake::Second);
    (void)clk_time();
    (void)clk_ticks();
}

void check_env() {
    PlatConfig cfg;
    char err[512];
    std::memset(err, 0x55, sizeof err);
    if (!cfg_load(&cfg, err, sizeof err)) {
        if (std::memchr(err, 0, sizeof err) == nullptr || err[0] == 0)
            fz_fail("cfg_load: a refusal without its message");
        return;
    }
    if (!(cfg.clock_rate > 0) || !std::isfinite(cfg.clock_rate)) fz_fail("cfg_load: a clock rate that is not positive");
    if (cfg.net[0] == 0 || std::memchr(cfg.net, 0, sizeof cfg.net) == nullptr) fz_fail("cfg_load: no frame pipe");
    if (cfg.node[0] & 1) fz_fail("cfg_load: a group address as the station's node");
    if ((int)cfg.frame > (int)FrameType::Snap) fz_fail("cfg_load: a frame type out of range");
    // The clock at that rate, as start-up would run it; no screen dump from here.
    unsetenv("QCSTATION_SCREEN_DUMP");
    plat_init_headless(cfg.clock_rate);
    (void)clk_time();
    (void)clk_ticks();
    (void)fz_run(clock_idle, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FzIn in = fz_in(data, size);
    uint8_t set = in.byte();
    for (const char *name : CFG_VARS) unsetenv(name);
    fz_station_start();
    static char field[2048];
    for (int i = 0; i < CFG_NVARS; ++i) {
        if (!(set & (1 << i))) continue;
        if (i == 4 && (set & 0x40)) {
            uint8_t bytes[8] = {};
            in.take(bytes, sizeof bytes);
            double rate;
            std::memcpy(&rate, bytes, sizeof rate);
            std::snprintf(field, sizeof field, "%.17g", rate);
        } else {
            next_field(&in, field, sizeof field);
        }
        if (i == 5) {
            // A screen dump only ever goes into the run's own folder.
            char path[sizeof field + 64];
            std::snprintf(path, sizeof path, "%s/dump-%s", fz_dir(), field);
            for (char *p = path + std::strlen(fz_dir()) + 1; *p; ++p)
                if (*p == '/') *p = '_';
            setenv(CFG_VARS[i], path, 1);
        } else {
            setenv(CFG_VARS[i], field, 1);
        }
    }
    static char args[MAX_ARGS + 1][256];
    char *argv[MAX_ARGS + 2];
    int argc = 0;
    std::snprintf(args[0], sizeof args[0], "qcstation");
    argv[argc++] = args[0];
    while (!in.empty() && argc <= MAX_ARGS) {
        next_field(&in, args[argc], sizeof args[argc]);
        argv[argc] = args[argc];
        ++argc;
    }
    argv[argc] = nullptr;

    settings_reset();
    check_args(argc, argv);
    check_env();
    return 0;
}
