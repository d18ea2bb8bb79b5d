// What the tester, the extra devices and the unit do with each request: connections,
// the MAC write, medium selection, factory reset, the print loopback through the tester,
// the printer status and the firmware download, with the faults that bend each answer.
#include <cstring>

#include <zlib.h>

#include "ipxapic/wire.h"
#include "sim/sim.h"

namespace {

constexpr uint16_t ST_NOCONN = 0x0101;   // command outside an open connection
constexpr uint16_t ST_UNSUPPORTED = 1;
constexpr uint16_t ST_BADPORT = 2;
constexpr uint16_t ST_BADLEN = 3;
constexpr uint16_t ST_BADSUM = 4;
constexpr uint16_t ST_NODOWNLOAD = 5;
constexpr uint16_t ST_BADBLOCK = 6;
constexpr uint16_t ST_NOUNIT = 7;

// Without the close that sets it off, a factory reset or the reboot after a download
// waits out the station's whole retry window (four sends 7 s apart, then the close's
// four 2 s apart), so a resend after a lost acknowledgement still finds the unit.
constexpr double DEV_PENDING_WAIT_MS = 40000;

int dev_version(const uint8_t v[4]) { return v[3] * 100 + v[2]; }

bool dev_conn_open(const SimDevice *d, const uint8_t conn[2]) {
    for (int i = 0; i < SIM_CONNS; i++)
        if (d->conn_used[i] && memcmp(d->conns[i], conn, 2) == 0) return true;
    return false;
}

void dev_conn_new(SimDevice *d, uint8_t out[2]) {
    d->conn_counter++;
    // Two different bytes, so a station that swaps them is caught by the next request.
    out[0] = 0x5A;
    out[1] = (uint8_t)(d->conn_counter == 0 ? 1 : d->conn_counter);
    int slot = d->conn_next;
    d->conn_next = (d->conn_next + 1) % SIM_CONNS;
    memcpy(d->conns[slot], out, 2);
    d->conn_used[slot] = true;
}

void dev_conn_close(SimDevice *d, const uint8_t conn[2]) {
    for (int i = 0; i < SIM_CONNS; i++)
        if (d->conn_used[i] && memcmp(d->conns[i], conn, 2) == 0) d->conn_used[i] = false;
    memcpy(d->last_closed, conn, 2);
    d->has_last_closed = true;
}

void dev_forget_conns(SimDevice *d) {
    for (bool &u : d->conn_used) u = false;
    d->has_last_closed = false;
    d->print_port = 0;
}

// The CRC-32 of zip and gzip, which common tools compute for the image file as well.
// It is worked out just after the last acknowledgement, so it must be quick.
uint32_t dev_crc32(const std::vector<uint8_t> &b, size_t n) {
    if (n > b.size()) n = b.size();
    return (uint32_t)crc32_z(crc32_z(0, Z_NULL, 0), b.data(), n);
}

// A packet with other codes, as a late answer to an earlier request would be.
void dev_stray(SimState *st, SimDevice *d, const SimRequest &r, const SimFault *f) {
    SimRequest other = r;
    other.function = FUNC_NOCONN;
    other.subfunction = r.req == SimReq::Ping ? SUB_DISCOVER : SUB_PING;
    SimMsg m = sim_reply_msg(other, sizeof(DeviceInfoReply), 0);
    sim_device_info(st, d, &m[20]);
    sim_reply(st, d, r, m, "(fault stray)", f->delay_ms >= 0 ? f->delay_ms : 100);
}

void dev_download_done(SimState *st, SimDevice *d, int blocks, size_t bytes) {
    d->dl_finish_blocks = 0;
    d->dl_done++;
    size_t n = d->dl_image.size() < bytes ? d->dl_image.size() : bytes;
    sim_log(st, d->tag.c_str(), "EVENT download complete blocks=%d bytes=%zu crc32=%08X", blocks, bytes,
            dev_crc32(d->dl_image, n));
    if (!st->download_dir.empty()) {
        std::string path = st->download_dir + "/" + d->tag + "-" + std::to_string(d->dl_done) + ".bin";
        FILE *f = fopen(path.c_str(), "wb");
        bool ok = f && fwrite(d->dl_image.data(), 1, n, f) == n;
        if (f) ok = (fclose(f) == 0) && ok;
        sim_log(st, d->tag.c_str(), "EVENT download %s %s", ok ? "saved" : "not saved to", path.c_str());
    }
}

// Handles a request within a connection; returns the reply.
SimMsg dev_command(SimState *st, SimDevice *d, const SimRequest &r, std::string *note) {
    const uint8_t *m = r.msg;
    bool tester = d->role == SimRole::Tester, unit = d->role == SimRole::Unit;
    switch (r.req) {
        case SimReq::SetMac: {
            if (!tester) return sim_reply_msg(r, 20, ST_UNSUPPORTED);
            SimDevice *u = sim_attached(st);
            if (!u) return sim_reply_msg(r, 20, ST_NOUNIT);
            if (le16(m + 20) == 1) {
                memcpy(u->node, m + 22, 6);
                // From 1.34 on the name follows the address at once; older firmware
                // takes it over at the next factory reset.
                if (dev_version(u->fw) >= 134) memcpy(u->name_mac, u->node, 6);
                u->unreachable_until = sim_now(st) + u->settle_ms;
                dev_forget_conns(u);
                char mac[13];
                sim_hex(u->node, 6, mac);
                sim_log(st, u->tag.c_str(), "EVENT address %s, settling for %.3f s", mac, u->settle_ms / 1000.0);
            }
            return sim_reply_msg(r, 20, 0);
        }
        case SimReq::PrintRcv: {
            if (!tester) return sim_reply_msg(r, 20, ST_UNSUPPORTED);
            int port = le16(m + 20);
            SimMsg rep = sim_reply_msg(r, sizeof(PrintRcvReply), 0);
            if (port < 1 || port > SIM_PORTS) {
                put_le16(&rep[18], ST_BADPORT);
                return rep;
            }
            std::vector<uint8_t> &buf = st->port_buf[port - 1];
            size_t n = buf.size() < 512 ? buf.size() : 512;
            memcpy(&rep[22], buf.data(), n);
            buf.clear();
            put_le16(&rep[20], (WORD)port);
            if (const SimFault *f = sim_fault(d, SimFaultKind::LoopbackCorrupt, r.req, -1, port))
                rep[22 + f->offset] ^= 0x01;
            if (sim_fault(d, SimFaultKind::WrongPort, r.req, -1, port)) put_le16(&rep[20], (WORD)(port + 1));
            *note = "len=" + std::to_string(n);
            return rep;
        }
        default: break;
    }
    if (!unit) return sim_reply_msg(r, 20, ST_UNSUPPORTED);
    switch (r.req) {
        case SimReq::LanMedia: {
            int medium = le16(m + 20);
            if (medium != 1 && medium != 2) return sim_reply_msg(r, 20, ST_BADPORT);
            d->medium = medium;
            if (const SimFault *f = sim_fault(d, SimFaultKind::PingMissAfterMedia, r.req)) {
                if (f->medium < 0 || f->medium == medium) d->ping_miss_left = f->pings;
            }
            return sim_reply_msg(r, 20, 0);
        }
        case SimReq::Factory:
            d->pending_kind = 1;
            d->pending_at = sim_now(st) + DEV_PENDING_WAIT_MS;
            memcpy(d->pending_conn, r.conn, 2);
            return sim_reply_msg(r, 20, 0);
        case SimReq::PtStart: {
            int port = le16(m + 20);
            if (port < 1 || port > SIM_PORTS) return sim_reply_msg(r, 20, ST_BADPORT);
            d->print_port = port;
            return sim_reply_msg(r, 20, 0);
        }
        case SimReq::PtBlock: {
            int port = le16(m + 20), len = le16(m + 26);
            if (port < 1 || port > SIM_PORTS) return sim_reply_msg(r, 20, ST_BADPORT);
            if (len > 512) return sim_reply_msg(r, 20, ST_BADLEN);
            if (CalculateCheckSum(m + 22, (int16_t)(len + 8)) != 0x55AA) return sim_reply_msg(r, 20, ST_BADSUM);
            const uint8_t *data = m + 30;
            // 0x1B 0x01 opens a print job; the printer port does not put it out.
            if (len >= 2 && data[0] == 0x1B && data[1] == 0x01) {
                data += 2;
                len -= 2;
            }
            std::vector<uint8_t> &buf = st->port_buf[port - 1];
            size_t start = buf.size();
            for (int i = 0; i < len && buf.size() < SIM_PORT_BUF; i++) buf.push_back(data[i]);
            if (const SimFault *f = sim_fault(d, SimFaultKind::LoopbackCorrupt, r.req, -1, port))
                if (start + f->offset < buf.size()) buf[start + f->offset] ^= 0x01;
            return sim_reply_msg(r, 20, 0);
        }
        case SimReq::PrintStatus: {
            int port = le16(m + 20);
            SimMsg rep = sim_reply_msg(r, sizeof(PrintStatusReply), 0);
            if (port < 1 || port > SIM_PORTS) put_le16(&rep[18], ST_BADPORT);
            put_le16(&rep[20], (WORD)port);
            if (const SimFault *f = sim_fault(d, SimFaultKind::PrinterStatus, r.req, -1, port))
                put_le16(&rep[22], (WORD)f->value);
            if (sim_fault(d, SimFaultKind::WrongPort, r.req, -1, port)) put_le16(&rep[20], (WORD)(port + 1));
            return rep;
        }
        case SimReq::DlRequest:
            d->dl_active = true;
            d->dl_next = 0;
            d->dl_last_ack = -1;
            d->dl_image.assign((size_t)SIM_DL_BLOCKS * SIM_DL_BLOCK, 0);
            return sim_reply_msg(r, 20, 0);
        case SimReq::DlBlock: {
            int num = le16(m + 22), len = le16(m + 24), flag = le16(m + 26);
            SimMsg rep = sim_reply_msg(r, sizeof(DownloadReply), 0);
            put_le16(&rep[20], (WORD)num);
            d->dl_fresh = false;
            if (len > SIM_DL_BLOCK) {
                put_le16(&rep[18], ST_BADLEN);
            } else if (CalculateCheckSum(m + 20, (int16_t)(len + 8)) != 0x55AA) {
                put_le16(&rep[18], ST_BADSUM);
            } else if (!d->dl_active && num != d->dl_last_ack) {
                put_le16(&rep[18], ST_NODOWNLOAD);
            } else if (d->dl_active && num == d->dl_next && num < SIM_DL_BLOCKS) {
                memcpy(&d->dl_image[(size_t)num * SIM_DL_BLOCK], m + 28, len);
                d->dl_next++;
                d->dl_last_ack = num;
                d->dl_fresh = true;
                if (flag == 1) {
                    // Checked and recorded once the acknowledgement is on its way.
                    d->dl_finish_blocks = num + 1;
                    d->dl_finish_bytes = (size_t)num * SIM_DL_BLOCK + len;
                    d->dl_active = false;
                    d->pending_kind = 2;
                    d->pending_at = sim_now(st) + DEV_PENDING_WAIT_MS;
                    memcpy(d->pending_conn, r.conn, 2);
                }
            } else if (num != d->dl_last_ack) {
                // A resend of the block just acknowledged is answered again; anything
                // else is out of order.
                put_le16(&rep[18], ST_BADBLOCK);
            }
            return rep;
        }
        case SimReq::GetConfig: return sim_reply_msg(r, 20, 0);
        default: return sim_reply_msg(r, 20, ST_UNSUPPORTED);
    }
}

}  // namespace

void sim_start_pending(SimState *st, SimDevice *d) {
    if (d->pending_kind == 0) return;
    int ms = d->pending_kind == 1 ? d->reset_ms : d->reboot_ms;
    if (d->pending_kind == 1) {
        memcpy(d->name_mac, d->node, 6);
        d->medium = 1;
    }
    sim_log(st, d->tag.c_str(), "EVENT %s, unreachable for %.3f s", d->pending_kind == 1 ? "factory reset" : "reboot",
            ms / 1000.0);
    d->pending_kind = 0;
    d->unreachable_until = sim_now(st) + ms;
    dev_forget_conns(d);
    d->dl_active = false;
}

void sim_handle(SimState *st, SimDevice *d, const uint8_t *ipx, size_t len, const uint8_t eth_src[6]) {
    if (len < 30 + 20) {
        sim_log(st, d->tag.c_str(), "IGNORE packet of %zu bytes, too short for a request", len);
        return;
    }
    SimRequest r;
    r.ipx = ipx;
    r.ipx_len = len;
    r.msg_len = len - 30 < sizeof r.msg ? len - 30 : sizeof r.msg;
    memcpy(r.msg, ipx + 30, r.msg_len);
    memset(r.msg + r.msg_len, 0, sizeof r.msg - r.msg_len);
    memcpy(r.eth_src, eth_src, 6);
    static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    r.broadcast = memcmp(ipx + 10, bcast, 6) == 0;
    memcpy(r.conn, r.msg + 4, 2);
    r.seq = be16(r.msg + 6);
    r.function = be16(r.msg + 12);
    r.subfunction = be16(r.msg + 14);
    r.req = sim_classify(r.function, r.subfunction);
    if (!r.broadcast) d->addressed = true;
    // Asking the tester to write (or keep) the unit's address is part of dealing with the
    // unit too, even when the station then cannot reach it.
    if (d->role == SimRole::Tester && r.req == SimReq::SetMac)
        if (SimDevice *u = sim_attached(st)) u->addressed = true;

    bool reachable = sim_reachable(st, d);
    SimLine line;
    sim_line_head(&line, "RX", r.function, r.subfunction, r.req, r.seq, r.conn);
    sim_describe_msg(r, &line);
    sim_line_str(&line, " from=");
    sim_line_hex(&line, eth_src, 6);
    if (!reachable) sim_line_str(&line, " (unreachable, no reply)");
    sim_log_line(st, d->tag.c_str(), line);
    if (!reachable) return;
    // The block or port a request is about, for the faults that name one.
    int block = r.req == SimReq::DlBlock ? le16(r.msg + 22) : -1;
    int port = -1;
    if (r.req == SimReq::PtStart || r.req == SimReq::PtBlock || r.req == SimReq::PrintRcv ||
        r.req == SimReq::PrintStatus)
        port = le16(r.msg + 20);
    if (sim_fault(d, SimFaultKind::Silent, r.req, block, port)) {
        sim_log(st, d->tag.c_str(), "NOREPLY %s seq=%u (fault silent)", sim_req_name(r.req), r.seq);
        return;
    }

    // Auto mode: the station asks the tester for the current address again once the
    // attached unit has been dealt with, so the next unit goes onto the fixture.
    if (st->auto_mode && d->role == SimRole::Tester && r.req == SimReq::Ping) {
        SimDevice *u = sim_attached(st);
        if (u && u->addressed) sim_attach(st, st->next_unit < (int)st->sc.units.size() ? st->next_unit : -1);
    }

    if (r.req == SimReq::Ping && d->role == SimRole::Tester && !sim_attached(st)) {
        sim_log(st, d->tag.c_str(), "NOREPLY ping seq=%u (no unit attached)", r.seq);
        return;
    }
    if (r.req == SimReq::Ping && d->ping_miss_left > 0) {
        d->ping_miss_left--;
        sim_log(st, d->tag.c_str(), "NOREPLY ping seq=%u (fault ping-miss-after-media)", r.seq);
        return;
    }

    SimMsg rep;
    std::string note;
    if (const SimFault *f = sim_fault(d, SimFaultKind::Status, r.req, block, port)) {
        // Refused: nothing is carried out.
        size_t size = r.req == SimReq::DlBlock ? sizeof(DownloadReply)
                      : r.req == SimReq::PrintRcv ? sizeof(PrintRcvReply)
                      : r.req == SimReq::PrintStatus ? sizeof(PrintStatusReply)
                      : r.req == SimReq::Discover || r.req == SimReq::Ping ? sizeof(DeviceInfoReply)
                      : 20;
        rep = sim_reply_msg(r, size, (uint16_t)f->value);
        if (block >= 0) put_le16(&rep[20], (WORD)block);
        if (port >= 0 && size > 20) put_le16(&rep[20], (WORD)port);
        if (size == sizeof(DeviceInfoReply)) sim_device_info(st, d, &rep[20]);
        note = "(fault status)";
    } else if (r.req == SimReq::Discover || r.req == SimReq::Ping) {
        rep = sim_reply_msg(r, sizeof(DeviceInfoReply), 0);
        sim_device_info(st, d, &rep[20]);
    } else if (r.req == SimReq::Connect) {
        rep = sim_reply_msg(r, 20, 0);
        dev_conn_new(d, &rep[4]);
    } else if (r.req == SimReq::Close) {
        bool known = dev_conn_open(d, r.conn);
        bool again = !known && d->has_last_closed && memcmp(d->last_closed, r.conn, 2) == 0;
        rep = sim_reply_msg(r, 20, known || again ? 0 : ST_NOCONN);
        if (known) dev_conn_close(d, r.conn);
        if (!known && !again) note = "(no such connection)";
    } else if (r.req == SimReq::Unknown) {
        rep = sim_reply_msg(r, 20, ST_UNSUPPORTED);
    } else if (!dev_conn_open(d, r.conn)) {
        rep = sim_reply_msg(r, 20, ST_NOCONN);
        if (block >= 0) rep = sim_reply_msg(r, sizeof(DownloadReply), ST_NOCONN);
        note = "(no such connection)";
    } else {
        rep = dev_command(st, d, r, &note);
    }

    if (sim_fault(d, SimFaultKind::NoReply, r.req, block, port)) {
        sim_log(st, d->tag.c_str(), "NOREPLY %s seq=%u (fault noreply)", sim_req_name(r.req), r.seq);
    } else if (const SimFault *f = sim_fault(d, SimFaultKind::Stray, r.req, block, port)) {
        dev_stray(st, d, r, f);
    } else {
        if (r.req == SimReq::DlBlock)
            if (const SimFault *f = sim_fault(d, SimFaultKind::WrongBlock, r.req, block)) {
                put_le16(&rep[20], (WORD)(f->value_given ? f->value : block + 1));
                note = "(fault wrong-block)";
            }
        const uint8_t *from = nullptr;
        uint8_t other[6];
        if (const SimFault *f = sim_fault(d, SimFaultKind::OtherNode, r.req, block, port)) {
            memcpy(other, d->node, 6);
            other[5] ^= 0x55;
            if (f->node_given) memcpy(other, f->node, 6);
            from = other;
        }
        // On the first arrival of the block the unit answers with a late duplicate of
        // the previous acknowledgement instead; the station's resend is answered.
        bool dup_prev = r.req == SimReq::DlBlock && d->dl_fresh && block >= 1 &&
                        sim_fault(d, SimFaultKind::LateDuplicate, r.req, block, port) != nullptr;
        if (dup_prev) {
            SimMsg dup = rep;
            put_le16(&dup[20], (WORD)(block - 1));
            put_be16(&dup[6], (WORD)(r.seq - 1));
            sim_reply(st, d, r, dup, "(fault late-duplicate of the previous block)", 0, from);
        } else {
            sim_reply(st, d, r, rep, note.c_str(), 0, from);
            if (r.req != SimReq::DlBlock)
                if (const SimFault *f = sim_fault(d, SimFaultKind::LateDuplicate, r.req, block, port))
                    sim_reply(st, d, r, rep, "(fault late-duplicate)", f->delay_ms >= 0 ? f->delay_ms : 500, from);
        }
    }
    if (d->dl_finish_blocks > 0) dev_download_done(st, d, d->dl_finish_blocks, d->dl_finish_bytes);
    // The close of the connection that asked for a reset or reboot sets it off.
    if (r.req == SimReq::Close && d->pending_kind && memcmp(d->pending_conn, r.conn, 2) == 0)
        sim_start_pending(st, d);
}
