// Fresh ping replies: within one pass, whether the unit echoes the SequenceNumber of the
// station's pings, and once it has shown that it does, which of its ping replies are
// stale copies of replies to earlier pings of the pass.
#include <bitset>
#include <cstddef>
#include <cstring>

#include "protocol/protocol.h"

namespace {

// Distinct numbers echoed in a row before the rule holds: one or two exact echoes happen
// by chance to a unit that answers with a constant.
constexpr int kEchoesForRule = 3;

struct ProtoFresh {
    bool on;  // a pass of `unit` is running
    BYTE unit[6];
    bool asking;  // a ping has gone to the unit in this pass: `asked` is its number
    BYTE asked[2];
    std::bitset<65536> earlier;  // numbers of the pass's earlier pings to the unit
    int run;                     // distinct numbers echoed in a row
    BYTE last_echoed[2];
    bool in_force, stopped;  // stopped: the unit no longer echoes, the rule judges nothing
    uint16_t stale;
};
ProtoFresh fresh;

WORD fresh_number(const BYTE b[2]) { return (WORD)(b[0] << 8 | b[1]); }

}  // namespace

void proto_fresh_begin(const BYTE *unit) {
    fresh = ProtoFresh{};
    fresh.on = true;
    std::memcpy(fresh.unit, unit, 6);
}

void proto_fresh_asked(const BYTE *immednode) {
    if (!fresh.on || std::memcmp(immednode, fresh.unit, 6) != 0) return;
    if (fresh.asking) fresh.earlier.set(fresh_number(fresh.asked));
    std::memcpy(fresh.asked, sendData.data + offsetof(NpcHeader, SequenceNumber), 2);
    fresh.asking = true;
}

bool proto_fresh_reply(const _InDataList *n, const void *) {
    if (!fresh.on || !fresh.asking || !IPX_NodeFrom(n, fresh.unit) || !IPX_NodeHasCodes(n, FUNC_NOCONN, SUB_PING))
        return true;
    const BYTE *got = IPX_NodeMessage(n) + offsetof(NpcHeader, SequenceNumber);
    const bool echo = std::memcmp(got, fresh.asked, 2) == 0;
    if (fresh.in_force && !fresh.stopped && !echo) {
        if (fresh.earlier.test(fresh_number(got))) {
            if (fresh.stale < UINT16_MAX) ++fresh.stale;
            return false;
        }
        // Neither this ping's number nor an earlier one's: the unit has stopped echoing
        // (a medium change can restart its stack), and it fails nothing by that.
        fresh.stopped = true;
    }
    if (!echo) {
        fresh.run = 0;
    } else if (fresh.run == 0 || std::memcmp(fresh.last_echoed, fresh.asked, 2) != 0) {
        std::memcpy(fresh.last_echoed, fresh.asked, 2);
        if (++fresh.run >= kEchoesForRule) fresh.in_force = true;
    }
    return true;
}

bool proto_fresh_in_force() { return fresh.in_force; }

uint16_t proto_fresh_stale() { return fresh.stale; }

void proto_fresh_reset() { fresh = ProtoFresh{}; }
