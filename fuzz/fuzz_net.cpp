// The fuzz pipe: the test pipe of tests/support with its send answered from the input.
// Every request the station sends is parsed as the station framed it, and the records
// of the input decide which frames come back for it.
#include "fuzz/fuzz_net.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "ipxapic/ipxapic.h"
#include "netpipe/ethframe.h"
#include "platform/headless.h"
#include "ipxdrv/ipxdrv.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "tests/support/fake_pipe.h"

namespace {

constexpr int FZ_MAX_FRAMES_PER_SEND = 16;
constexpr size_t FZ_MAX_RAW = 1600;
constexpr uint8_t FZ_STATION_SOCK[2] = {0x98, 0x90};
constexpr uint8_t FZ_BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// One request as the station sent it.
struct FzRequest {
    uint8_t station[6];  // the Ethernet source: where replies go
    uint8_t to[6];       // the Ethernet destination: who answers
    WORD function, subfunction;
    uint8_t seq[2], conn[2];  // as they travelled
    const uint8_t *msg;       // the management message
    size_t msg_len;
};

struct FzNet {
    FakePipe fake;
    NetPipe pipe;
    ssize_t (*fake_send)(NetPipe *p, const uint8_t *frame, size_t len);
    FzIn *in;
    FzDevices dev;
    uint8_t pattern[512];  // the last print test block, for the tester's report of it
    uint16_t next_conn;
    int auto_left;  // sends still to be given the well-behaved reply without a record
    FzNetStats stats;
    bool open;
    // The pass of the current unit, from the station's ping to the tester on: whether its
    // identification ping and a factory reset went out, and the first reply that a check
    // of the unit had to read but that came cut short of the fields the check reads. The
    // request it answered is kept while the station may still send it again: a resend
    // whose reply is whole is the reply the check used.
    bool pass_identified, pass_reset;
    const char *pass_cut_reply;
    Bytes cut_request;
    size_t last_good_len, last_good_full;  // the last well-behaved reply: sent, and in full
};
FzNet fz_net;

void fz_push(const Bytes &frame) {
    fake_pipe_push(&fz_net.fake, frame);
    fz_net.stats.frames++;
}

bool fz_parse_request(const uint8_t *frame, size_t len, FzRequest *r) {
    EthView v;
    if (!eth_parse(frame, len, &v) || v.ipx_len < (size_t)IPX_HEADER_LEN + NPC_HEADER_LEN) return false;
    std::memcpy(r->station, v.src, 6);
    std::memcpy(r->to, v.dst, 6);
    r->msg = v.ipx + IPX_HEADER_LEN;
    r->msg_len = v.ipx_len - IPX_HEADER_LEN;
    r->function = be16(r->msg + offsetof(NpcHeader, Function));
    r->subfunction = be16(r->msg + offsetof(NpcHeader, SubFunction));
    std::memcpy(r->seq, r->msg + offsetof(NpcHeader, SequenceNumber), 2);
    std::memcpy(r->conn, r->msg + offsetof(NpcHeader, ConnectionID), 2);
    return true;
}

// Who answers a request: its addressee, the tester for a broadcast.
const uint8_t *fz_answerer(const FzRequest &r) {
    return std::memcmp(r.to, FZ_BROADCAST, 6) == 0 ? fz_net.dev.tester : r.to;
}

WORD fz_req_field(const FzRequest &r, size_t offset) { return offset + 2 <= r.msg_len ? le16(r.msg + offset) : 0; }

// The device record a device presents: the tester with the attached unit's address in
// its Location, any other node as a unit named after its own address.
void fz_device_info(const uint8_t *node, uint8_t *body) {
    DeviceInfoReply rep{};
    ServerInfo &s = rep.Info;
    DeviceInformation &d = s.DeviceInfo;
    if (std::memcmp(node, fz_net.dev.tester, 6) == 0) {
        d.HWVersion[3] = 'T';  // shown last byte first: "T1"
        d.HWVersion[2] = '1';
        d.FWVersion[3] = 2;
        d.FWVersion[2] = 20;
        d.FWVersion[1] = 'a';
        std::memcpy(d.ServerModel, "QC-TESTER", 9);
        std::memcpy(d.ServerName, "RIRIDU970", 9);
        std::memcpy(d.Location, fz_net.dev.unit, 6);
        d.Protocol[1] = fz_net.dev.tester_caps;
        put_le16(&s.NumOfPort, fz_net.dev.num_of_port);
        for (int k = 0; k < 4; ++k) s.PortInfo[k].PrinterName[10] = fz_net.dev.port_types[k];
    } else {
        static const char hex[] = "0123456789ABCDEF";
        d.HWVersion[3] = 'A';
        d.HWVersion[2] = '1';
        d.ROMVersion[3] = 1;
        d.FWVersion[3] = fz_net.dev.unit_fw[0];
        d.FWVersion[2] = fz_net.dev.unit_fw[1];
        std::memcpy(d.ServerModel, fz_net.dev.unit_model, sizeof d.ServerModel);
        char name[10] = "PS-";
        for (int i = 0; i < 3; ++i) {
            name[3 + 2 * i] = hex[node[3 + i] >> 4];
            name[4 + 2 * i] = hex[node[3 + i] & 15];
        }
        std::memcpy(d.ServerName, name, 9);
    }
    std::memcpy(body, &rep.Info, sizeof rep.Info);
}

// The message a well-behaved device sends back; its length.
size_t fz_good_reply(const FzRequest &r, uint8_t *msg, size_t cap) {
    size_t len = NPC_HEADER_LEN;
    std::memset(msg, 0, cap);
    put_be16(msg + offsetof(NpcHeader, CheckSum), 0xFFFF);
    std::memcpy(msg + offsetof(NpcHeader, ConnectionID), r.conn, 2);
    std::memcpy(msg + offsetof(NpcHeader, SequenceNumber), r.seq, 2);
    put_be16(msg + offsetof(NpcHeader, Function), r.function);
    put_be16(msg + offsetof(NpcHeader, SubFunction), r.subfunction);
    const uint8_t *who = fz_answerer(r);
    if (r.function == FUNC_NOCONN && (r.subfunction == SUB_DISCOVER || r.subfunction == SUB_PING)) {
        fz_device_info(who, msg + NPC_HEADER_LEN);
        len = sizeof(DeviceInfoReply);
    } else if (r.function == FUNC_NOCONN && r.subfunction == SUB_CONNECT) {
        uint16_t id = fz_net.next_conn++;
        if (fz_net.next_conn == 0) fz_net.next_conn = 0x5A01;
        std::memcpy(msg + offsetof(NpcHeader, ConnectionID), &id, 2);
    } else if (r.function == FUNC_CMD) {
        switch (r.subfunction) {
        case SUB_SETMAC:
            if (fz_req_field(r, offsetof(SetMacRequest, TargetMacFlag)) == 1 && r.msg_len >= sizeof(SetMacRequest))
                std::memcpy(fz_net.dev.unit, r.msg + offsetof(SetMacRequest, TargetMacAddr), 6);
            break;
        case SUB_PTBLOCK:
            if (r.msg_len >= sizeof(PrintTestBlockRequest))
                std::memcpy(fz_net.pattern, r.msg + offsetof(PrintTestBlockRequest, PTestBlockData),
                            sizeof fz_net.pattern);
            break;
        case SUB_PRINTSTATUS:
            put_le16(msg + offsetof(PrintStatusReply, PrinterPortNum),
                     fz_req_field(r, offsetof(PrintStatusRequest, PrinterPortNum)));
            len = offsetof(PrintStatusReply, PrinterInfo);
            break;
        case SUB_PRINTRCV:
            put_le16(msg + offsetof(PrintRcvReply, PrintRcvPort),
                     fz_req_field(r, offsetof(PrintRcvRequest, PrintRcvPort)));
            // The tester hands back what reached the port, without the two opening bytes.
            std::memcpy(msg + offsetof(PrintRcvReply, PrintRcvData), fz_net.pattern + 2, sizeof fz_net.pattern - 2);
            len = sizeof(PrintRcvReply);
            break;
        case SUB_DLBLOCK:
            put_le16(msg + offsetof(DownloadReply, DLoadBlockNum),
                     fz_req_field(r, offsetof(DownloadBlockRequest, DLoadBlockNum)));
            len = sizeof(DownloadReply);
            break;
        default: break;
        }
    }
    return len;
}

// Sends a message back to the station in an IPX packet from `from`.
void fz_send_message(const FzRequest &r, const uint8_t *from, const uint8_t *msg, size_t len, uint16_t length_field,
                     FrameType type) {
    Bytes payload(msg, msg + len);
    Bytes ipx = fake_ipx_packet(length_field, r.station, FZ_STATION_SOCK, from, NPC_DEVICE_SOCKET, payload);
    fz_push(fake_frame(type, r.station, from, ipx));
}

FrameType fz_frame_type(uint8_t b) { return (FrameType)(b & 3); }

void fz_reply_good(const FzRequest &r, uint8_t flags) {
    uint8_t msg[IPX_DATA_LEN];
    size_t len = fz_good_reply(r, msg, sizeof msg);
    fz_net.last_good_full = len;
    FzIn *in = fz_net.in;
    if (flags & 1) {
        size_t cut = in->le16();
        if (cut < len) len = cut;
    }
    if (flags & 2) {
        size_t at = in->le16();
        uint8_t x = in->byte();
        if (len) msg[at % len] ^= x;
    }
    if (flags & 4) {
        uint8_t st = in->byte();
        if (len >= NPC_HEADER_LEN) put_be16(msg + offsetof(NpcHeader, Status), st);
    }
    uint16_t length_field = (uint16_t)(IPX_HEADER_LEN + len);
    if (flags & 8) length_field = in->le16();
    uint8_t from[6];
    std::memcpy(from, fz_answerer(r), 6);
    if (flags & 16) from[5] ^= 0x55;
    fz_net.last_good_len = len;
    fz_send_message(r, from, msg, len, length_field, FrameType::EthernetII);
}

// The message bytes a check of the unit reads from the reply to this request, and its
// name; 0 for a request whose reply decides no check alone (a resend or a retry follows,
// or any length will do).
size_t fz_check_needs(const FzRequest &r, const char **check) {
    const bool to_unit = std::memcmp(r.to, fz_net.dev.tester, 6) != 0 && std::memcmp(r.to, FZ_BROADCAST, 6) != 0;
    if (r.function == FUNC_CMD && r.subfunction == SUB_PRINTSTATUS) {
        *check = "printer status";
        return offsetof(PrintStatusReply, PrinterStatus) + 2;
    }
    if (r.function == FUNC_CMD && r.subfunction == SUB_PRINTRCV) {
        *check = "received print data";
        return offsetof(PrintRcvReply, PrintRcvData) + 500;  // the pattern's compared bytes
    }
    if (r.function == FUNC_NOCONN && r.subfunction == SUB_PING && to_unit && !fz_net.pass_identified) {
        *check = "identification";
        return NPC_HEADER_LEN + offsetof(ServerInfo, DeviceInfo) + offsetof(DeviceInformation, ServerStatus) + 1;
    }
    if (r.function == FUNC_NOCONN && r.subfunction == SUB_PING && to_unit && fz_net.pass_reset) {
        *check = "server name";
        return NPC_HEADER_LEN + offsetof(DeviceInformation, ServerName) + 20;
    }
    return 0;
}

// Keeps the pass's record: a check whose one reply came cut short of what it reads, and
// was not followed by a resend of the same request whose one reply came whole.
void fz_track_pass(const FzRequest &r, uint32_t frames, bool only_good) {
    if (r.function == FUNC_NOCONN && r.subfunction == SUB_PING && !std::memcmp(r.to, fz_net.dev.tester, 6)) {
        fz_net.pass_identified = fz_net.pass_reset = false;
        fz_net.pass_cut_reply = nullptr;
        fz_net.cut_request.clear();
        return;
    }
    const char *check = nullptr;
    size_t needs = fz_check_needs(r, &check);
    const bool one_good = frames == 1 && only_good && needs > 0;
    // The station sends the identical request again only when nothing it could use came.
    const Bytes request(r.msg, r.msg + r.msg_len);
    const bool resend = !fz_net.cut_request.empty() && request == fz_net.cut_request;
    if (resend && one_good && fz_net.last_good_len >= needs) fz_net.pass_cut_reply = nullptr;
    if (!resend) fz_net.cut_request.clear();
    if (one_good && fz_net.last_good_len < needs && fz_net.last_good_len < fz_net.last_good_full &&
        fz_net.pass_cut_reply == nullptr) {
        fz_net.pass_cut_reply = check;
        fz_net.cut_request = request;
    }
    if (r.function == FUNC_NOCONN && r.subfunction == SUB_PING && check != nullptr) fz_net.pass_identified = true;
    if (r.function == FUNC_CMD && r.subfunction == SUB_FACTORY) fz_net.pass_reset = true;
}

void fz_reply_made(const FzRequest &r, uint8_t flags) {
    FzIn *in = fz_net.in;
    uint8_t msg[IPX_DATA_LEN + 16] = {};
    uint8_t codes[4];
    put_be16(codes, r.function);
    put_be16(codes + 2, r.subfunction);
    if (flags & 1) in->take(codes, 4);
    int length_given = (flags & 2) ? in->le16() : -1;
    uint8_t from[6];
    std::memcpy(from, fz_answerer(r), 6);
    if (flags & 4) in->take(from, 6);
    uint8_t conn[2] = {r.conn[0], r.conn[1]};
    if (flags & 8) in->take(conn, 2);
    FrameType type = (flags & 16) ? fz_frame_type(in->byte()) : FrameType::EthernetII;
    put_be16(msg + offsetof(NpcHeader, CheckSum), 0xFFFF);
    std::memcpy(msg + offsetof(NpcHeader, ConnectionID), conn, 2);
    std::memcpy(msg + offsetof(NpcHeader, SequenceNumber), r.seq, 2);
    std::memcpy(msg + offsetof(NpcHeader, Function), codes, 4);
    put_be16(msg + offsetof(NpcHeader, Status), in->byte());
    size_t body = in->le16() % (IPX_DATA_LEN - NPC_HEADER_LEN + 16);
    size_t len = NPC_HEADER_LEN + in->take(msg + NPC_HEADER_LEN, body);
    uint16_t length_field = length_given >= 0 ? (uint16_t)length_given : (uint16_t)(IPX_HEADER_LEN + len);
    fz_send_message(r, from, msg, len, length_field, type);
}

void fz_reply_raw() {
    FzIn *in = fz_net.in;
    uint8_t buf[FZ_MAX_RAW];
    size_t n = in->take(buf, in->le16() % (FZ_MAX_RAW + 1));
    fz_push(Bytes(buf, buf + n));
}

void fz_reply_ipx(const FzRequest &r, uint8_t flags) {
    FzIn *in = fz_net.in;
    uint8_t buf[ETH_MAX_FRAME];
    size_t n = in->take(buf, in->le16() % (ETH_MAX_FRAME - 14 - 8 + 1));
    Bytes f = fake_frame(fz_frame_type(flags), r.station, fz_answerer(r), Bytes(buf, buf + n));
    if (!f.empty()) fz_push(f);
}

// Answers one request from the records of the input. True when every frame sent back
// was a well-behaved reply, cut or changed as the records say.
bool fz_answer(const FzRequest &r) {
    if (fz_net.auto_left > 0) {
        --fz_net.auto_left;
        fz_reply_good(r, 0);
        return true;
    }
    FzIn *in = fz_net.in;
    bool only_good = true;
    for (int frames = 0; frames < FZ_MAX_FRAMES_PER_SEND; ++frames) {
        if (in->empty()) {
            fz_net.stats.dry_sends++;
            hl_type_ahead(KEY_ESC);
            return only_good;
        }
        uint8_t h = in->byte();
        uint8_t flags = h >> 3;
        switch (h & 7) {
        case 0: return only_good;
        case 1:
            fz_reply_raw();
            only_good = false;
            break;
        case 2:
            fz_reply_ipx(r, flags);
            only_good = false;
            break;
        case 3:
            fz_reply_made(r, flags);
            only_good = false;
            break;
        case 4: fz_reply_good(r, flags); break;
        case 5:
            fz_net.auto_left = in->byte();
            fz_reply_good(r, 0);
            return only_good;
        case 6: hl_type_ahead(fz_key_code(in->byte())); break;
        case 7: fz_reply_good(r, 0); return only_good;
        }
    }
    return only_good;
}

ssize_t fz_pipe_send(NetPipe *p, const uint8_t *frame, size_t len) {
    ssize_t rc = fz_net.fake_send(p, frame, len);
    fz_net.fake.sent.clear();
    fz_net.stats.sends++;
    FzRequest r;
    if (rc < 0 || !fz_parse_request(frame, len, &r)) return rc;
    uint32_t before = fz_net.stats.frames;
    bool only_good = fz_answer(r);
    fz_track_pass(r, fz_net.stats.frames - before, only_good);
    if (fz_tracing())
        std::fprintf(stderr, "fuzz: request %04X/%04X to %02X%02X%02X%02X%02X%02X: %u frames back%s\n", r.function,
                     r.subfunction, r.to[0], r.to[1], r.to[2], r.to[3], r.to[4], r.to[5], fz_net.stats.frames - before,
                     fz_net.in->empty() ? " (input used up)" : "");
    return rc;
}

}  // namespace

FzDevices fz_devices_default() {
    FzDevices d{};
    const uint8_t tester[6] = {0x02, 0x51, 0x43, 0x97, 0x00, 0x01};
    const uint8_t unit[6] = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
    std::memcpy(d.tester, tester, 6);
    std::memcpy(d.unit, unit, 6);
    std::memcpy(d.port_types, "PSU", 3);
    d.num_of_port = 3;
    d.tester_caps = 0x40;
    d.unit_fw[0] = 1;
    d.unit_fw[1] = 34;
    std::strcpy(d.unit_model, "PS-1000");
    return d;
}

void fz_net_start(FzIn *in, const FzDevices &devices) {
    fz_net_stop();
    fz_net.stats = FzNetStats{};
    fz_net.in = in;
    fz_net.dev = devices;
    fz_net.next_conn = 0x5A01;
    fake_pipe_init(&fz_net.fake, &fz_net.pipe);
    fz_net.fake_send = fz_net.pipe.send;
    fz_net.pipe.send = fz_pipe_send;
    drv_use_pipe(&fz_net.pipe);
    fz_net.open = true;
}

void fz_net_stop() {
    if (fz_net.open) drv_shutdown();
    fake_pipe_release(&fz_net.fake);
    fz_net.fake.inbox.clear();
    fz_net.fake.sent.clear();
    fz_net.fake.closed = false;
    fz_net.fake.send_fail_countdown = -1;
    std::memset(fz_net.pattern, 0, sizeof fz_net.pattern);
    fz_net.auto_left = 0;
    fz_net.pass_identified = fz_net.pass_reset = false;
    fz_net.pass_cut_reply = nullptr;
    fz_net.cut_request.clear();
    fz_net.open = false;
}

FzNetStats fz_net_stats() { return fz_net.stats; }

const char *fz_net_cut_check() { return fz_net.pass_cut_reply; }

void fz_net_fail_if_cut(const char *what) {
    if (fz_net.pass_cut_reply == nullptr) return;
    char msg[160];
    std::snprintf(msg, sizeof msg, "%s for a unit whose %s reply was cut short of what the check reads", what,
                  fz_net.pass_cut_reply);
    fz_fail(msg);
}

bool fz_ok_banner_shown() {
    // Show_result's OK: "OOO" and "K" on row 16, the last "K" on row 23, in reverse video.
    return vid_char_at(16, 33) == 'O' && vid_char_at(16, 35) == 'O' && vid_char_at(16, 44) == 'K' &&
           vid_char_at(23, 45) == 'K' && vid_attr_at(16, 33) == ATTR_REVERSE;
}

void fz_net_station_ready() {
    std::memset(interNetwork, 0, sizeof interNetwork);
    IPXGetInternetworkAddress(interNetwork);
    if (IPXOpenSocket(NPC_SOCKET) != 0) fz_fail("the station's socket does not open on the fuzz pipe");
    Test_netaddr = IPXAddress{};
    std::memcpy(Test_netaddr.Node, fz_net.dev.tester, 6);
    std::memcpy(Test_netaddr.Socket, NPC_DEVICE_SOCKET, 2);
    uint8_t body[sizeof(ServerInfo)];
    fz_device_info(fz_net.dev.tester, body);
    std::memcpy(&Test_info, body, sizeof Test_info);
    TEST_BNC = (fz_net.dev.tester_caps & 0x80) ? 1 : 0;
    TEST_Ethernet = (fz_net.dev.tester_caps & 0x40) ? 1 : 0;
}
