// Reads the QCSTATION_* environment variables; qcsim shares the parsers.
#include "netpipe/config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

PlatConfig g_cfg;

static int cfg_hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool cfg_parse_hex(const char *s, uint8_t *out, int nbytes) {
    if (!s || strlen(s) != (size_t)(2 * nbytes)) return false;
    for (int i = 0; i < nbytes; i++) {
        int hi = cfg_hexval(s[2 * i]), lo = cfg_hexval(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = (uint8_t)(hi * 16 + lo);
    }
    return true;
}

struct CfgFrameName {
    const char *name;
    FrameType type;
};
static constexpr CfgFrameName cfg_frames[] = {
    {"ETHERNET_II", FrameType::EthernetII},
    {"ETHERNET_802.3", FrameType::Ieee8023},
    {"ETHERNET_802.2", FrameType::Ieee8022},
    {"ETHERNET_SNAP", FrameType::Snap},
};

bool cfg_parse_frame(const char *s, FrameType *out) {
    for (const auto &f : cfg_frames)
        if (strcasecmp(s, f.name) == 0) {
            *out = f.type;
            return true;
        }
    return false;
}

const char *cfg_frame_name(FrameType t) {
    for (const auto &f : cfg_frames)
        if (f.type == t) return f.name;
    return "?";
}

bool cfg_parse_rate(const char *s, double *out) {
    char *end = nullptr;
    double v = strtod(s, &end);
    if (end == s || *end != '\0' || !(v >= CFG_RATE_MIN && v <= CFG_RATE_MAX)) return false;
    *out = v;
    return true;
}

bool cfg_load(PlatConfig *cfg, char *err, size_t errlen) {
    memset(cfg, 0, sizeof *cfg);
    cfg->frame = FrameType::EthernetII;
    cfg->clock_rate = 1;
    memcpy(cfg->node, CFG_DEFAULT_NODE, 6);

    const char *v = getenv("QCSTATION_NET");
    if (!v || !*v) v = CFG_DEFAULT_NET;
    if (strlen(v) >= sizeof cfg->net) {
        snprintf(err, errlen, "QCSTATION_NET: value too long");
        return false;
    }
    strcpy(cfg->net, v);

    if ((v = getenv("QCSTATION_FRAME")) && !cfg_parse_frame(v, &cfg->frame)) {
        snprintf(err, errlen,
                 "QCSTATION_FRAME: \"%s\" is not ETHERNET_II, ETHERNET_802.3, ETHERNET_802.2 or ETHERNET_SNAP", v);
        return false;
    }
    if ((v = getenv("QCSTATION_NETWORK")) && !cfg_parse_hex(v, cfg->network, 4)) {
        snprintf(err, errlen, "QCSTATION_NETWORK: \"%s\" is not 8 hexadecimal digits", v);
        return false;
    }
    if ((v = getenv("QCSTATION_NODE"))) {
        if (!cfg_parse_hex(v, cfg->node, 6) || (cfg->node[0] & 1)) {
            snprintf(err, errlen, "QCSTATION_NODE: \"%s\" is not 12 hexadecimal digits of a unicast address", v);
            return false;
        }
        cfg->node_given = true;
    }
    if ((v = getenv("QCSTATION_CLOCK_RATE")) && !cfg_parse_rate(v, &cfg->clock_rate)) {
        snprintf(err, errlen, "QCSTATION_CLOCK_RATE: \"%s\" is not a number from %g to %g", v, CFG_RATE_MIN,
                 CFG_RATE_MAX);
        return false;
    }
    if ((v = getenv("QCSTATION_SCREEN_DUMP"))) {
        if (strlen(v) >= sizeof cfg->screen_dump) {
            snprintf(err, errlen, "QCSTATION_SCREEN_DUMP: path too long");
            return false;
        }
        strcpy(cfg->screen_dump, v);
    }
    return true;
}
