// qcsim's shared records: the scenario (testers, extra devices, units and their faults),
// the running state of the simulated fixture, and the functions its files share.
// Times are simulated milliseconds; the clock rate turns them into real time.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wire/wire.h"
#include "netpipe/config.h"
#include "netpipe/netpipe.h"

// The requests by their scenario names (discover ping connect close setmac ...).
enum class SimReq : uint8_t {
    None,
    Discover,
    Ping,
    Connect,
    Close,
    SetMac,
    LanMedia,
    Factory,
    PtStart,
    PtBlock,
    PrintRcv,
    PrintStatus,
    DlRequest,
    DlBlock,
    GetConfig,
    Unknown
};
// A set of requests: one bit per SimReq.
constexpr uint32_t sim_req_bit(SimReq r) { return 1u << (unsigned)r; }

enum class SimFaultKind : uint8_t {
    Silent,
    NoReply,
    Status,
    OtherNode,
    LateDuplicate,
    Stray,
    WrongBlock,
    LoopbackCorrupt,
    WrongPort,
    PrinterStatus,
    WrongName,
    WrongModel,
    ServerStatus,
    PingMissAfterMedia,
    IpxLength,
    Cut,
    Pad,
    Fill,
    Impostor,
    StaleCopy,
    SeqAfterMedia
};

struct SimFault {
    SimFaultKind kind = SimFaultKind::Silent;
    SimReq request = SimReq::None;  // None: every request the kind applies to
    int block = -1;                 // download block number, -1 any
    int port = -1;                  // wire port number, -1 any
    int value = 1;                  // Status, printer status, wrong block number, lengths, fill byte
    int offset = 0;                 // loopback-corrupt: byte index in PrintRcvData
    int times = -1;                 // how often it still fires, -1 without end
    int delay_ms = -1;              // late-duplicate, stray: -1 the kind's default
    int pings = 1;                  // ping-miss-after-media
    int medium = -1;                // the medium a selection asks for, -1 any
    uint8_t node[6] = {};           // othernode
    bool node_given = false;
    std::string text;  // wrong-name, wrong-model
    bool value_given = false;
};

enum class SimRole : uint8_t { Tester, Device, Unit };
constexpr uint8_t sim_role_bit(SimRole r) { return (uint8_t)(1u << (unsigned)r); }

// What a unit does once the station closes the connection that asked for it.
enum class SimRestart : uint8_t { None, FactoryReset, Reboot };

// The bytes of a version field (ROMVersion, FWVersion) as they travel.
constexpr int SIM_VER_LETTER = 1, SIM_VER_MINOR = 2, SIM_VER_MAJOR = 3;

constexpr int SIM_PORTS = 4;        // port records of a device info reply
constexpr int SIM_CONNS = 8;        // open connections a device keeps
constexpr int SIM_PORT_BUF = 4096;  // bytes a tester port keeps until asked
constexpr int SIM_DL_BLOCKS = 512;
constexpr int SIM_DL_BLOCK = 1024;

struct SimDevice {
    SimRole role = SimRole::Unit;
    std::string tag;        // "tester", "tester2", "device1", "unit3": the log's device names
    int line = 0;           // scenario line of its block
    uint8_t node[6] = {};   // a unit's node is its current MAC address
    uint8_t label[6] = {};  // the address printed on a unit's label
    std::string model = "PS-1000";
    std::string hw = "A1";
    uint8_t rom[4] = {0, 0, 0, 1};  // wire order, SIM_VER_*
    uint8_t fw[4] = {0, 0, 34, 1};
    std::string name;  // fixed server name; unused while name_auto
    bool name_auto = true;
    std::string location;
    int status_bit = 0;
    bool bnc = false, fast = false;
    std::string ports = "P";     // one type letter per port record
    int numofport = -1;          // -1: the number of port letters
    double loss = 0;             // of requests and of replies
    double reply_loss = 0;       // of replies alone
    uint32_t loss_requests = 0;  // the requests both losses hit (sim_req_bit), 0 all
    int delay_ms = 0;
    int settle_ms = 3000, reset_ms = 5000, reboot_ms = 5000;
    // The SequenceNumber of its replies: -1 the request's, -2 the request's bytes swapped,
    // else that number.
    int seq_reply = -1;
    std::vector<SimFault> faults;

    // running state
    uint8_t name_mac[6] = {};  // the address an automatic server name is made of
    double unreachable_until = 0;
    int medium = 1;
    int ping_miss_left = 0;
    bool stale_due = false;          // stale-copy: the next ping meets a copy of last_ping
    std::vector<uint8_t> last_ping;  // the last ping reply sent, as it went
    int seq_after_media = -1;        // seq-after-media: the number replies carry now, -1 none
    bool addressed = false;          // a request came to its own node since it was attached
    uint8_t conns[SIM_CONNS][2] = {};
    bool conn_used[SIM_CONNS] = {};
    int conn_next = 0;
    uint16_t conn_counter = 0;
    int print_port = 0;  // port of the open print test, 0 none
    // A factory reset or the reboot after a download starts when the station closes the
    // connection that asked for it, so the close is still answered; without a close, once
    // the station can no longer be resending.
    SimRestart pending = SimRestart::None;
    double pending_at = 0;
    uint8_t pending_conn[2] = {};
    uint8_t last_closed[2] = {};
    bool has_last_closed = false;
    bool dl_active = false;
    int dl_next = 0;
    int dl_last_ack = -1;
    bool dl_fresh = false;  // the last block that came was stored just now
    std::vector<uint8_t> dl_image;
    int dl_done = 0;           // completed downloads
    int dl_finish_blocks = 0;  // a download just completed, to be checked and recorded
    size_t dl_finish_bytes = 0;
};

struct SimScenario {
    std::vector<SimDevice> testers, devices, units;
    uint32_t seed = 1;
};

// Parses a scenario; on failure false and "NAME:LINE: message" in err. Without a
// [tester] block the default tester is added.
bool sim_parse_scenario(const std::string &text, const char *name, SimScenario *out, std::string *err);
void sim_default_scenario(SimScenario *out);  // a tester and three units
// Parses "KIND key=value ..."; false with a message in err.
bool sim_parse_fault(const std::string &spec, SimFault *out, std::string *err);
// Applies one "key = value" of a [unit] (or [tester], [device]) block to a device.
bool sim_apply_key(SimDevice *d, const std::string &key, const std::string &value, std::string *err);
const char *sim_req_name(SimReq r);  // "any" for None
bool sim_req_by_name(const std::string &name, SimReq *out);
const char *sim_fault_name(SimFaultKind k);
void sim_describe_scenario(const SimScenario &sc, FILE *out);
// The words of a line, split at blanks.
std::vector<std::string> sim_words(const std::string &line);

// ---- the running fixture ------------------------------------------------------------

struct SimPending {
    double due = 0;  // simulated ms
    bool is_request = false;
    std::string tag;  // device a delayed request is for
    uint8_t dst[6] = {}, src[6] = {};
    std::vector<uint8_t> ipx;
};

struct SimState {
    SimScenario sc;
    int attached = -1;  // index into sc.units, -1 none
    int next_unit = 0;  // the one `next` attaches
    bool auto_mode = false;
    bool exit_on_eof = false;
    FrameType frame = FrameType::EthernetII;
    NetPipe pipe{};
    double rate = 1;
    uint64_t rng[2] = {1, 2};  // random streams by SimDir, set by sim_seed
    std::vector<SimPending> pending;
    bool in_run_due = false;                   // sim_run_due is sending what is due
    std::vector<uint8_t> port_buf[SIM_PORTS];  // what arrived on each tester port
    FILE *log = nullptr;
    size_t log_unwritten = 0;        // bytes of whole lines still in the log's buffer
    double log_unwritten_since = 0;  // monotonic seconds of the oldest of them
    std::string download_dir;
    double start_real = 0;  // monotonic seconds at start
    bool quit = false;
};

double sim_now(const SimState *st);  // simulated ms since start
double sim_real_now();               // monotonic seconds
SimDevice *sim_attached(SimState *st);
// Calls fn for each active device: the testers, the extra devices and the unit attached
// when it starts (a request that attaches another unit does not reach that one too).
template <typename Fn>
void sim_for_active(SimState *st, Fn fn) {
    SimDevice *unit = sim_attached(st);
    for (auto &d : st->sc.testers) fn(&d);
    for (auto &d : st->sc.devices) fn(&d);
    if (unit) fn(unit);
}
void sim_attach(SimState *st, int index);  // -1 detaches
bool sim_reachable(const SimState *st, const SimDevice *d);
void sim_auto_name(const uint8_t mac[6], char out[16]);

// A frame arrived (any of the four types); routes it to the devices it is meant for.
void sim_frame_in(SimState *st, const uint8_t *frame, size_t len);
// Handles one request for a device; eth_src is the requester's frame source.
void sim_handle(SimState *st, SimDevice *d, const uint8_t *ipx, size_t len, const uint8_t eth_src[6]);
// Sends a packet at a simulated time: at once when it is due and nothing due earlier
// waits, queued otherwise.
void sim_send_at(SimState *st, double due, const uint8_t dst[6], const uint8_t src[6], const uint8_t *ipx,
                 size_t ipx_len);
void sim_run_due(SimState *st);
double sim_next_due(const SimState *st);  // -1 nothing pending
// Random draws, reproducible from the scenario's seed, in two independent streams: one
// for requests coming in, one for replies going out.
enum class SimDir : uint8_t { In = 0, Out = 1 };
void sim_seed(SimState *st, uint64_t seed);
uint32_t sim_random(SimState *st, SimDir dir);        // 0 .. 2^31-1
bool sim_chance(SimState *st, SimDir dir, double p);  // true with probability p
// Whether the device's loss rates take this packet (a request on its way in, or the reply
// to it); draws from the direction's stream only for a rate that applies.
bool sim_lost(SimState *st, const SimDevice *d, SimReq req, SimDir dir);

// ---- log lines ----------------------------------------------------------------------

// A log line's text put together without printf, for the lines of every request and
// reply (the formatting would otherwise cost more than the rest of a reply). What does
// not fit is cut off.
struct SimLine {
    char text[512];
    size_t len = 0;
};
inline void sim_line_str(SimLine *l, const char *s) {
    // The pieces are short: a plain loop beats working out the length first.
    while (*s && l->len < sizeof l->text) l->text[l->len++] = *s++;
}
void sim_line_uint(SimLine *l, unsigned long v, int width = 0, char pad = ' ');
void sim_line_hex(SimLine *l, const uint8_t *b, int n);  // 2n hex digits
void sim_line_hex16(SimLine *l, unsigned v);             // 4 hex digits
void sim_line_add(SimLine *l, const SimLine &more);
// A note for a reply's line: set replaces what is there, add puts it after a blank.
void sim_note_set(SimLine *note, const char *text);
void sim_note_add(SimLine *note, const char *text);
// The start every RX/TX/LOST line shares: "DIR FFFF/SSSS name seq=N conn=HHHH".
void sim_line_head(SimLine *l, const char *dir, unsigned function, unsigned subfunction, SimReq kind, unsigned seq,
                   const uint8_t *conn);
void sim_log_line(SimState *st, const char *tag, const SimLine &l);

// One log line: "[   12.345] TAG TEXT".
void sim_log(SimState *st, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The log goes out in whole lines, at most SIM_LOG_DELAY_MS after a line was logged (or
// sooner once much has piled up), and at once after every control command: one write
// per request would cost a firmware transfer a good part of its time.
constexpr double SIM_LOG_DELAY_MS = 20;
void sim_log_write(SimState *st);  // writes out what is buffered
void sim_log_write_if_due(SimState *st);
int sim_log_due_in_ms(const SimState *st);         // until the buffer is due, -1 when empty
void sim_hex(const uint8_t *b, int n, char *out);  // 2n hex digits

// ---- requests and replies -----------------------------------------------------------

// A request as the devices see it: the IPX header and the management message.
struct SimRequest {
    IPXHeader head{};
    uint8_t msg[IPX_DATA_LEN];  // the message, zero beyond what arrived (sim_handle fills it)
    size_t msg_len = 0;
    uint8_t eth_src[6] = {};
    bool broadcast = false;
    SimReq req = SimReq::Unknown;
    uint16_t function = 0, subfunction = 0, seq = 0;
    uint8_t conn[2] = {};
};
static_assert(sizeof(PrintStatusRequest) <= IPX_DATA_LEN && sizeof(DownloadBlockRequest) <= IPX_DATA_LEN);
// A 16-bit body field of the request at an offsetof() of its record.
inline WORD sim_field(const SimRequest &r, size_t at) { return at + 2 <= sizeof r.msg ? le16(r.msg + at) : 0; }

// A reply message; it lives on the stack, so answering a request allocates nothing.
struct SimMsg {
    static constexpr size_t MAX = 1024;
    uint8_t b[MAX];  // the first n bytes are the message
    size_t n = 0;
};
// Writes a 16-bit body field at an offsetof() of the reply's record; a field past the
// message's end is not written.
inline void sim_put_field(SimMsg *m, size_t at, WORD v) {
    if (at + 2 <= m->n) put_le16(m->b + at, v);
}
inline void sim_set_status(SimMsg *m, WORD status) { sim_put_field(m, offsetof(NpcHeader, Status), status); }

// What the faults that pick a request by its kind, download block or port look at.
struct SimSubject {
    SimReq req = SimReq::Unknown;
    int block = -1, port = -1;
    int medium = -1;  // of a medium selection
};

// One request on its way through a device: what the handlers read and the note they
// leave for the reply's log line.
struct SimCall {
    SimState *st;
    SimDevice *d;
    const SimRequest *r;
    SimSubject subject;
    SimLine note;
};
using SimHandler = SimMsg (*)(SimCall *c);

// A key field of a request or reply for its log line: a 16-bit body field at an
// offsetof() of its record, or `hex` bytes there as hex digits.
struct SimField {
    const char *label = nullptr;  // " port=", nullptr ends the list
    uint16_t at = 0;
    uint8_t hex = 0;
};

// One kind of request: how it is recognised, named, carried out and logged.
struct SimReqKind {
    SimReq req;
    WORD function, subfunction;
    const char *name;  // in the log and in request=
    SimHandler handler;
    uint16_t reply_size;           // the reply record
    uint8_t roles;                 // sim_role_bit of the devices that carry it out
    int16_t port_at = -1;          // offsetof the port number in the request, -1 none
    int16_t block_at = -1;         // offsetof the download block number, -1 none
    int16_t medium_at = -1;        // offsetof the medium asked for, -1 none
    uint16_t echo_at = 0;          // offsetof where the reply repeats that number, 0 nowhere
    std::array<SimField, 4> rx{};  // logged from the request
    std::array<SimField, 2> tx{};  // logged from the reply
};
// The kind of a request by its codes, nullptr for one that no device knows.
const SimReqKind *sim_req_kind(SimReq r);
SimReq sim_classify(uint16_t function, uint16_t subfunction);

// The Status of a command outside an open connection, and of a request the device does
// not carry out.
constexpr uint16_t SIM_ST_NOCONN = 0x0101;
constexpr uint16_t SIM_ST_UNSUPPORTED = 1;
bool sim_conn_open(const SimDevice *d, const uint8_t conn[2]);

// Reply message of the given size (at most SimMsg::MAX) with the request's header fields
// echoed, zero after them.
SimMsg sim_reply_msg(const SimRequest &r, size_t size, uint16_t status);
// The device record (a ServerInfo) of a device info reply; fill goes into the unused
// bytes of its text fields, where a device that keeps them clean has zeros.
void sim_device_info(SimState *st, const SimDevice *d, uint8_t *info, uint8_t fill = 0);
// The device record into a reply at ServerInfo's place, bent by a `fill` fault.
void sim_put_info(SimCall *c, SimMsg *rep);

// The first fault of the kind that picks this subject, or nullptr; it is not used up.
const SimFault *sim_find_fault(const SimDevice *d, SimFaultKind kind, const SimSubject &s);
// Counts a fault the caller applies now (its times= runs down).
void sim_use_fault(SimDevice *d, const SimFault *f);
// A fault of the kind that still fires, whatever its request: the ones that describe the
// device itself (wrong-name, wrong-model, server-status).
const SimFault *sim_device_fault(const SimDevice *d, SimFaultKind kind);

// How a reply's packet leaves: from another node, and bent by the shaping faults.
struct SimShape {
    const uint8_t *from = nullptr;  // othernode: the node it comes from
    int ipx_length = -1;            // the IPX Length field forced to this, -1 the true one
    int cut = -1;                   // the message cut to this many bytes, -1 whole
    int pad = 0;                    // junk after the packet in the frame
};
// Sends a reply message from the device (or from the shape's node) to the requester,
// with the device's delay and loss; extra_ms delays it further.
void sim_reply(SimState *st, SimDevice *d, const SimRequest &r, const SimMsg &msg, const SimLine &note, double extra_ms,
               const SimShape &shape);
void sim_describe_msg(const SimRequest &r, SimLine *l);  // the request's key fields
// The server name a device reports, zero-padded; returns the length of its bytes.
size_t sim_server_name(const SimDevice *d, char out[16]);
void sim_start_pending(SimState *st, SimDevice *d);
// Records a download that has just completed: its CRC-32 in the log, the image on disk.
void sim_download_done(SimState *st, SimDevice *d);
// Gives back a unit's image buffer (after its download, or when it is taken off the
// fixture); blocks are only stored while a download has one.
void sim_release_image(SimDevice *d);

// Control commands of stdin; the answer goes to out.
void sim_command(SimState *st, const std::string &line, FILE *out);

// Writes the firmware image (fwimage.cpp); kind nullptr or "" for a valid image.
bool sim_fwimage(const char *path, const char *kind, std::string *err);
bool sim_fwimage_build(const char *kind, std::vector<uint8_t> *out, std::string *err);
extern const char *const SIM_FWIMAGE_KINDS[];
