// What the tester, the extra devices and the unit do with each request: connections,
// the MAC write, medium selection, factory reset, the print loopback through the tester,
// the printer status and the firmware download, and the table of the requests they know.
#include <cstddef>
#include <cstring>

#include <nettle/sha2.h>
#include <zlib.h>

#include "sim/sim.h"

namespace {

// Status values the handlers below put into a reply; 0 means the request was accepted.
constexpr uint16_t ST_BADPORT = 2;
constexpr uint16_t ST_BADLEN = 3;
constexpr uint16_t ST_BADSUM = 4;
constexpr uint16_t ST_NODOWNLOAD = 5;
constexpr uint16_t ST_BADBLOCK = 6;
constexpr uint16_t ST_NOUNIT = 7;
constexpr WORD BLOCK_SUM = 0x55AA;  // what CalculateCheckSum gives over a sound block

// Without the close that sets it off, a factory reset or the reboot after a download
// waits out the station's whole retry window (four sends 7 s apart, then the close's
// four 2 s apart), so a resend after a lost acknowledgement still finds the unit.
constexpr double DEV_PENDING_WAIT_MS = 40000;

constexpr uint8_t TESTER = sim_role_bit(SimRole::Tester);
constexpr uint8_t UNIT = sim_role_bit(SimRole::Unit);
constexpr uint8_t ANY = TESTER | UNIT | sim_role_bit(SimRole::Device);

// Folds major and minor into one number for comparing: 1.34 gives 134. The order holds as long as
// the minor part stays below 100.
int dev_version(const uint8_t v[4]) { return v[SIM_VER_MAJOR] * 100 + v[SIM_VER_MINOR]; }

// Ports count from 1, while port_buf is indexed from 0. Handlers that use port - 1 as an index
// must pass this test first.
bool dev_port_ok(int port) { return port >= 1 && port <= SIM_PORTS; }

// Returns -1 when no open connection has these two bytes. The conn_used test matters because a
// closed slot keeps its old bytes.
int dev_conn_slot(const SimDevice *d, const uint8_t conn[2]) {
    for (int i = 0; i < SIM_CONNS; i++)
        if (d->conn_used[i] && memcmp(d->conns[i], conn, 2) == 0) return i;
    return -1;
}

void dev_conn_new(SimDevice *d, uint8_t out[2]) {
    d->conn_counter++;
    // Two different bytes, so a station that swaps them is caught by the next request.
    out[0] = 0x5A;
    out[1] = (uint8_t)(d->conn_counter == 0 ? 1 : d->conn_counter);
    // Slots are handed out in rotation whether or not they are free. Once all SIM_CONNS are taken,
    // a new connection overwrites the oldest slot, and requests on the old one are no longer
    // recognised.
    int slot = d->conn_next;
    d->conn_next = (d->conn_next + 1) % SIM_CONNS;
    memcpy(d->conns[slot], out, 2);
    d->conn_used[slot] = true;
}

void dev_conn_close(SimDevice *d, const uint8_t conn[2]) {
    for (int i = 0; i < SIM_CONNS; i++)
        if (d->conn_used[i] && memcmp(d->conns[i], conn, 2) == 0) d->conn_used[i] = false;
    // Kept after the slot is freed so that dev_close can recognise a repeated close.
    memcpy(d->last_closed, conn, 2);
    d->has_last_closed = true;
}

// Used when the unit gets a new address or restarts. The last closed connection is forgotten too,
// so a close repeated after that is answered with SIM_ST_NOCONN.
void dev_forget_conns(SimDevice *d) {
    for (bool &u : d->conn_used) u = false;
    d->has_last_closed = false;
    d->print_port = 0;
}

// A reset or reboot that starts with the close of the connection that asked for it.
void dev_ask_restart(SimState *st, SimDevice *d, SimRestart kind, const uint8_t conn[2]) {
    d->pending = kind;
    // Only the wish is recorded here; sim_start_pending carries it out. The retry window is 4 x 7
    // s + 4 x 2 s = 36 s, which fits into the 40 s of this deadline.
    d->pending_at = sim_now(st) + DEV_PENDING_WAIT_MS;
    memcpy(d->pending_conn, conn, 2);
}

// A reply of just the header, for requests that return nothing but a status.
SimMsg dev_status(const SimCall *c, uint16_t status) { return sim_reply_msg(*c->r, NPC_HEADER_LEN, status); }

// ---- requests outside a connection --------------------------------------------------

SimMsg dev_info(SimCall *c) {
    SimMsg rep = sim_reply_msg(*c->r, sizeof(DeviceInfoReply), 0);
    sim_put_info(c, &rep);
    return rep;
}

SimMsg dev_connect(SimCall *c) {
    SimMsg rep = dev_status(c, 0);
    // The new ID is written straight into the reply header; this is how the station learns it.
    dev_conn_new(c->d, rep.b + offsetof(NpcHeader, ConnectionID));
    return rep;
}

// A close of the connection closed last is answered again: its reply may have been lost.
SimMsg dev_close(SimCall *c) {
    SimDevice *d = c->d;
    const uint8_t *conn = c->r->conn;
    // Both tests must run before dev_conn_close, which frees the slot and overwrites last_closed.
    const bool known = dev_conn_slot(d, conn) >= 0;
    // Only one closed connection is remembered. After closing A and then B, a repeated close of B
    // gets status 0, while one of A gets SIM_ST_NOCONN.
    const bool again = !known && d->has_last_closed && memcmp(d->last_closed, conn, 2) == 0;
    if (known) dev_conn_close(d, conn);
    if (!known && !again) sim_note_set(&c->note, "(no such connection)");
    return dev_status(c, known || again ? 0 : SIM_ST_NOCONN);
}

// ---- the tester's commands ----------------------------------------------------------

SimMsg dev_setmac(SimCall *c) {
    SimState *st = c->st;
    // The tester receives this command, but the address goes into the unit on its fixture. All
    // changes below are to u and not to c->d, so the tester's own connection survives.
    SimDevice *u = sim_attached(st);
    if (!u) return dev_status(c, ST_NOUNIT);
    // With any other flag value the request is acknowledged and the unit keeps its address.
    if (sim_field(*c->r, offsetof(SetMacRequest, TargetMacFlag)) == 1) {
        memcpy(u->node, c->r->msg + offsetof(SetMacRequest, TargetMacAddr), 6);
        // From 1.34 on the name follows the address at once; older firmware
        // takes it over at the next factory reset.
        if (dev_version(u->fw) >= 134) memcpy(u->name_mac, u->node, 6);
        // The unit drops off the network for settle_ms after the change, and its open connections
        // do not outlive it.
        u->unreachable_until = sim_now(st) + u->settle_ms;
        dev_forget_conns(u);
        char mac[13];
        sim_hex(u->node, 6, mac);
        sim_log(st, u->tag.c_str(), "EVENT address %s, settling for %.3f s", mac, u->settle_ms / 1000.0);
    }
    return dev_status(c, 0);
}

// What arrived on a tester port since it was last asked, at most one record's worth.
SimMsg dev_printrcv(SimCall *c) {
    SimDevice *d = c->d;
    const int port = c->subject.port;
    SimMsg rep = sim_reply_msg(*c->r, sizeof(PrintRcvReply), 0);
    if (!dev_port_ok(port)) {
        sim_set_status(&rep, ST_BADPORT);
        return rep;
    }
    constexpr size_t DATA_AT = offsetof(PrintRcvReply, PrintRcvData);
    std::vector<uint8_t> &buf = c->st->port_buf[port - 1];
    // The copy is limited to the reply's data field, and an empty buffer gives a record of length
    // 0.
    const size_t n =
        buf.size() < sizeof(PrintRcvReply::PrintRcvData) ? buf.size() : sizeof(PrintRcvReply::PrintRcvData);
    memcpy(rep.b + DATA_AT, buf.data(), n);
    // The whole buffer is emptied, including anything that did not fit the record, so the next
    // request returns only what arrives after this one.
    buf.clear();
    sim_put_field(&rep, offsetof(PrintRcvReply, PrintRcvPort), (WORD)port);
    // Both faults alter the finished reply, so they have to come after the data and the port have
    // been filled in. Flipping the lowest bit turns 0x41 into 0x40; a wrong port turns 2 into 3.
    if (const SimFault *f = sim_find_fault(d, SimFaultKind::LoopbackCorrupt, c->subject)) {
        sim_use_fault(d, f);
        rep.b[DATA_AT + f->offset] ^= 0x01;  // the parser keeps offset inside the data
    }
    if (const SimFault *f = sim_find_fault(d, SimFaultKind::WrongPort, c->subject)) {
        sim_use_fault(d, f);
        sim_put_field(&rep, offsetof(PrintRcvReply, PrintRcvPort), (WORD)(port + 1));
    }
    sim_note_set(&c->note, "len=");
    sim_line_uint(&c->note, n);
    return rep;
}

// ---- the unit's commands ------------------------------------------------------------

SimMsg dev_lanmedia(SimCall *c) {
    SimDevice *d = c->d;
    const int medium = c->subject.medium;
    // Media 1 and 2 are the only ones accepted; a refused value leaves the current medium alone
    // and arms no fault.
    if (medium != 1 && medium != 2) return dev_status(c, ST_BADPORT);
    d->medium = medium;
    // These three faults do not change this reply. They set counters or flags in the device that
    // take effect on later traffic, and ctl_clear has to reset the same fields.
    if (const SimFault *f = sim_find_fault(d, SimFaultKind::PingMissAfterMedia, c->subject)) {
        sim_use_fault(d, f);
        d->ping_miss_left = f->pings;
    }
    if (const SimFault *f = sim_find_fault(d, SimFaultKind::StaleCopy, c->subject)) {
        sim_use_fault(d, f);
        d->stale_due = true;
    }
    if (const SimFault *f = sim_find_fault(d, SimFaultKind::SeqAfterMedia, c->subject)) {
        sim_use_fault(d, f);
        d->seq_after_media = f->value;
    }
    return dev_status(c, 0);
}

SimMsg dev_factory(SimCall *c) {
    // Acknowledged first, carried out later: resetting at once would drop the connection that the
    // station still has to close.
    dev_ask_restart(c->st, c->d, SimRestart::FactoryReset, c->r->conn);
    return dev_status(c, 0);
}

SimMsg dev_ptstart(SimCall *c) {
    if (!dev_port_ok(c->subject.port)) return dev_status(c, ST_BADPORT);
    // dev_ptblock does not consult this value; it goes by the port in each block. A restart or an
    // address change sets it back to 0.
    c->d->print_port = c->subject.port;
    return dev_status(c, 0);
}

// A print test block goes out of the unit's printer port into the tester's.
SimMsg dev_ptblock(SimCall *c) {
    const SimRequest &r = *c->r;
    SimDevice *d = c->d;
    const int port = c->subject.port;
    int len = sim_field(r, offsetof(PrintTestBlockRequest, PTestBlockLen));
    constexpr size_t SUM_AT = offsetof(PrintTestBlockRequest, PTestBlockChksum);
    constexpr size_t DATA_AT = offsetof(PrintTestBlockRequest, PTestBlockData);
    if (!dev_port_ok(port)) return dev_status(c, ST_BADPORT);
    // The length comes from the request and decides how many bytes the checksum runs over and how
    // many are copied, so it must be limited before either happens.
    if (len > (int)sizeof(PrintTestBlockRequest::PTestBlockData)) return dev_status(c, ST_BADLEN);
    // The sum starts at the checksum field itself and runs through the data. That is why a sound
    // block gives the constant BLOCK_SUM instead of having to be compared with a stored value.
    if (CalculateCheckSum(r.msg + SUM_AT, (int16_t)(DATA_AT - SUM_AT + len)) != BLOCK_SUM)
        return dev_status(c, ST_BADSUM);
    const uint8_t *data = r.msg + DATA_AT;
    // 0x1B 0x01 opens a print job; the printer port does not put it out.
    if (len >= 2 && data[0] == 0x1B && data[1] == 0x01) {
        // From here on data and len describe only what leaves the port: a block of 10 bytes that
        // opens a job puts out 8. Fault offsets count from after the two bytes as well.
        data += 2;
        len -= 2;
    }
    std::vector<uint8_t> &buf = c->st->port_buf[port - 1];
    const size_t start = buf.size();
    // Blocks are appended until the tester is asked for them. Bytes beyond SIM_PORT_BUF are
    // dropped, and the block is still acknowledged.
    for (int i = 0; i < len && buf.size() < SIM_PORT_BUF; i++) buf.push_back(data[i]);
    const SimFault *f = sim_find_fault(d, SimFaultKind::LoopbackCorrupt, c->subject);
    // The offset counts from the first byte this block added: with 100 bytes already waiting,
    // offset 5 hits byte 105. If the block is too short to reach it, nothing is changed and the
    // fault is not marked as used.
    if (f && start + f->offset < buf.size()) {
        sim_use_fault(d, f);
        buf[start + f->offset] ^= 0x01;
    }
    return dev_status(c, 0);
}

SimMsg dev_printstatus(SimCall *c) {
    SimDevice *d = c->d;
    const int port = c->subject.port;
    SimMsg rep = sim_reply_msg(*c->r, sizeof(PrintStatusReply), 0);
    // Unlike dev_printrcv this goes on after a bad port, as nothing is indexed by it; the reply
    // still names the port asked for, and faults still apply.
    if (!dev_port_ok(port)) sim_set_status(&rep, ST_BADPORT);
    sim_put_field(&rep, offsetof(PrintStatusReply, PrinterPortNum), (WORD)port);
    if (const SimFault *f = sim_find_fault(d, SimFaultKind::PrinterStatus, c->subject)) {
        sim_use_fault(d, f);
        sim_put_field(&rep, offsetof(PrintStatusReply, PrinterStatus), (WORD)f->value);
    }
    if (const SimFault *f = sim_find_fault(d, SimFaultKind::WrongPort, c->subject)) {
        sim_use_fault(d, f);
        sim_put_field(&rep, offsetof(PrintStatusReply, PrinterPortNum), (WORD)(port + 1));
    }
    return rep;
}

SimMsg dev_dlrequest(SimCall *c) {
    SimDevice *d = c->d;
    // A new request starts over from block 0 and discards whatever an unfinished download had
    // stored.
    d->dl_active = true;
    d->dl_next = 0;
    // No block has been acknowledged yet, so none can pass for a resend.
    d->dl_last_ack = -1;
    // Full size and zeroed from the start, so each block can be copied to its own place and gaps
    // after short blocks read as zero.
    d->dl_image.assign((size_t)SIM_DL_BLOCKS * SIM_DL_BLOCK, 0);
    return dev_status(c, 0);
}

// The image buffer is only there while a download runs: a block is stored only into it.
bool dev_dl_expected(const SimDevice *d, int num) {
    // All four conditions protect the copy in dev_dlblock_store. The size test is needed because
    // sim_release_image empties the buffer when a download is done.
    return d->dl_active && num == d->dl_next && num < SIM_DL_BLOCKS &&
           d->dl_image.size() == (size_t)SIM_DL_BLOCKS * SIM_DL_BLOCK;
}

// The status a download block is answered with.
uint16_t dev_dlblock_check(const SimDevice *d, const SimRequest &r, int num, int len) {
    constexpr size_t SUM_AT = offsetof(DownloadBlockRequest, DLoadBlockChksum);
    constexpr size_t DATA_AT = offsetof(DownloadBlockRequest, DLoadBlockData);
    // Must come before the checksum, whose span depends on len.
    if (len > SIM_DL_BLOCK) return ST_BADLEN;
    if (CalculateCheckSum(r.msg + SUM_AT, (int16_t)(DATA_AT - SUM_AT + len)) != BLOCK_SUM) return ST_BADSUM;
    // The last block ends the download, yet its acknowledgement may get lost. If that was block 9,
    // a resend of 9 still gets 0 while any other number gets ST_NODOWNLOAD.
    if (!d->dl_active && num != d->dl_last_ack) return ST_NODOWNLOAD;
    // With block 4 acknowledged and 5 next: 5 is accepted here, 4 is answered with 0 as a resend,
    // and 6 gets ST_BADBLOCK.
    if (dev_dl_expected(d, num)) return 0;
    // A resend of the block just acknowledged is answered again; anything else is out
    // of order.
    return num == d->dl_last_ack ? 0 : ST_BADBLOCK;
}

// Call only when dev_dl_expected holds; the copy relies on it for the block number and on
// dev_dlblock_check for the length.
void dev_dlblock_store(SimCall *c, int num, int len) {
    SimDevice *d = c->d;
    memcpy(&d->dl_image[(size_t)num * SIM_DL_BLOCK], c->r->msg + offsetof(DownloadBlockRequest, DLoadBlockData), len);
    d->dl_next++;
    d->dl_last_ack = num;
    // Marks that this request really stored a block, as opposed to a resend that was merely
    // answered.
    d->dl_fresh = true;
    if (sim_field(*c->r, offsetof(DownloadBlockRequest, DLoadBlockFlag)) == 1) {
        // Checked and recorded once the acknowledgement is on its way.
        d->dl_finish_blocks = num + 1;
        // Earlier blocks count as full and the last one with its real length. A final block 3 with
        // 100 bytes gives 4 blocks and 3 * SIM_DL_BLOCK + 100 bytes.
        d->dl_finish_bytes = (size_t)num * SIM_DL_BLOCK + len;
        d->dl_active = false;
        dev_ask_restart(c->st, d, SimRestart::Reboot, c->r->conn);
    }
}

SimMsg dev_dlblock(SimCall *c) {
    const int num = c->subject.block;
    const int len = sim_field(*c->r, offsetof(DownloadBlockRequest, DLoadBlockLen));
    SimMsg rep = sim_reply_msg(*c->r, sizeof(DownloadReply), 0);
    sim_put_field(&rep, offsetof(DownloadReply, DLoadBlockNum), (WORD)num);
    // Cleared for each block request, or a resend would inherit the mark from the block before it.
    c->d->dl_fresh = false;
    // Status 0 covers both a new block and a resend. The second dev_dl_expected test below tells
    // them apart, so a resend is not stored or counted again.
    const uint16_t status = dev_dlblock_check(c->d, *c->r, num, len);
    if (status) {
        sim_set_status(&rep, status);
    } else if (dev_dl_expected(c->d, num)) {
        dev_dlblock_store(c, num, len);
    }
    return rep;
}

SimMsg dev_ok(SimCall *c) { return dev_status(c, 0); }

// One entry ties a request's codes to its name, handler, reply size and the roles that know it.
// Keep reply_size equal to the size the handler builds, and give an entry port_at, medium_at or
// block_at when its handler reads that value from the subject. Lookups take the first match, so
// codes and names must be unique.
constexpr SimReqKind DEV_REQUESTS[] = {
    {.req = SimReq::Discover,
     .function = FUNC_NOCONN,
     .subfunction = SUB_DISCOVER,
     .name = "discover",
     .handler = dev_info,
     .reply_size = sizeof(DeviceInfoReply),
     .roles = ANY},
    {.req = SimReq::Ping,
     .function = FUNC_NOCONN,
     .subfunction = SUB_PING,
     .name = "ping",
     .handler = dev_info,
     .reply_size = sizeof(DeviceInfoReply),
     .roles = ANY},
    {.req = SimReq::Connect,
     .function = FUNC_NOCONN,
     .subfunction = SUB_CONNECT,
     .name = "connect",
     .handler = dev_connect,
     .reply_size = NPC_HEADER_LEN,
     .roles = ANY},
    {.req = SimReq::Close,
     .function = FUNC_CLOSE,
     .subfunction = SUB_CLOSE,
     .name = "close",
     .handler = dev_close,
     .reply_size = NPC_HEADER_LEN,
     .roles = ANY},
    {.req = SimReq::SetMac,
     .function = FUNC_CMD,
     .subfunction = SUB_SETMAC,
     .name = "setmac",
     .handler = dev_setmac,
     .reply_size = NPC_HEADER_LEN,
     .roles = TESTER,
     .rx = {{{" flag=", offsetof(SetMacRequest, TargetMacFlag)},
             {" mac=", offsetof(SetMacRequest, TargetMacAddr), 6}}}},
    {.req = SimReq::LanMedia,
     .function = FUNC_CMD,
     .subfunction = SUB_LANMEDIA,
     .name = "lanmedia",
     .handler = dev_lanmedia,
     .reply_size = NPC_HEADER_LEN,
     .roles = UNIT,
     .medium_at = offsetof(LanMediaRequest, MediaSelect),
     .rx = {{{" medium=", offsetof(LanMediaRequest, MediaSelect)}}}},
    {.req = SimReq::Factory,
     .function = FUNC_CMD,
     .subfunction = SUB_FACTORY,
     .name = "factory",
     .handler = dev_factory,
     .reply_size = NPC_HEADER_LEN,
     .roles = UNIT},
    {.req = SimReq::PtStart,
     .function = FUNC_CMD,
     .subfunction = SUB_PTSTART,
     .name = "ptstart",
     .handler = dev_ptstart,
     .reply_size = NPC_HEADER_LEN,
     .roles = UNIT,
     .port_at = offsetof(PrintTestStartRequest, PTestPortNum),
     .rx = {{{" port=", offsetof(PrintTestStartRequest, PTestPortNum)}}}},
    {.req = SimReq::PtBlock,
     .function = FUNC_CMD,
     .subfunction = SUB_PTBLOCK,
     .name = "ptblock",
     .handler = dev_ptblock,
     .reply_size = NPC_HEADER_LEN,
     .roles = UNIT,
     .port_at = offsetof(PrintTestBlockRequest, PTestPortNum),
     .rx = {{{" port=", offsetof(PrintTestBlockRequest, PTestPortNum)},
             {" block=", offsetof(PrintTestBlockRequest, PTestBlockNum)},
             {" len=", offsetof(PrintTestBlockRequest, PTestBlockLen)},
             {" flag=", offsetof(PrintTestBlockRequest, PTestBlockFlag)}}}},
    {.req = SimReq::PrintRcv,
     .function = FUNC_CMD,
     .subfunction = SUB_PRINTRCV,
     .name = "printrcv",
     .handler = dev_printrcv,
     .reply_size = sizeof(PrintRcvReply),
     .roles = TESTER,
     .port_at = offsetof(PrintRcvRequest, PrintRcvPort),
     .echo_at = offsetof(PrintRcvReply, PrintRcvPort),
     .rx = {{{" port=", offsetof(PrintRcvRequest, PrintRcvPort)}}},
     .tx = {{{" port=", offsetof(PrintRcvReply, PrintRcvPort)}}}},
    {.req = SimReq::PrintStatus,
     .function = FUNC_CMD,
     .subfunction = SUB_PRINTSTATUS,
     .name = "printstatus",
     .handler = dev_printstatus,
     .reply_size = sizeof(PrintStatusReply),
     .roles = UNIT,
     .port_at = offsetof(PrintStatusRequest, PrinterPortNum),
     .echo_at = offsetof(PrintStatusReply, PrinterPortNum),
     .rx = {{{" port=", offsetof(PrintStatusRequest, PrinterPortNum)}}},
     .tx = {{{" port=", offsetof(PrintStatusReply, PrinterPortNum)},
             {" pstatus=", offsetof(PrintStatusReply, PrinterStatus)}}}},
    {.req = SimReq::DlRequest,
     .function = FUNC_CMD,
     .subfunction = SUB_DLREQUEST,
     .name = "dlrequest",
     .handler = dev_dlrequest,
     .reply_size = NPC_HEADER_LEN,
     .roles = UNIT},
    {.req = SimReq::DlBlock,
     .function = FUNC_CMD,
     .subfunction = SUB_DLBLOCK,
     .name = "dlblock",
     .handler = dev_dlblock,
     .reply_size = sizeof(DownloadReply),
     .roles = UNIT,
     .block_at = offsetof(DownloadBlockRequest, DLoadBlockNum),
     .echo_at = offsetof(DownloadReply, DLoadBlockNum),
     .rx = {{{" block=", offsetof(DownloadBlockRequest, DLoadBlockNum)},
             {" len=", offsetof(DownloadBlockRequest, DLoadBlockLen)},
             {" flag=", offsetof(DownloadBlockRequest, DLoadBlockFlag)}}},
     .tx = {{{" block=", offsetof(DownloadReply, DLoadBlockNum)}}}},
    {.req = SimReq::GetConfig,
     .function = FUNC_CMD,
     .subfunction = SUB_GETCONFIG,
     .name = "getconfig",
     .handler = dev_ok,
     .reply_size = NPC_HEADER_LEN,
     .roles = UNIT,
     .rx = {{{" configblock=", offsetof(GetConfigRequest, ConfigBlockNum)}}}},
};

// The CRC-32 of zip and gzip, which common tools compute for the image file as well.
// It is worked out just after the last acknowledgement, so it must be quick.
uint32_t dev_crc32(const std::vector<uint8_t> &b, size_t n) {
    // Limits n to the buffer, so a length larger than the image cannot read past its end.
    if (n > b.size()) n = b.size();
    // The inner call with Z_NULL yields zlib's starting value. crc32_z takes its length as size_t,
    // so n needs no narrowing.
    return (uint32_t)crc32_z(crc32_z(0, Z_NULL, 0), b.data(), n);
}

// The SHA-256 of the first n bytes in lower-case hex, as sha256sum and the station's record
// name an image: what a unit received can be held against the record of its pass.
std::string dev_sha256_hex(const std::vector<uint8_t> &b, size_t n) {
    if (n > b.size()) n = b.size();
    sha256_ctx c;
    sha256_init(&c);
    sha256_update(&c, n, b.data());
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256_digest(&c, sizeof d, d);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : d) {
        // High half first: 0xAF becomes "af". The 32 bytes of the digest give 64 characters.
        s.push_back(hex[v >> 4]);
        s.push_back(hex[v & 15]);
    }
    return s;
}

}  // namespace

// Returns null for SimReq::None and SimReq::Unknown, which have no table entry; callers must
// expect that.
const SimReqKind *sim_req_kind(SimReq r) {
    for (const SimReqKind &k : DEV_REQUESTS)
        if (k.req == r) return &k;
    return nullptr;
}

// Both codes have to match, since many requests share FUNC_CMD and differ only in the subfunction.
SimReq sim_classify(uint16_t function, uint16_t subfunction) {
    for (const SimReqKind &k : DEV_REQUESTS)
        if (k.function == function && k.subfunction == subfunction) return k.req;
    return SimReq::Unknown;
}

const char *sim_req_name(SimReq r) {
    if (const SimReqKind *k = sim_req_kind(r)) return k->name;
    return r == SimReq::None ? "any" : "unknown";
}

// Leaves *out untouched when the name is not in the table. The words "any" and "unknown" from
// sim_req_name are not accepted back.
bool sim_req_by_name(const std::string &name, SimReq *out) {
    for (const SimReqKind &k : DEV_REQUESTS)
        if (name == k.name) {
            *out = k.req;
            return true;
        }
    return false;
}

bool sim_conn_open(const SimDevice *d, const uint8_t conn[2]) { return dev_conn_slot(d, conn) >= 0; }

// Carries out what dev_ask_restart recorded. With nothing pending it returns at once, so it may be
// called again without restarting the device twice.
void sim_start_pending(SimState *st, SimDevice *d) {
    if (d->pending == SimRestart::None) return;
    const bool reset = d->pending == SimRestart::FactoryReset;
    const int ms = reset ? d->reset_ms : d->reboot_ms;
    if (reset) {
        // Here firmware before 1.34 takes over an address set earlier by dev_setmac. A plain
        // reboot keeps both the name and the chosen medium.
        memcpy(d->name_mac, d->node, 6);
        d->medium = 1;
    }
    sim_log(st, d->tag.c_str(), "EVENT %s, unreachable for %.3f s", reset ? "factory reset" : "reboot", ms / 1000.0);
    d->pending = SimRestart::None;
    d->unreachable_until = sim_now(st) + ms;
    dev_forget_conns(d);
    // An unfinished download does not survive the restart; the station has to begin again with a
    // download request.
    d->dl_active = false;
}

void sim_download_done(SimState *st, SimDevice *d) {
    // Both values were left by dev_dlblock_store. They are read before the block count is set back
    // to 0, as the log line below still needs them.
    const int blocks = d->dl_finish_blocks;
    const size_t bytes = d->dl_finish_bytes;
    d->dl_finish_blocks = 0;
    d->dl_done++;
    // What is hashed and saved is limited to the bytes the buffer really holds.
    const size_t n = d->dl_image.size() < bytes ? d->dl_image.size() : bytes;
    sim_log(st, d->tag.c_str(), "EVENT download complete blocks=%d bytes=%zu crc32=%08X sha256=%s", blocks, bytes,
            dev_crc32(d->dl_image, n), dev_sha256_hex(d->dl_image, n).c_str());
    if (st->download_dir.empty()) {
        sim_release_image(d);
        return;
    }
    // The running count keeps a second download to the same unit from overwriting the first: unit3
    // gives unit3-1.bin, then unit3-2.bin.
    std::string path = st->download_dir + "/" + d->tag + "-" + std::to_string(d->dl_done) + ".bin";
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(d->dl_image.data(), 1, n, f) == n;
    // The file is closed even after a failed write. The result of fclose counts too, because
    // buffered data may only reach the disk, or fail to, at that point.
    if (f) ok = (fclose(f) == 0) && ok;
    sim_log(st, d->tag.c_str(), "EVENT download %s %s", ok ? "saved" : "not saved to", path.c_str());
    sim_release_image(d);
}

void sim_release_image(SimDevice *d) {
    // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
    // capacity. Afterwards dev_dl_expected refuses blocks until a new download request allocates
    // the buffer again.
    std::vector<uint8_t>().swap(d->dl_image);  // a shift of units must not keep 512 KB each
}
