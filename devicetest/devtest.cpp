// The test of one unit from identification to the operator's decision: header values,
// model and server-name checks, port and network rows, label check, final reset, banner.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "macaddr/macaddr.h"
#include "protocol/protocol.h"
#include "recording/recording.h"
#include "settings/settings.h"

namespace {

// Counts of one row of the status table.
struct DevtestRow {
    uint32_t snd, rcv, error;
    int16_t flag;
};

// A version field: byte 3 major, byte 2 minor, byte 1 a letter (zero ends the text).
void devtest_version_text(const BYTE v[4], char out[16]) {
    std::snprintf(out, 16, "%d.%02d", v[3], v[2]);
    size_t n = std::strlen(out);
    out[n] = (char)v[1];
    out[n + 1] = 0;
}

// Shows one identification reply on rows 2 to 4. Returns 1 when the reply counts as a
// good identification (status bit 0 clear); adds model failures to *err.
int16_t devtest_show_reply(const DeviceInfoReply &reply, const BYTE *macid, int16_t factoryreset, int16_t *err,
                           int16_t *srverr, int16_t *chkver) {
    const DeviceInformation &info = reply.Info.DeviceInfo;
    // Unit strings need not carry their zero; terminated copies keep them in their fields.
    char model[sizeof info.ServerModel + 1];
    std::memcpy(model, info.ServerModel, sizeof info.ServerModel);
    model[sizeof info.ServerModel] = 0;
    put_string(2, 21, model, ATTR_REVERSE);
    if (CheckModel == 1) {
        char used[sizeof UsedModelName + 1];
        std::memcpy(used, UsedModelName, sizeof UsedModelName);
        used[sizeof UsedModelName] = 0;
        if (std::strcmp(model, used) != 0) {
            put_string(2, 21, model, ATTR_REVERSE_BLINK);
            ++*err;
        }
    }
    show_macid(3, 21, macid, ATTR_REVERSE);

    char hw[5];
    for (int k = 0; k < 4; ++k) hw[k] = (char)info.HWVersion[3 - k];
    hw[4] = 0;
    put_string(2, 67, hw, ATTR_REVERSE);
    char rom[16], ver[16];
    devtest_version_text(info.ROMVersion, rom);
    put_string(3, 67, rom, ATTR_REVERSE);
    devtest_version_text(info.FWVersion, ver);
    put_string(4, 67, ver, ATTR_REVERSE);
    recd_identified(info, hw, rom, ver);
    *chkver = (int16_t)(info.FWVersion[3] * 100 + info.FWVersion[2]);

    if (check_srvname == 1 && phase == 2 && factoryreset != 1) {
        char name[21], sent[21];
        devtest_server_name(&info, name);
        std::memcpy(sent, name, sizeof sent);
        bool wrong = devtest_check_name(macid, name) != 0;
        put_string(4, 21, sent, wrong ? ATTR_BLINK : ATTR_REVERSE);
        if (wrong) *srverr = -1;
        recd_check(&rec_pass().name_check, wrong);
    }
    return (info.ServerStatus[0] & 1) == 0 ? 1 : 0;
}

struct DevtestIdentify {
    const BYTE *macid;
    int16_t factoryreset;
    int16_t *err, *srverr, *chkver;
};

int16_t devtest_show_node(const _InDataList *n, void *ctx) {
    const DevtestIdentify *c = static_cast<const DevtestIdentify *>(ctx);
    const DeviceInfoReply reply = IPX_ReadMessage<DeviceInfoReply>(n);
    return devtest_show_reply(reply, c->macid, c->factoryreset, c->err, c->srverr, c->chkver);
}

// One ping to the unit; every reply of it that comes within the wait is shown. The
// number of good identifications.
int16_t devtest_identify(const BYTE *macid, int16_t factoryreset, int16_t *err, int16_t *srverr, int16_t *chkver) {
    proto_ping_wait(interNetwork, macid);
    DevtestIdentify ctx{macid, factoryreset, err, srverr, chkver};
    const ProtoFilter identification{FUNC_NOCONN, SUB_PING, macid, DEVINFO_THROUGH_STATUS, proto_fresh_reply, nullptr};
    return proto_each(identification, devtest_show_node, &ctx);
}

constexpr int16_t kFirstRow = 8;  // the table's first row on the screen

void devtest_row_start(int16_t row, DevtestRow *r) {
    *r = DevtestRow{};
    show_number(row, 0, 0, 0);
    Set_state(row, 68, STATE_TESTING);
    recd_row((int16_t)(row - kFirstRow), row, 0, 0, 0, STATE_TESTING);
}

void devtest_row_fail(DevtestRow *r, int16_t *err) {
    ++r->error;
    ++r->flag;
    ++*err;
}

void devtest_row_end(int16_t row, const DevtestRow &r) {
    int16_t state = r.flag == 0 ? STATE_OK : STATE_FAILURE;
    Set_state(row, 68, state);
    recd_row((int16_t)(row - kFirstRow), row, r.snd, r.rcv, r.error, state);
}

void devtest_port_row(int16_t row, const BYTE *macid, int16_t port, int16_t *err) {
    DevtestRow r;
    devtest_row_start(row, &r);
    int16_t count = printtype(port) == 3 ? 16 : 1;
    for (int16_t i = 0; i < count; ++i) {
        switch (PrintPortTest(macid, Test_netaddr.Node, port)) {
        case 0:
            ++r.snd;
            ++r.rcv;
            break;
        case 1: devtest_row_fail(&r, err); break;
        case 2:
            ++r.snd;
            ++r.rcv;
            devtest_row_fail(&r, err);
            break;
        default:
            ++r.snd;
            devtest_row_fail(&r, err);
            break;
        }
        show_number(row, r.snd, r.rcv, r.error);
    }
    devtest_row_end(row, r);
}

// One network medium: select it, then up to 128 pings. True when the row passed.
bool devtest_net_row(int16_t row, const BYTE *macid, int16_t lantype, bool speed_change, int16_t *err) {
    DevtestRow r;
    devtest_row_start(row, &r);
    if (Modify_LAN(macid, lantype) != 0) {
        devtest_row_fail(&r, err);
        show_number(row, r.snd, r.rcv, r.error);
    } else {
        if (speed_change) {
            put_string(20, 20, "Change UTP Speed, Please wait...", ATTR_NORMAL);
            Delay_Change(ChangeUTPDelay);
        }
        for (int i = 0; i < 128; ++i) {
            ++r.snd;
            bool ok = Ping_device(macid) != 0;
            if (ok) ++r.rcv;
            else devtest_row_fail(&r, err);
            show_number(row, r.snd, r.rcv, r.error);
            if (!ok) break;
        }
    }
    devtest_row_end(row, r);
    return r.flag == 0;
}

}  // namespace

// 0 passed, -1 failed (the operator goes on either way), 1 ESC, 2 TAB.
int16_t device_test(const BYTE *macid, int16_t factoryreset) {
    int16_t row = kFirstRow;
    clear_line(24);
    int16_t err = 0, srverr = 0, chkver = 0;

    recd_tested(macid);
    proto_fresh_begin(macid);
    int16_t identified = devtest_identify(macid, factoryreset, &err, &srverr, &chkver);
    recd_identifications(identified);
    if (identified == 0) ++err;

    // A unit that is not identified, or is the wrong model, is not tested any further.
    if (err == 0) {
        int16_t ports = station_port_count();
        for (int16_t port = 0; port < ports; ++port) devtest_port_row(row++, macid, port, &err);

        bool fast = TEST_Ethernet == 1;
        bool first_ok = devtest_net_row(row++, macid, 1, fast, &err);
        if (first_ok && (fast || TEST_BNC == 1)) devtest_net_row(row++, macid, 2, fast, &err);
    }

    if (Barcode == 1 && phase == 2) recd_check(&rec_pass().label_check, std::memcmp(Current_macid, New_macid, 6) != 0);
    if (Barcode == 1 && phase == 2 && std::memcmp(Current_macid, New_macid, 6) != 0) {
        ++err;
        ++row;
        put_string(row, 10, "MAC Address not match! (                 )", ATTR_BLINK);
        show_macid(row, 34, New_macid, ATTR_REVERSE);
    }

    if (err == 0 && factoryreset == 1) {
        bool check = check_srvname == 1 && phase == 2;
        // Only firmware below 1.34 is reset here, and its name is read after the
        // full countdown; later firmware has its name read at once.
        if (chkver < 134) {
            recd_step_begin(RecStepKind::FactoryReset, macid, 0);
            recd_step_end(FactoryReset(macid));
            if (check && CheckServerName(macid, 25, 10) != 0) srverr = -1;
        } else if (check && CheckServerName(macid, 0, 0) != 0) {
            srverr = -1;
        }
        if (check) recd_check(&rec_pass().name_check, srverr != 0);
    }

    int16_t retvalue;
    if (err == 0 && srverr == 0) {
        Show_result(STATE_OK);
        retvalue = 0;
    } else {
        Show_result(STATE_FAILURE);
        retvalue = -1;
    }
    if (proto_fresh_in_force()) {
        uint16_t stale = proto_fresh_stale();
        recd_event(RecEventKind::FreshPings, macid, (int16_t)(stale > INT16_MAX ? INT16_MAX : stale));
    }
    recd_banner(retvalue == 0 ? STATE_OK : STATE_FAILURE);
    int16_t key = next_test(macid, err, srverr);
    if (key == 9) return 2;
    if (key == 27) return 1;
    return retvalue;
}
