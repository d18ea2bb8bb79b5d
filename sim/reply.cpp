// Building the devices' replies: echoed headers, the device info record, fault lookup,
// and the send path with the device's delay, loss, the shaping faults and the log line.
#include <cstddef>
#include <cstring>
#include <span>

#include "netpipe/ethframe.h"
#include "sim/sim.h"

namespace {

// The most bytes of packet and padding a frame of any of the four types carries: an
// Ethernet header (14 bytes) and at most a SNAP header (8) come before them.
constexpr size_t REP_FRAME_ROOM = ETH_MAX_FRAME - 14 - 8;
// sim_reply copies the IPX header and a whole message into a buffer of this size and then
// subtracts to find the room for padding, so a larger SimMsg::MAX must fail here rather than
// overrun the buffer.
static_assert(IPX_HEADER_LEN + SimMsg::MAX <= REP_FRAME_ROOM);

const char *rep_port_word(char t) {
    switch (t) {
    case 'P': return "PARALLEL";
    case 'S': return "SERIAL";
    case 'U': return "USB";
    default: return nullptr;
    }
}

// Text into a field of the record; the bytes after it get fill (zero for a tidy device).
void rep_text(BYTE *field, size_t cap, const void *text, size_t len, uint8_t fill) {
    // Longer text is cut to the field without a terminating zero. A null text is allowed with a
    // length of 0, which the tester's location uses when no unit is attached.
    if (len > cap) len = cap;
    if (len) memcpy(field, text, len);
    memset(field + len, fill, cap - len);
}

// Records past the last configured port are left as the caller set them; the fill byte goes into
// the names of configured ports and nowhere else.
void rep_port_names(const SimDevice *d, ServerInfo *si, uint8_t fill) {
    for (size_t i = 0; i < d->ports.size() && i < SIM_PORTS; i++) {
        // Byte 10 of the name carries the type letter.
        char pn[sizeof(PortInformation::PrinterName)] = {};
        const char *word = rep_port_word(d->ports[i]);
        // "Port " and the number padded to 5 columns make 10 characters, so port 1 of type P reads
        // "Port 1    PARALLEL" with the P at index 10. A letter without a word is printed as it
        // is.
        const int n = word ? snprintf(pn, sizeof pn, "Port %-5zu%s", i + 1, word)
                           : snprintf(pn, sizeof pn, "Port %-5zu%c", i + 1, d->ports[i]);
        // snprintf returns the length the full text would have had, so it is cut back to what pn
        // really holds.
        const size_t len = n < 0 ? 0 : (size_t)n < sizeof pn ? (size_t)n : sizeof pn - 1;
        rep_text(si->PortInfo[i].PrinterName, sizeof pn, pn, len, fill);
    }
}

// " label=VALUE" for each field of the list that lies within the first len bytes of m.
void rep_line_fields(SimLine *l, std::span<const SimField> fields, const uint8_t *m, size_t len) {
    for (const SimField &f : fields) {
        // The list ends at a null label, and also at the first field that reaches past len. Here
        // hex is a byte count; 0 stands for a two-byte little-endian number.
        if (!f.label || f.at + (size_t)(f.hex ? f.hex : 2) > len) return;
        sim_line_str(l, f.label);
        if (f.hex) sim_line_hex(l, m + f.at, f.hex);
        else sim_line_uint(l, le16(m + f.at));
    }
}

// The reported name, location and firmware version of a device info reply.
void rep_describe_info(const uint8_t *m, size_t len, SimLine *l) {
    // A reply cut short of the full record gets no name, location or version in its log line.
    if (len < sizeof(DeviceInfoReply)) return;
    ServerInfo si;
    memcpy(&si, m + offsetof(DeviceInfoReply, Info), sizeof si);
    const DeviceInformation &di = si.DeviceInfo;
    sim_line_str(l, " name=");
    for (size_t i = 0; i < sizeof di.ServerName && di.ServerName[i]; i++) {
        const unsigned char c = di.ServerName[i];
        // Blanks and unprintable bytes are escaped, so a name stays one word in the log line.
        if (c >= 0x21 && c < 0x7F) {
            const char one[2] = {(char)c, 0};
            sim_line_str(l, one);
        } else {
            sim_line_str(l, "\\x");
            sim_line_hex(l, &c, 1);
        }
    }
    sim_line_str(l, " location=");
    sim_line_hex(l, di.Location, 6);
    sim_line_str(l, " fw=");
    sim_line_uint(l, di.FWVersion[SIM_VER_MAJOR]);
    sim_line_str(l, ".");
    sim_line_uint(l, di.FWVersion[SIM_VER_MINOR], 2, '0');
    const uint8_t c = di.FWVersion[SIM_VER_LETTER];
    if (c >= 0x21 && c < 0x7F) {
        const char letter[2] = {(char)c, 0};
        sim_line_str(l, letter);
    }
}

// The reply's IPX header: back to where the request came from, from the device socket.
void rep_ipx_head(const SimRequest &r, const uint8_t from[6], WORD length, uint8_t *out) {
    IPXHeader h{};
    put_be16(&h.CheckSum, 0xFFFF);
    // The length is the caller's and need not match the bytes that follow; the ipx-length fault
    // relies on that.
    put_be16(&h.Length, length);
    h.PacketType = 4;
    h.Destination = r.head.Source;
    // The network comes from the address the request was sent to, while the node comes from the
    // caller, so a reply can appear to come from another node.
    memcpy(h.Source.Network, r.head.Destination.Network, sizeof h.Source.Network);
    memcpy(h.Source.Node, from, sizeof h.Source.Node);
    memcpy(h.Source.Socket, NPC_DEVICE_SOCKET, sizeof h.Source.Socket);
    memcpy(out, &h, sizeof h);
}

// The TX (or LOST) line of a reply of which the first `sent` bytes go out.
void rep_line(SimLine *line, const SimRequest &r, const SimMsg &msg, size_t sent, bool lost) {
    NpcHeader h;
    // The header is read from the reply, not from the request, so the line shows fields altered
    // after sim_reply_msg. It is read in full even when fewer bytes are sent.
    memcpy(&h, msg.b, sizeof h);
    const uint16_t f = be16(&h.Function), s = be16(&h.SubFunction);
    const SimReq kind = sim_classify(f, s);
    sim_line_head(line, lost ? "LOST" : "TX", f, s, kind, be16(&h.SequenceNumber),
                  msg.b + offsetof(NpcHeader, ConnectionID));
    if (sent >= NPC_HEADER_LEN) {
        sim_line_str(line, " status=");
        sim_line_uint(line, le16(&h.Status));
    }
    if (const SimReqKind *k = sim_req_kind(kind)) {
        // Info replies are recognised by their size in the request table, so another kind with a
        // reply of the same size would be described as one too.
        if (k->reply_size == sizeof(DeviceInfoReply)) rep_describe_info(msg.b, sent, line);
        rep_line_fields(line, k->tx, msg.b, sent);
    }
    sim_line_str(line, " to=");
    sim_line_hex(line, r.eth_src, 6);
}

void rep_line_shape(SimLine *line, const SimShape &shape) {
    if (shape.from) {
        sim_line_str(line, " from=");
        sim_line_hex(line, shape.from, 6);
    }
}

void rep_line_notes(SimLine *line, const SimLine &note, const SimShape &shape) {
    if (note.len) {
        sim_line_str(line, " ");
        sim_line_add(line, note);
    }
    if (shape.ipx_length >= 0) sim_line_str(line, " (fault ipx-length)");
    if (shape.cut >= 0) sim_line_str(line, " (fault cut)");
    if (shape.pad > 0) sim_line_str(line, " (fault pad)");
}

}  // namespace

// Starts a reply whose header echoes the request and whose body is zero, for the caller to fill
// in. The size is held between the bare header and SimMsg::MAX, so the header copy below fits.
SimMsg sim_reply_msg(const SimRequest &r, size_t size, uint16_t status) {
    SimMsg m;
    m.n = size < NPC_HEADER_LEN ? NPC_HEADER_LEN : size > SimMsg::MAX ? SimMsg::MAX : size;
    memset(m.b, 0, m.n);
    NpcHeader h{};
    put_le16(&h.CheckSum, 0xFFFF);
    // Length and status are little-endian, but sequence and function numbers big-endian. A cut
    // made later in sim_reply does not change this length.
    put_le16(&h.Length, (WORD)m.n);
    memcpy(&h.ConnectionID, r.conn, sizeof h.ConnectionID);
    put_be16(&h.SequenceNumber, r.seq);
    put_be16(&h.Function, r.function);
    put_be16(&h.SubFunction, r.subfunction);
    put_le16(&h.Status, status);
    memcpy(m.b, &h, sizeof h);
    return m;
}

// 00 FF 12 34 56 78 gives "PS-345678", nine characters and the final zero.
void sim_auto_name(const uint8_t mac[6], char out[16]) { snprintf(out, 16, "PS-%02X%02X%02X", mac[3], mac[4], mac[5]); }

// A wrong-name fault goes before the configured name, and the automatic name is used when neither
// gives a text. The returned length counts zero bytes inside a configured text, which strlen would
// stop at.
size_t sim_server_name(const SimDevice *d, char out[16]) {
    memset(out, 0, 16);
    const std::string *text = d->name_auto ? nullptr : &d->name;
    if (const SimFault *f = sim_device_fault(d, SimFaultKind::WrongName)) {
        text = f->text.empty() ? nullptr : &f->text;
        if (!text) {
            // Inverting the last three bytes gives a name that cannot equal the device's own
            // automatic one: 34 56 78 becomes "PS-CBA987".
            const uint8_t other[6] = {
                0, 0, 0, (uint8_t)~d->name_mac[3], (uint8_t)~d->name_mac[4], (uint8_t)~d->name_mac[5]};
            sim_auto_name(other, out);
            return strlen(out);
        }
    }
    if (!text) {
        sim_auto_name(d->name_mac, out);
        return strlen(out);
    }
    const size_t n = text->size() < 15 ? text->size() : 15;
    memcpy(out, text->data(), n);
    return n;
}

// Builds the record in a local struct and copies it out at the end, so info needs no alignment but
// must have room for a whole ServerInfo.
void sim_device_info(SimState *st, const SimDevice *d, uint8_t *info, uint8_t fill) {
    ServerInfo si{};
    DeviceInformation &di = si.DeviceInfo;
    // The station shows HWVersion last byte first, so the text is stored reversed.
    const size_t hw = d->hw.size() < sizeof di.HWVersion ? d->hw.size() : sizeof di.HWVersion;
    // "T1" puts 'T' in the last byte and '1' before it; the unused bytes at the front get the
    // fill.
    for (size_t i = 0; i < hw; i++) di.HWVersion[sizeof di.HWVersion - 1 - i] = (BYTE)d->hw[i];
    memset(di.HWVersion, fill, sizeof di.HWVersion - hw);
    memcpy(di.ROMVersion, d->rom, 4);
    memcpy(di.FWVersion, d->fw, 4);
    // Whole seconds of the simulation clock, lowest byte first: 300 seconds gives 2C 01 00 00.
    const uint32_t up = (uint32_t)(sim_now(st) / 1000);
    for (int i = 0; i < 4; i++) di.UpTime[i] = (BYTE)(up >> (8 * i));
    const SimFault *wrong_model = sim_device_fault(d, SimFaultKind::WrongModel);
    // Without a text of its own the wrong-model fault reports the real model with an "X" added.
    const std::string model = !wrong_model ? d->model : wrong_model->text.empty() ? d->model + "X" : wrong_model->text;
    rep_text(di.ServerModel, sizeof di.ServerModel, model.data(), model.size() < 31 ? model.size() : 31, fill);
    char name[16];
    // The call that returns the length also writes name, and it finishes before rep_text reads the
    // buffer.
    rep_text(di.ServerName, sizeof di.ServerName, name, sim_server_name(d, name), fill);
    if (d->role == SimRole::Tester) {
        // A tester reports the node of the attached unit as its location, or nothing but fill when
        // none is attached.
        const SimDevice *u = sim_attached(st);
        rep_text(di.Location, sizeof di.Location, u ? u->node : nullptr, u ? 6 : 0, fill);
    } else {
        rep_text(di.Location, sizeof di.Location, d->location.data(), d->location.size(), fill);
    }
    di.ServerStatus[0] = (BYTE)(d->status_bit & 1);
    if (sim_device_fault(d, SimFaultKind::ServerStatus)) di.ServerStatus[0] |= 1;
    di.Protocol[1] = (BYTE)((d->bnc ? 0x80 : 0) | (d->fast ? 0x40 : 0));
    // A negative numofport means the true number of ports. A given count may disagree with the
    // port records, which always follow d->ports.
    const int n = d->numofport < 0 ? (int)d->ports.size() : d->numofport;
    put_le16(&si.NumOfPort, (WORD)(int16_t)n);
    rep_port_names(d, &si, fill);
    memcpy(info, &si, sizeof si);
}

void sim_put_info(SimCall *c, SimMsg *rep) {
    static_assert(sizeof(DeviceInfoReply) <= SimMsg::MAX);
    uint8_t fill = 0;
    // Unlike the faults read inside sim_device_info, this one is matched against the request's
    // subject and counted down.
    if (const SimFault *f = sim_find_fault(c->d, SimFaultKind::Fill, c->subject)) {
        sim_use_fault(c->d, f);
        fill = (uint8_t)f->value;
        sim_note_add(&c->note, "(fault fill)");
    }
    // A reply too small for the record stays as it is, so the copy cannot run past the message.
    if (rep->n >= sizeof(DeviceInfoReply)) sim_device_info(c->st, c->d, rep->b + offsetof(DeviceInfoReply, Info), fill);
}

// The first match in list order wins. A negative block, port or medium, or request None, matches
// anything. Nothing is counted down here; the caller does that with sim_use_fault. The pointer
// leads into d->faults and holds until that list changes.
const SimFault *sim_find_fault(const SimDevice *d, SimFaultKind kind, const SimSubject &s) {
    for (const SimFault &f : d->faults) {
        if (f.kind != kind || f.times == 0) continue;
        if (f.request != SimReq::None && f.request != s.req) continue;
        if (f.block >= 0 && f.block != s.block) continue;
        if (f.port >= 0 && f.port != s.port) continue;
        if (f.medium >= 0 && f.medium != s.medium) continue;
        return &f;
    }
    return nullptr;
}

void sim_use_fault(SimDevice *d, const SimFault *f) {
    // The fault is found by address, so f must come from this device's own list; a copy would
    // change nothing. A negative count is never lowered and so never runs out, while times=1 drops
    // to 0 and is skipped from then on.
    for (SimFault &g : d->faults)
        if (&g == f && g.times > 0) g.times--;
}

// Ignores the request, block, port and medium limits and uses nothing up, so a fault read this way
// stays in force unless its count is lowered elsewhere.
const SimFault *sim_device_fault(const SimDevice *d, SimFaultKind kind) {
    for (const SimFault &f : d->faults)
        if (f.kind == kind && f.times != 0) return &f;
    return nullptr;
}

void sim_describe_msg(const SimRequest &r, SimLine *l) {
    if (const SimReqKind *k = sim_req_kind(r.req)) rep_line_fields(l, k->rx, r.msg, sizeof r.msg);
}

void sim_reply(SimState *st, SimDevice *d, const SimRequest &r, const SimMsg &msg, const SimLine &note, double extra_ms,
               const SimShape &shape) {
    // One address serves as both the Ethernet and the IPX source, so the two agree even when a
    // fault replaces it.
    const uint8_t *from = shape.from ? shape.from : d->node;
    // A cut can shorten the message but never lengthen it.
    const size_t sent = shape.cut >= 0 && (size_t)shape.cut < msg.n ? (size_t)shape.cut : msg.n;
    const size_t ipx_len = IPX_HEADER_LEN + sent;
    uint8_t ipx[REP_FRAME_ROOM];
    // Without the fault the length covers header and sent bytes: with a 30-byte header, a message
    // cut to 20 bytes gives 50.
    rep_ipx_head(r, from, (WORD)(shape.ipx_length >= 0 ? shape.ipx_length : ipx_len), ipx);
    memcpy(ipx + IPX_HEADER_LEN, msg.b, sent);
    // Junk after the packet, in as much as the frame holds.
    const size_t pad = (size_t)shape.pad < sizeof ipx - ipx_len ? (size_t)shape.pad : sizeof ipx - ipx_len;
    // The bytes run A5, A4, A7 and so on, and the IPX length does not count them.
    for (size_t i = 0; i < pad; i++) ipx[ipx_len + i] = (uint8_t)(0xA5 ^ i);

    // Settled before the line is built, because it decides between "TX" and "LOST". A lost reply
    // is still logged in full, just not sent.
    const bool lost = sim_lost(st, d, r.req, SimDir::Out);
    SimLine line;
    rep_line(&line, r, msg, sent, lost);
    rep_line_shape(&line, shape);
    rep_line_notes(&line, note, shape);
    sim_log_line(st, d->tag.c_str(), line);
    if (!lost) sim_send_at(st, sim_now(st) + d->delay_ms + extra_ms, r.eth_src, from, ipx, ipx_len + pad);
}
