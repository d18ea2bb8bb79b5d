// How a device takes a request: reading it off the packet, the states and faults that
// swallow it, the dispatch through the request table, the faults that bend the sending
// of the reply, and what the reply sets off.
#include <cstddef>
#include <cstring>

#include "sim/sim.h"

namespace {

constexpr uint8_t SRV_BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void srv_read_request(const uint8_t *ipx, size_t len, const uint8_t eth_src[6], SimRequest *r) {
    memcpy(&r->head, ipx, sizeof r->head);
    r->msg_len = len - IPX_HEADER_LEN < sizeof r->msg ? len - IPX_HEADER_LEN : sizeof r->msg;
    memcpy(r->msg, ipx + IPX_HEADER_LEN, r->msg_len);
    memset(r->msg + r->msg_len, 0, sizeof r->msg - r->msg_len);
    memcpy(r->eth_src, eth_src, 6);
    r->broadcast = memcmp(r->head.Destination.Node, SRV_BCAST, 6) == 0;
    NpcHeader h;
    memcpy(&h, r->msg, sizeof h);
    memcpy(r->conn, &h.ConnectionID, sizeof r->conn);
    r->seq = be16(&h.SequenceNumber);
    r->function = be16(&h.Function);
    r->subfunction = be16(&h.SubFunction);
    r->req = sim_classify(r->function, r->subfunction);
}

// The block, port or medium a request is about, for the faults that name one.
SimSubject srv_subject(const SimRequest &r) {
    SimSubject s;
    s.req = r.req;
    if (const SimReqKind *k = sim_req_kind(r.req)) {
        if (k->block_at >= 0) s.block = sim_field(r, (size_t)k->block_at);
        if (k->port_at >= 0) s.port = sim_field(r, (size_t)k->port_at);
        if (k->medium_at >= 0) s.medium = sim_field(r, (size_t)k->medium_at);
    }
    return s;
}

void srv_mark_addressed(SimState *st, SimDevice *d, const SimRequest &r) {
    if (!r.broadcast) d->addressed = true;
    // Asking the tester to write (or keep) the unit's address is part of dealing with the
    // unit too, even when the station then cannot reach it.
    if (d->role == SimRole::Tester && r.req == SimReq::SetMac)
        if (SimDevice *u = sim_attached(st)) u->addressed = true;
}

void srv_log_rx(SimState *st, const SimDevice *d, const SimRequest &r, bool reachable) {
    SimLine line;
    sim_line_head(&line, "RX", r.function, r.subfunction, r.req, r.seq, r.conn);
    sim_describe_msg(r, &line);
    sim_line_str(&line, " from=");
    sim_line_hex(&line, r.eth_src, 6);
    if (!reachable) sim_line_str(&line, " (unreachable, no reply)");
    sim_log_line(st, d->tag.c_str(), line);
}

void srv_noreply(const SimCall *c, const char *why) {
    sim_log(c->st, c->d->tag.c_str(), "NOREPLY %s seq=%u (%s)", sim_req_name(c->r->req), c->r->seq, why);
}

// Whether the device answers at all.
bool srv_answers(SimCall *c) {
    SimState *st = c->st;
    SimDevice *d = c->d;
    if (const SimFault *f = sim_find_fault(d, SimFaultKind::Silent, c->subject)) {
        sim_use_fault(d, f);
        srv_noreply(c, "fault silent");
        return false;
    }
    const bool tester_ping = d->role == SimRole::Tester && c->r->req == SimReq::Ping;
    // Auto mode: the station asks the tester for the current address again once the
    // attached unit has been dealt with, so the next unit goes onto the fixture.
    if (st->auto_mode && tester_ping) {
        SimDevice *u = sim_attached(st);
        if (u && u->addressed) sim_attach(st, st->next_unit < (int)st->sc.units.size() ? st->next_unit : -1);
    }
    if (tester_ping && !sim_attached(st)) {
        srv_noreply(c, "no unit attached");
        return false;
    }
    if (c->r->req == SimReq::Ping && d->ping_miss_left > 0) {
        d->ping_miss_left--;
        srv_noreply(c, "fault ping-miss-after-media");
        return false;
    }
    return true;
}

// Refused with the Status of a `status` fault: nothing is carried out.
SimMsg srv_refuse(SimCall *c, const SimReqKind *k, int status) {
    const size_t size = k ? k->reply_size : NPC_HEADER_LEN;
    SimMsg rep = sim_reply_msg(*c->r, size, (uint16_t)status);
    if (k && k->echo_at)
        sim_put_field(&rep, k->echo_at, (WORD)(c->subject.block >= 0 ? c->subject.block : c->subject.port));
    sim_note_set(&c->note, "(fault status)");
    if (size == sizeof(DeviceInfoReply)) sim_put_info(c, &rep);
    return rep;
}

// The reply, before the faults that bend its sending: the request's handler where the
// device carries it out, a refusal otherwise.
SimMsg srv_answer(SimCall *c) {
    const SimRequest &r = *c->r;
    const SimReqKind *k = sim_req_kind(r.req);
    if (const SimFault *f = sim_find_fault(c->d, SimFaultKind::Status, c->subject)) {
        sim_use_fault(c->d, f);
        return srv_refuse(c, k, f->value);
    }
    if (!k) return sim_reply_msg(r, NPC_HEADER_LEN, SIM_ST_UNSUPPORTED);
    if (k->function == FUNC_CMD && !sim_conn_open(c->d, r.conn)) {
        sim_note_set(&c->note, "(no such connection)");
        // A refused download block is still answered with a whole acknowledgement record.
        return sim_reply_msg(r, r.req == SimReq::DlBlock ? sizeof(DownloadReply) : NPC_HEADER_LEN, SIM_ST_NOCONN);
    }
    if (!(k->roles & sim_role_bit(c->d->role))) return sim_reply_msg(r, NPC_HEADER_LEN, SIM_ST_UNSUPPORTED);
    return k->handler(c);
}

// The faults that change the reply's packet rather than its message.
SimShape srv_shape(SimCall *c) {
    struct Shaper {
        SimFaultKind kind;
        int SimShape::*field;
    };
    static constexpr Shaper SHAPERS[] = {{SimFaultKind::IpxLength, &SimShape::ipx_length},
                                         {SimFaultKind::Cut, &SimShape::cut},
                                         {SimFaultKind::Pad, &SimShape::pad}};
    SimShape shape;
    for (const Shaper &s : SHAPERS)
        if (const SimFault *f = sim_find_fault(c->d, s.kind, c->subject)) {
            sim_use_fault(c->d, f);
            shape.*s.field = f->value;
        }
    return shape;
}

// Instead of the reply, a packet with other codes, as a late answer to an earlier
// request would be.
void srv_stray(SimCall *c, const SimFault *f, const SimShape &shape) {
    SimRequest other = *c->r;
    other.function = FUNC_NOCONN;
    other.subfunction = c->r->req == SimReq::Ping ? SUB_DISCOVER : SUB_PING;
    SimMsg m = sim_reply_msg(other, sizeof(DeviceInfoReply), 0);
    sim_note_set(&c->note, "(fault stray)");
    sim_put_info(c, &m);
    sim_reply(c->st, c->d, *c->r, m, c->note, f->delay_ms >= 0 ? f->delay_ms : 100, shape);
}

// The reply, and the late duplicate a fault asks for. On the first arrival of a
// download block the unit answers with a late duplicate of the previous acknowledgement
// instead; the station's resend is answered.
void srv_send_reply(SimCall *c, const SimMsg &rep, const SimShape &shape) {
    SimDevice *d = c->d;
    const SimRequest &r = *c->r;
    const int block = c->subject.block;
    const SimFault *f = sim_find_fault(d, SimFaultKind::LateDuplicate, c->subject);
    SimLine note;
    if (r.req == SimReq::DlBlock && f && d->dl_fresh && block >= 1) {
        sim_use_fault(d, f);
        SimMsg dup = rep;
        sim_put_field(&dup, offsetof(DownloadReply, DLoadBlockNum), (WORD)(block - 1));
        put_be16(dup.b + offsetof(NpcHeader, SequenceNumber), (WORD)(r.seq - 1));
        sim_note_set(&note, "(fault late-duplicate of the previous block)");
        sim_reply(c->st, d, r, dup, note, 0, shape);
        return;
    }
    sim_reply(c->st, d, r, rep, c->note, 0, shape);
    if (r.req == SimReq::DlBlock || !f) return;
    sim_use_fault(d, f);
    sim_note_set(&note, "(fault late-duplicate)");
    sim_reply(c->st, d, r, rep, note, f->delay_ms >= 0 ? f->delay_ms : 500, shape);
}

// The node of a fault's other device: node= or the device's with the last byte XOR 0x55.
void srv_other_node(const SimDevice *d, const SimFault *f, uint8_t out[6]) {
    memcpy(out, d->node, 6);
    out[5] ^= 0x55;
    if (f->node_given) memcpy(out, f->node, 6);
}

// The SequenceNumber the device's replies carry when it does not echo the request's.
void srv_seq(const SimCall *c, SimMsg *rep) {
    const SimDevice *d = c->d;
    const int n = d->seq_after_media >= 0 ? d->seq_after_media : d->seq_reply;
    if (n == -1) return;
    const WORD seq = c->r->seq;
    put_be16(rep->b + offsetof(NpcHeader, SequenceNumber), n == -2 ? (WORD)(seq >> 8 | seq << 8) : (WORD)n);
}

// Ahead of the device's own reply, another node answers in its place: the same reply
// with Status 0 and, to a printer status request, printer status value= (0).
void srv_impostor(SimCall *c, const SimFault *f, const SimMsg &rep) {
    SimMsg fake = rep;
    sim_set_status(&fake, 0);
    if (c->r->req == SimReq::PrintStatus)
        sim_put_field(&fake, offsetof(PrintStatusReply, PrinterStatus), (WORD)(f->value_given ? f->value : 0));
    uint8_t other[6];
    srv_other_node(c->d, f, other);
    SimShape shape;
    shape.from = other;
    SimLine note;
    sim_note_set(&note, "(fault impostor)");
    sim_reply(c->st, c->d, *c->r, fake, note, 0, shape);
}

// A ping after a medium selection armed by stale-copy meets a copy of the device's last
// ping reply, earlier sequence number and all, before anything else the ping brings.
void srv_stale_copy(SimCall *c) {
    SimDevice *d = c->d;
    if (c->r->req != SimReq::Ping || !d->stale_due || d->last_ping.empty()) return;
    d->stale_due = false;
    SimMsg copy;
    copy.n = d->last_ping.size();
    memcpy(copy.b, d->last_ping.data(), copy.n);
    SimLine note;
    sim_note_set(&note, "(fault stale-copy)");
    sim_reply(c->st, d, *c->r, copy, note, 0, SimShape{});
}

void srv_send(SimCall *c, SimMsg *rep) {
    SimDevice *d = c->d;
    if (const SimFault *f = sim_find_fault(d, SimFaultKind::NoReply, c->subject)) {
        sim_use_fault(d, f);
        srv_noreply(c, "fault noreply");
        return;
    }
    SimShape shape = srv_shape(c);
    if (const SimFault *f = sim_find_fault(d, SimFaultKind::Stray, c->subject)) {
        sim_use_fault(d, f);
        srv_stray(c, f, shape);
        return;
    }
    const SimFault *wrong_block = sim_find_fault(d, SimFaultKind::WrongBlock, c->subject);
    if (wrong_block && c->r->req == SimReq::DlBlock) {
        sim_use_fault(d, wrong_block);
        const int block = c->subject.block;
        sim_put_field(rep, offsetof(DownloadReply, DLoadBlockNum),
                      (WORD)(wrong_block->value_given ? wrong_block->value : block + 1));
        sim_note_set(&c->note, "(fault wrong-block)");
    }
    uint8_t other[6];
    if (const SimFault *f = sim_find_fault(d, SimFaultKind::OtherNode, c->subject)) {
        sim_use_fault(d, f);
        srv_other_node(d, f, other);
        shape.from = other;
    }
    srv_seq(c, rep);
    if (c->r->req == SimReq::Ping) d->last_ping.assign(rep->b, rep->b + rep->n);
    if (const SimFault *f = sim_find_fault(d, SimFaultKind::Impostor, c->subject)) {
        sim_use_fault(d, f);
        srv_impostor(c, f, *rep);
    }
    srv_send_reply(c, *rep, shape);
}

// What a reply sets off: the record of a completed download, and the reset or reboot
// that the close of the connection that asked for it starts.
void srv_after(SimCall *c) {
    SimDevice *d = c->d;
    if (d->dl_finish_blocks > 0) sim_download_done(c->st, d);
    if (c->r->req == SimReq::Close && d->pending != SimRestart::None && memcmp(d->pending_conn, c->r->conn, 2) == 0)
        sim_start_pending(c->st, d);
}

}  // namespace

void sim_handle(SimState *st, SimDevice *d, const uint8_t *ipx, size_t len, const uint8_t eth_src[6]) {
    if (len < IPX_HEADER_LEN + NPC_HEADER_LEN) {
        sim_log(st, d->tag.c_str(), "IGNORE packet of %zu bytes, too short for a request", len);
        return;
    }
    SimRequest r;
    srv_read_request(ipx, len, eth_src, &r);
    srv_mark_addressed(st, d, r);
    const bool reachable = sim_reachable(st, d);
    srv_log_rx(st, d, r, reachable);
    if (!reachable) return;
    SimCall c{st, d, &r, srv_subject(r), {}};
    srv_stale_copy(&c);
    if (!srv_answers(&c)) return;
    SimMsg rep = srv_answer(&c);
    srv_send(&c, &rep);
    srv_after(&c);
}
