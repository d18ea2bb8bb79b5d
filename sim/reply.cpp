// Building the devices' replies: echoed headers, the device info record, fault lookup,
// and the send path with the device's delay, loss and log line.
#include <cstring>
#include <initializer_list>
#include <utility>

#include "ipxapic/wire.h"
#include "sim/sim.h"

SimReq sim_classify(uint16_t f, uint16_t s) {
    if (f == FUNC_NOCONN && s == SUB_DISCOVER) return SimReq::Discover;
    if (f == FUNC_NOCONN && s == SUB_PING) return SimReq::Ping;
    if (f == FUNC_NOCONN && s == SUB_CONNECT) return SimReq::Connect;
    if (f == FUNC_CLOSE && s == SUB_CLOSE) return SimReq::Close;
    if (f != FUNC_CMD) return SimReq::Unknown;
    switch (s) {
        case SUB_SETMAC: return SimReq::SetMac;
        case SUB_LANMEDIA: return SimReq::LanMedia;
        case SUB_FACTORY: return SimReq::Factory;
        case SUB_PTSTART: return SimReq::PtStart;
        case SUB_PTBLOCK: return SimReq::PtBlock;
        case SUB_PRINTRCV: return SimReq::PrintRcv;
        case SUB_PRINTSTATUS: return SimReq::PrintStatus;
        case SUB_DLREQUEST: return SimReq::DlRequest;
        case SUB_DLBLOCK: return SimReq::DlBlock;
        case SUB_GETCONFIG: return SimReq::GetConfig;
        default: return SimReq::Unknown;
    }
}

SimMsg sim_reply_msg(const SimRequest &r, size_t size, uint16_t status) {
    SimMsg m;
    m.n = size < 20 ? 20 : size > SimMsg::MAX ? SimMsg::MAX : size;
    memset(m.b, 0, m.n);
    put_le16(&m[0], 0xFFFF);
    put_le16(&m[2], (WORD)m.size());
    memcpy(&m[4], r.conn, 2);
    put_be16(&m[6], r.seq);
    put_be16(&m[12], r.function);
    put_be16(&m[14], r.subfunction);
    put_le16(&m[18], status);
    return m;
}

void sim_auto_name(const uint8_t mac[6], char out[16]) {
    snprintf(out, 16, "PS-%02X%02X%02X", mac[3], mac[4], mac[5]);
}

void sim_server_name(const SimDevice *d, char out[16]) {
    memset(out, 0, 16);
    for (const auto &f : d->faults)
        if (f.kind == SimFaultKind::WrongName && f.times != 0) {
            if (!f.text.empty()) {
                memcpy(out, f.text.data(), f.text.size() < 15 ? f.text.size() : 15);
            } else {
                const uint8_t other[6] = {0, 0, 0, (uint8_t)~d->name_mac[3], (uint8_t)~d->name_mac[4],
                                          (uint8_t)~d->name_mac[5]};
                sim_auto_name(other, out);
            }
            return;
        }
    if (d->name_auto)
        sim_auto_name(d->name_mac, out);
    else
        memcpy(out, d->name.data(), d->name.size() < 15 ? d->name.size() : 15);
}

static const char *sim_port_word(char t) {
    switch (t) {
        case 'P': return "PARALLEL";
        case 'S': return "SERIAL";
        case 'U': return "USB";
        default: return nullptr;
    }
}

void sim_device_info(SimState *st, const SimDevice *d, uint8_t *info) {
    memset(info, 0, sizeof(ServerInfo));
    ServerInfo si{};
    DeviceInformation &di = si.DeviceInfo;
    // The station shows HWVersion last byte first, so the text is stored reversed.
    for (size_t i = 0; i < d->hw.size() && i < 4; i++) di.HWVersion[3 - i] = (BYTE)d->hw[i];
    memcpy(di.ROMVersion, d->rom, 4);
    memcpy(di.FWVersion, d->fw, 4);
    uint32_t up = (uint32_t)(sim_now(st) / 1000);
    for (int i = 0; i < 4; i++) di.UpTime[i] = (BYTE)(up >> (8 * i));
    std::string model = d->model;
    for (const auto &f : d->faults)
        if (f.kind == SimFaultKind::WrongModel && f.times != 0) {
            model = f.text.empty() ? model + "X" : f.text;
            break;
        }
    memcpy(di.ServerModel, model.data(), model.size() < 31 ? model.size() : 31);
    char name[16];
    sim_server_name(d, name);
    memcpy(di.ServerName, name, 15);
    if (d->role == SimRole::Tester) {
        const SimDevice *u = sim_attached(st);
        if (u) memcpy(di.Location, u->node, 6);
    } else {
        memcpy(di.Location, d->location.data(), d->location.size() < 48 ? d->location.size() : 48);
    }
    di.ServerStatus[0] = (BYTE)(d->status_bit & 1);
    for (const auto &f : d->faults)
        if (f.kind == SimFaultKind::ServerStatus && f.times != 0) di.ServerStatus[0] |= 1;
    di.Protocol[1] = (BYTE)((d->bnc ? 0x80 : 0) | (d->fast ? 0x40 : 0));
    int n = d->numofport < 0 ? (int)d->ports.size() : d->numofport;
    put_le16(&si.NumOfPort, (WORD)(int16_t)n);
    for (size_t i = 0; i < d->ports.size() && i < SIM_PORTS; i++) {
        // Byte 10 of the name carries the type letter.
        char pn[48] = {};
        const char *word = sim_port_word(d->ports[i]);
        if (word)
            snprintf(pn, sizeof pn, "Port %-5zu%s", i + 1, word);
        else
            snprintf(pn, sizeof pn, "Port %-5zu%c", i + 1, d->ports[i]);
        memcpy(si.PortInfo[i].PrinterName, pn, sizeof pn);
    }
    memcpy(info, &si, sizeof si);
}

SimFault *sim_fault(SimDevice *d, SimFaultKind kind, SimReq req, int block, int port) {
    for (auto &f : d->faults) {
        if (f.kind != kind || f.times == 0) continue;
        if (f.request != SimReq::None && f.request != req) continue;
        if (f.block >= 0 && f.block != block) continue;
        if (f.port >= 0 && f.port != port) continue;
        if (f.times > 0) f.times--;
        return &f;
    }
    return nullptr;
}

// " name=VALUE" for each pair, the values as decimals.
static void sim_line_fields(SimLine *l, std::initializer_list<std::pair<const char *, unsigned>> fields) {
    for (const auto &f : fields) {
        sim_line_str(l, f.first);
        sim_line_uint(l, f.second);
    }
}

void sim_describe_msg(const SimRequest &r, SimLine *l) {
    const uint8_t *m = r.msg;
    switch (r.req) {
        case SimReq::SetMac:
            sim_line_fields(l, {{" flag=", le16(m + 20)}});
            sim_line_str(l, " mac=");
            sim_line_hex(l, m + 22, 6);
            return;
        case SimReq::LanMedia: return sim_line_fields(l, {{" medium=", le16(m + 20)}});
        case SimReq::PtStart:
        case SimReq::PrintRcv:
        case SimReq::PrintStatus: return sim_line_fields(l, {{" port=", le16(m + 20)}});
        case SimReq::PtBlock:
            return sim_line_fields(
                l, {{" port=", le16(m + 20)}, {" block=", le16(m + 24)}, {" len=", le16(m + 26)}, {" flag=", le16(m + 28)}});
        case SimReq::DlBlock:
            return sim_line_fields(l, {{" block=", le16(m + 22)}, {" len=", le16(m + 24)}, {" flag=", le16(m + 26)}});
        case SimReq::GetConfig: return sim_line_fields(l, {{" configblock=", le16(m + 20)}});
        default: return;
    }
}

// Key fields of a reply, for its log line.
static void sim_describe_reply(SimReq req, const SimMsg &m, SimLine *l) {
    switch (req) {
        case SimReq::Discover:
        case SimReq::Ping: {
            if (m.size() < sizeof(DeviceInfoReply)) return;
            const uint8_t *di = &m[20];
            sim_line_str(l, " name=");
            for (int i = 0; i < 15 && di[52 + i]; i++) {
                unsigned char c = di[52 + i];
                if (c >= 0x21 && c < 0x7F) {
                    const char one[2] = {(char)c, 0};
                    sim_line_str(l, one);
                } else {
                    sim_line_str(l, "\\x");
                    sim_line_hex(l, &c, 1);
                }
            }
            sim_line_str(l, " location=");
            sim_line_hex(l, di + 67, 6);
            sim_line_fields(l, {{" fw=", di[11]}});
            sim_line_str(l, ".");
            sim_line_uint(l, di[10], 2, '0');
            if (di[9] >= 0x21 && di[9] < 0x7F) {
                const char letter[2] = {(char)di[9], 0};
                sim_line_str(l, letter);
            }
            return;
        }
        case SimReq::PrintRcv: return sim_line_fields(l, {{" port=", le16(&m[20])}});
        case SimReq::PrintStatus: return sim_line_fields(l, {{" port=", le16(&m[20])}, {" pstatus=", le16(&m[22])}});
        case SimReq::DlBlock: return sim_line_fields(l, {{" block=", le16(&m[20])}});
        default: return;
    }
}

void sim_reply(SimState *st, SimDevice *d, const SimRequest &r, const SimMsg &msg, const char *note,
               double extra_ms, const uint8_t *from_node) {
    const uint8_t *from = from_node ? from_node : d->node;
    uint8_t ipx[30 + SimMsg::MAX];
    const size_t ipx_len = 30 + msg.size();
    put_be16(&ipx[0], 0xFFFF);
    put_be16(&ipx[2], (WORD)ipx_len);
    ipx[4] = 0;
    ipx[5] = 4;
    memcpy(&ipx[6], r.ipx + 18, 12);  // back to where the request came from
    memcpy(&ipx[18], r.ipx + 6, 4);
    memcpy(&ipx[22], from, 6);
    ipx[28] = 0x90;
    ipx[29] = 0x98;
    memcpy(&ipx[30], msg.data(), msg.size());

    uint16_t f = be16(&msg[12]), s = be16(&msg[14]);
    const bool lost = d->loss > 0 && sim_chance(st, SimDir::Out, d->loss);
    SimLine line;
    SimReq kind = sim_classify(f, s);
    sim_line_head(&line, lost ? "LOST" : "TX", f, s, kind, be16(&msg[6]), &msg[4]);
    sim_line_fields(&line, {{" status=", le16(&msg[18])}});
    sim_describe_reply(kind, msg, &line);
    sim_line_str(&line, " to=");
    sim_line_hex(&line, r.eth_src, 6);
    if (from_node) {
        sim_line_str(&line, " from=");
        sim_line_hex(&line, from, 6);
    }
    if (note && *note) {
        sim_line_str(&line, " ");
        sim_line_str(&line, note);
    }
    sim_log_line(st, d->tag.c_str(), line);
    if (!lost) sim_send_at(st, sim_now(st) + d->delay_ms + extra_ms, r.eth_src, from, ipx, ipx_len);
}
