// The platform settings from the environment (the driver's configuration of old).
#pragma once
#include <cstddef>
#include <cstdint>

enum class FrameType : uint8_t { EthernetII, Ieee8023, Ieee8022, Snap };

struct PlatConfig {
    char net[256];       // QCSTATION_NET: libvdeplug locator (contains "://") or interface
    FrameType frame;     // QCSTATION_FRAME
    uint8_t network[4];  // QCSTATION_NETWORK
    uint8_t node[6];     // QCSTATION_NODE (VDE pipes only)
    bool node_given;
    double clock_rate;       // QCSTATION_CLOCK_RATE, CFG_RATE_MIN to CFG_RATE_MAX
    char screen_dump[1024];  // QCSTATION_SCREEN_DUMP, empty for none
};

constexpr const char *CFG_DEFAULT_NET = "vde:///tmp/qcnet";
// The clock rates the clock can keep: at the slowest a station second lasts 100 real
// seconds, at the fastest the sped-up clock stays exact for 80 days of real time.
constexpr double CFG_RATE_MIN = 0.01;
constexpr double CFG_RATE_MAX = 1000;
constexpr uint8_t CFG_DEFAULT_NODE[6] = {0x02, 0x51, 0x43, 0x00, 0x00, 0x01};

// Reads the QCSTATION_* variables into cfg. On a malformed value returns false and puts
// a one-line message naming the variable into err.
[[nodiscard]] bool cfg_load(PlatConfig *cfg, char *err, size_t errlen);
// Parsers shared with qcsim; each returns false on a malformed value.
[[nodiscard]] bool cfg_parse_frame(const char *s, FrameType *out);
[[nodiscard]] bool cfg_parse_hex(const char *s, uint8_t *out, int nbytes);  // exactly 2*nbytes hex digits
[[nodiscard]] bool cfg_parse_rate(const char *s, double *out);
const char *cfg_frame_name(FrameType f);

extern PlatConfig g_cfg;  // filled by plat_init / plat_init_headless
