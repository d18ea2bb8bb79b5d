// The commands that change a unit: writing its MAC address through the tester, selecting
// its network medium, and the factory reset. Each runs in a connection of its own and
// ends with a pause.
#include <climits>

#include "console/console.h"
#include "protocol/protocol.h"
#include "settings/settings.h"

namespace {

struct SetMacCtx {
    int16_t flag;
    const BYTE *mac;
};

void send_setmac(const BYTE *immednode, const void *ctx) {
    const SetMacCtx *c = static_cast<const SetMacCtx *>(ctx);
    IPX_SetTargetMacid(NPC_SOCKET, immednode, seqno, connID, c->flag, c->mac);
}

void send_lanmedia(const BYTE *immednode, const void *ctx) {
    IPX_SelectLanMedia(NPC_SOCKET, immednode, seqno, connID, *static_cast<const int16_t *>(ctx));
}

void send_factory(const BYTE *immednode, const void *) { IPX_FactoryReset(NPC_SOCKET, immednode, seqno, connID); }

struct CmdCall {
    WORD subfunction;
    ProtoSendFn send;
    const void *ctx;
};

int16_t cmd_body(const BYTE *immednode, const void *ctx) {
    const CmdCall *c = static_cast<const CmdCall *>(ctx);
    return proto_command(immednode, c->subfunction, c->send, c->ctx);
}

// Open, one command, close. *result is the command's result; false when the connection
// could not be opened (then nothing else happened and no pause may follow).
bool cmd_in_connection(const BYTE *immednode, WORD subfunction, ProtoSendFn send, const void *ctx, int16_t *result) {
    const CmdCall call{subfunction, send, ctx};
    bool opened = false;
    *result = proto_in_connection(immednode, cmd_body, &call, &opened);
    return opened;
}

}  // namespace

int16_t proto_pause_seconds(int16_t addend) {
    long total = (long)FDelay + (long)SWDelay + addend;
    if (total > SHRT_MAX) return SHRT_MAX;
    return total < SHRT_MIN ? (int16_t)SHRT_MIN : (int16_t)total;
}

// 0 done; -1 connection not opened; -2 no reply; -3 refused. Flag 1 has the tester write
// `newmacid` into the unit; any flag but 1 sends TargetMacFlag 0; only 1 and 0 pause.
int16_t Modify_macid(const BYTE *immednode, const BYTE *newmacid, int16_t flag) {
    const SetMacCtx ctx{(int16_t)(flag == 1 ? 1 : 0), newmacid};
    int16_t result;
    if (!cmd_in_connection(immednode, SUB_SETMAC, send_setmac, &ctx, &result)) return result;
    if (flag == 1) Delay_Change(proto_pause_seconds(12));
    else if (flag == 0) Delay_Change(proto_pause_seconds(10));
    return result;
}

// Same codes as Modify_macid; a short settling pause follows the close.
int16_t Modify_LAN(const BYTE *immednode, int16_t lantype) {
    int16_t result;
    if (!cmd_in_connection(immednode, SUB_LANMEDIA, send_lanmedia, &lantype, &result)) return result;
    BiosTickSleep(3, 0, 0);
    return result;
}

// Same codes as Modify_macid; the message and the countdown follow even when the reset
// was not confirmed.
int16_t FactoryReset(const BYTE *immednode) {
    int16_t result;
    if (!cmd_in_connection(immednode, SUB_FACTORY, send_factory, nullptr, &result)) return result;
    put_string(20, 20, "Factory Reset...", ATTR_NORMAL);
    Delay_Change(factory_wait);
    return result;
}
