// qcsim on a hub, spoken to with raw frames as the station would: discovery of the
// tester, pings of tester and unit, a connection, and a MAC write that the unit follows.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "ipxapic/ipxapic.h"
#include "netpipe/ethframe.h"
#include "netpipe/netpipe.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/testenv.h"

namespace {

const uint8_t STATION[6] = {0x02, 0x51, 0x43, 0x00, 0x00, 0x01};
const uint8_t TESTER[6] = {0x02, 0x51, 0x43, 0x97, 0x00, 0x01};
const uint8_t UNIT[6] = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
const uint8_t BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

const char *const SCENARIO =
    "[tester]\n"
    "fw = 2.20a\n"
    "bnc = 1\n"
    "fast = 1\n"
    "ports = P S U\n"
    "[unit]\n"
    "mac = 00FF12345678\n"
    "model = PS-2000\n"
    "hw = B2\n"
    "rom = 1.05\n"
    "fw = 1.34\n"
    "settle = 1\n";

struct Reply {
    uint8_t src[6];
    FrameType type;
    std::vector<uint8_t> ipx;
    const uint8_t *msg() const { return ipx.data() + 30; }
    size_t msg_len() const { return ipx.size() - 30; }
};

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sends one request from the station's node and socket, as the encoders lay it out.
void send_request(NetPipe *p, const uint8_t dst[6], uint16_t fn, uint16_t sub, uint16_t seq, const uint8_t conn[2],
                  const std::vector<uint8_t> &body = {}, FrameType type = FrameType::EthernetII) {
    std::vector<uint8_t> ipx(30 + 20 + body.size(), 0);
    put_be16(&ipx[0], 0xFFFF);
    put_be16(&ipx[2], (WORD)ipx.size());
    ipx[5] = 4;
    memcpy(&ipx[10], dst, 6);
    ipx[16] = 0x90;
    ipx[17] = 0x98;
    memcpy(&ipx[22], STATION, 6);
    ipx[28] = 0x40;
    ipx[29] = 0x00;
    uint8_t *m = &ipx[30];
    put_le16(m, 0xFFFF);
    if (conn) memcpy(m + 4, conn, 2);
    put_be16(m + 6, seq);
    put_be16(m + 12, fn);
    put_be16(m + 14, sub);
    if (!body.empty()) memcpy(m + 20, body.data(), body.size());
    uint8_t frame[ETH_MAX_FRAME];
    size_t n = eth_build(type, dst, STATION, ipx.data(), ipx.size(), frame, sizeof frame);
    ASSERT_GT(n, 0u);
    ASSERT_EQ(p->send(p, frame, n), (ssize_t)n);
}

// Frames for the station's node for the given time, or until `want` of them are taken;
// take(frame, len) says whether it keeps one.
template <typename Take>
void receive(NetPipe *p, double seconds, size_t want, Take take) {
    size_t taken = 0;
    double end = now_s() + seconds;
    while (now_s() < end && (want == 0 || taken < want)) {
        pollfd pfd{p->fd(p), POLLIN, 0};
        if (poll(&pfd, 1, 10) <= 0) continue;
        uint8_t frame[2048];
        ssize_t n = p->recv(p, frame, sizeof frame);
        if (n < 14 || memcmp(frame, STATION, 6) != 0) continue;
        if (take(frame, (size_t)n)) taken++;
    }
}

// Collects the IPX replies to the station's socket for the given time, or until `want`
// of them have come.
std::vector<Reply> collect(NetPipe *p, double seconds, size_t want = 0) {
    std::vector<Reply> out;
    receive(p, seconds, want, [&](const uint8_t *frame, size_t n) {
        EthView v;
        if (!eth_parse(frame, n, &v) || v.ipx_len < 50 || v.ipx[16] != 0x40 || v.ipx[17] != 0x00) return false;
        Reply r;
        memcpy(r.src, v.src, 6);
        r.type = v.type;
        r.ipx.assign(v.ipx, v.ipx + v.ipx_len);
        out.push_back(r);
        return true;
    });
    return out;
}

// The frames for the station as they arrive: Ethernet header, packet, and whatever
// follows the packet.
std::vector<std::vector<uint8_t>> collect_frames(NetPipe *p, double seconds, size_t want) {
    std::vector<std::vector<uint8_t>> out;
    receive(p, seconds, want, [&](const uint8_t *frame, size_t n) {
        out.emplace_back(frame, frame + n);
        return true;
    });
    return out;
}

const Reply *from(const std::vector<Reply> &rs, const uint8_t node[6]) {
    for (const auto &r : rs)
        if (memcmp(r.src, node, 6) == 0) return &r;
    return nullptr;
}

class SimWire : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void start(const std::vector<std::string> &args, const char *scenario = SCENARIO) {
        if (opened) netpipe_close(&pipe);
        sim_stop(&sim);
        opened = false;
        std::string err;
        ASSERT_TRUE(sim_start(&sim, scenario, 20, &err, args)) << err;
        char perr[256] = "";
        ASSERT_TRUE(netpipe_open(sim.locator.c_str(), &pipe, perr, sizeof perr)) << perr;
        opened = true;
    }
    void TearDown() override {
        if (HasFailure()) printf("qcsim log:\n%s", sim_log_text(&sim).c_str());
        if (opened) netpipe_close(&pipe);
        sim_stop(&sim);
    }
    SimFixture sim;
    NetPipe pipe{};
    bool opened = false;
};

TEST_F(SimWire, DiscoverFindsTesterWithItsRecord) {
    send_request(&pipe, BCAST, FUNC_NOCONN, SUB_DISCOVER, 0, nullptr);
    std::vector<Reply> rs = collect(&pipe, 1.0);
    const Reply *t = from(rs, TESTER);
    ASSERT_NE(t, nullptr);
    ASSERT_GE(t->msg_len(), sizeof(DeviceInfoReply));
    DeviceInfoReply rep;
    memcpy(&rep, t->msg(), sizeof rep);
    EXPECT_EQ(be16(&rep.Header.Function), FUNC_NOCONN);
    EXPECT_EQ(be16(&rep.Header.SubFunction), SUB_DISCOVER);
    const BYTE name[15] = {'R', 'I', 'R', 'I', 'D', 'U', '9', '7', '0'};
    EXPECT_EQ(memcmp(rep.Info.DeviceInfo.ServerName, name, 15), 0);
    const BYTE fw[4] = {0, 'a', 20, 2};
    EXPECT_EQ(memcmp(rep.Info.DeviceInfo.FWVersion, fw, 4), 0);
    EXPECT_EQ(rep.Info.DeviceInfo.Protocol[1], 0xC0);
    EXPECT_EQ(le16(&rep.Info.NumOfPort), 3);
    EXPECT_EQ(rep.Info.PortInfo[0].PrinterName[10], 'P');
    EXPECT_EQ(rep.Info.PortInfo[1].PrinterName[10], 'S');
    EXPECT_EQ(rep.Info.PortInfo[2].PrinterName[10], 'U');
    // Sent from the device socket back to the station's own address.
    EXPECT_EQ(t->ipx[28], 0x90);
    EXPECT_EQ(t->ipx[29], 0x98);
    EXPECT_EQ(memcmp(&t->ipx[22], TESTER, 6), 0);
    EXPECT_EQ(memcmp(&t->ipx[10], STATION, 6), 0);
}

TEST_F(SimWire, PingsConnectionAndMacWrite) {
    // The tester reports the attached unit in Location; the unit answers for itself.
    send_request(&pipe, TESTER, FUNC_NOCONN, SUB_PING, 1, nullptr);
    std::vector<Reply> rs = collect(&pipe, 0.5);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(memcmp(rs[0].msg() + 20 + 67, UNIT, 6), 0);

    send_request(&pipe, UNIT, FUNC_NOCONN, SUB_PING, 2, nullptr);
    rs = collect(&pipe, 0.5, 1);
    const Reply *u = from(rs, UNIT);
    ASSERT_NE(u, nullptr);
    const uint8_t *di = u->msg() + 20;
    EXPECT_STREQ((const char *)di + 20, "PS-2000");
    EXPECT_EQ(memcmp(di + 52, "PS-345678", 10), 0);  // name from the address, NUL after it
    EXPECT_EQ(di[3], 'B');                           // HWVersion shown last byte first
    EXPECT_EQ(di[2], '2');
    EXPECT_EQ(di[11], 1);
    EXPECT_EQ(di[10], 34);
    EXPECT_EQ(di[115] & 1, 0);

    // A connection to the tester: a non-zero id, echoed in the MAC write and the close.
    send_request(&pipe, TESTER, FUNC_NOCONN, SUB_CONNECT, 0, nullptr);
    rs = collect(&pipe, 0.5, 1);
    ASSERT_EQ(rs.size(), 1u);
    uint8_t conn[2];
    memcpy(conn, rs[0].msg() + 4, 2);
    EXPECT_NE(le16(conn), 0);
    EXPECT_EQ(le16(rs[0].msg() + 18), 0);

    const uint8_t NEWMAC[6] = {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};
    std::vector<uint8_t> body(8, 0);
    put_le16(&body[0], 1);
    memcpy(&body[2], NEWMAC, 6);
    send_request(&pipe, TESTER, FUNC_CMD, SUB_SETMAC, 1, conn, body);
    rs = collect(&pipe, 0.5, 1);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(be16(rs[0].msg() + 14), SUB_SETMAC);
    EXPECT_EQ(memcmp(rs[0].msg() + 4, conn, 2), 0);
    EXPECT_EQ(le16(rs[0].msg() + 18), 0);

    send_request(&pipe, TESTER, FUNC_CLOSE, SUB_CLOSE, 2, conn);
    rs = collect(&pipe, 0.5, 1);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(le16(rs[0].msg() + 18), 0);
    EXPECT_EQ(be16(rs[0].msg() + 6), 2);

    // A command on a connection that is closed now is refused.
    send_request(&pipe, TESTER, FUNC_CMD, SUB_SETMAC, 3, conn, body);
    rs = collect(&pipe, 0.5);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_NE(le16(rs[0].msg() + 18), 0);

    // After settling (1 s at rate 20) the unit answers under the new address, and with
    // firmware 1.34 its server name has followed it.
    ASSERT_TRUE(sim_wait_log(&sim, {"unit1 EVENT address 02A0B1C2D3E4"}));
    u = nullptr;
    for (uint16_t seq = 4; seq < 40 && !u; seq++) {  // pings go unanswered while it settles
        send_request(&pipe, NEWMAC, FUNC_NOCONN, SUB_PING, seq, nullptr);
        rs = collect(&pipe, 0.25, 1);
        u = from(rs, NEWMAC);
    }
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(memcmp(u->msg() + 20 + 52, "PS-C2D3E4", 10), 0);

    EXPECT_EQ(sim_log_lines(&sim, {"tester RX 0800/0003 connect seq=0 conn=0000"}).size(), 1u);
    EXPECT_EQ(sim_log_lines(&sim, {"tester TX 0802/0064 setmac seq=1", "status=0"}).size(), 1u);
}

// Without a command to write it out, the log still reaches the file soon after a
// request, in whole lines.
TEST_F(SimWire, LogIsWrittenOutSoonWithoutACommand) {
    send_request(&pipe, TESTER, FUNC_NOCONN, SUB_PING, 9, nullptr);
    ASSERT_EQ(collect(&pipe, 0.5, 1).size(), 1u);
    std::string text;
    for (double end = now_s() + 2; now_s() < end; usleep(5000)) {
        text = test_read_file(sim.log_path);
        if (text.find("tester TX 0800/0002 ping seq=9") != std::string::npos) break;
    }
    EXPECT_NE(text.find("tester RX 0800/0002 ping seq=9"), std::string::npos);
    EXPECT_NE(text.find("tester TX 0800/0002 ping seq=9"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(SimWire, TesterWithoutUnitIgnoresPingsButStillAnswersDiscovery) {
    ASSERT_TRUE(sim_send(&sim, "detach"));
    ASSERT_TRUE(sim_wait_log(&sim, {"EVENT no unit attached"}));
    send_request(&pipe, TESTER, FUNC_NOCONN, SUB_PING, 5, nullptr);
    EXPECT_TRUE(collect(&pipe, 0.5).empty());
    send_request(&pipe, BCAST, FUNC_NOCONN, SUB_DISCOVER, 6, nullptr);
    EXPECT_NE(from(collect(&pipe, 0.5), TESTER), nullptr);
    EXPECT_EQ(sim_log_lines(&sim, {"tester NOREPLY ping seq=5 (no unit attached)"}).size(), 1u);
}

// One request and the first reply from that node (an empty Reply when none comes).
Reply exchange(NetPipe *p, const uint8_t dst[6], uint16_t fn, uint16_t sub, uint16_t seq, const uint8_t conn[2],
               const std::vector<uint8_t> &body = {}) {
    send_request(p, dst, fn, sub, seq, conn, body);
    for (const Reply &r : collect(p, 2.0, 1))
        if (memcmp(r.src, dst, 6) == 0) return r;
    return Reply{};
}

uint16_t status_of(const Reply &r) { return r.ipx.size() >= 50 ? le16(r.msg() + 18) : 0xFFFF; }

// Opens a connection to the node; its ID goes to conn.
void open_conn(NetPipe *p, const uint8_t node[6], uint8_t conn[2]) {
    Reply r = exchange(p, node, FUNC_NOCONN, SUB_CONNECT, 0, nullptr);
    ASSERT_EQ(status_of(r), 0);
    memcpy(conn, r.msg() + 4, 2);
}

// A checksummed block body: checksum field, then `fields` 16-bit words, then the data.
std::vector<uint8_t> block_body(std::vector<uint16_t> lead, std::vector<uint16_t> fields, const uint8_t *data,
                                size_t len, size_t area) {
    std::vector<uint8_t> b(lead.size() * 2 + 2 + fields.size() * 2 + area, 0);
    size_t at = 0;
    for (uint16_t v : lead) put_le16(&b[at], v), at += 2;
    size_t sum_at = at;
    at += 2;
    for (uint16_t v : fields) put_le16(&b[at], v), at += 2;
    memcpy(&b[at], data, len);
    WORD s = CalculateCheckSum(&b[sum_at], (int16_t)(2 + fields.size() * 2 + len));
    put_le16(&b[sum_at], IPX_BlockChecksum(s));
    return b;
}

TEST_F(SimWire, LoopbackReachesTheTesterPortWithoutTheJobPrefix) {
    uint8_t pattern[506] = {0x1B, 0x01};
    for (int i = 2; i < 505; i++) pattern[i] = (uint8_t)(i * 7);
    Reply r = exchange(&pipe, UNIT, FUNC_NOCONN, SUB_CONNECT, 0, nullptr);
    ASSERT_EQ(status_of(r), 0);
    uint8_t conn[2];
    memcpy(conn, r.msg() + 4, 2);
    std::vector<uint8_t> port2 = {2, 0};
    EXPECT_EQ(status_of(exchange(&pipe, UNIT, FUNC_CMD, SUB_PTSTART, 1, conn, port2)), 0);
    std::vector<uint8_t> blk = block_body({2}, {0, 506, 1}, pattern, 506, 512);
    EXPECT_EQ(status_of(exchange(&pipe, UNIT, FUNC_CMD, SUB_PTBLOCK, 2, conn, blk)), 0);
    blk[10] ^= 1;  // a data byte: the sum no longer holds
    EXPECT_NE(status_of(exchange(&pipe, UNIT, FUNC_CMD, SUB_PTBLOCK, 3, conn, blk)), 0);
    EXPECT_EQ(status_of(exchange(&pipe, UNIT, FUNC_CLOSE, SUB_CLOSE, 4, conn)), 0);

    r = exchange(&pipe, TESTER, FUNC_NOCONN, SUB_CONNECT, 0, nullptr);
    memcpy(conn, r.msg() + 4, 2);
    r = exchange(&pipe, TESTER, FUNC_CMD, SUB_PRINTRCV, 1, conn, port2);
    ASSERT_EQ(status_of(r), 0);
    ASSERT_GE(r.msg_len(), sizeof(PrintRcvReply));
    EXPECT_EQ(le16(r.msg() + 20), 2);
    EXPECT_EQ(memcmp(r.msg() + 22, pattern + 2, 504), 0);
    // What was asked for is gone; the next question finds the port empty.
    r = exchange(&pipe, TESTER, FUNC_CMD, SUB_PRINTRCV, 2, conn, port2);
    const uint8_t zeros[16] = {};
    EXPECT_EQ(memcmp(r.msg() + 22, zeros, 16), 0);
}

TEST_F(SimWire, DownloadIsCheckedAndRecorded) {
    std::string img_path = sim.dir + "/fw.bin";
    ASSERT_TRUE(sim_write_fwimage(img_path));
    std::string img = test_read_file(img_path);
    ASSERT_EQ(img.size(), 524288u);
    Reply r = exchange(&pipe, UNIT, FUNC_NOCONN, SUB_CONNECT, 0, nullptr);
    uint8_t conn[2];
    memcpy(conn, r.msg() + 4, 2);
    EXPECT_EQ(status_of(exchange(&pipe, UNIT, FUNC_CMD, SUB_DLREQUEST, 1, conn)), 0);
    uint16_t seq = 2;
    for (int n = 0; n < 512; n++) {
        std::vector<uint8_t> blk = block_body({}, {(uint16_t)n, 1024, (uint16_t)(n == 511)},
                                              (const uint8_t *)img.data() + n * 1024, 1024, 1024);
        if (n == 100) {
            // A resend of the block just acknowledged is acknowledged again.
            std::vector<uint8_t> prev =
                block_body({}, {99, 1024, 0}, (const uint8_t *)img.data() + 99 * 1024, 1024, 1024);
            r = exchange(&pipe, UNIT, FUNC_CMD, SUB_DLBLOCK, seq - 1, conn, prev);
            EXPECT_EQ(le16(r.msg() + 20), 99);
            EXPECT_EQ(status_of(r), 0);
            // A block that skips ahead is refused.
            std::vector<uint8_t> ahead = block_body({}, {101, 1024, 0}, (const uint8_t *)img.data(), 1024, 1024);
            EXPECT_NE(status_of(exchange(&pipe, UNIT, FUNC_CMD, SUB_DLBLOCK, seq, conn, ahead)), 0);
        }
        r = exchange(&pipe, UNIT, FUNC_CMD, SUB_DLBLOCK, seq++, conn, blk);
        ASSERT_EQ(status_of(r), 0) << "block " << n;
        ASSERT_EQ(le16(r.msg() + 20), n);
    }
    EXPECT_EQ(status_of(exchange(&pipe, UNIT, FUNC_CLOSE, SUB_CLOSE, seq, conn)), 0);
    ASSERT_TRUE(sim_wait_log(&sim, {"unit1 EVENT download complete blocks=512 bytes=524288"}));
    ASSERT_TRUE(sim_wait_log(&sim, {"unit1 EVENT reboot"}));
    EXPECT_EQ(test_read_file(sim.download_dir + "/unit1-1.bin"), img);
}

// Simulated seconds of the first log line with all the pieces, -1 without one.
double log_time(const SimFixture *sim, const std::vector<std::string> &pieces) {
    std::vector<std::string> lines = sim_log_lines(sim, pieces);
    double t = -1;
    if (!lines.empty()) std::sscanf(lines[0].c_str(), "[%lf]", &t);
    return t;
}

// A factory reset and the reboot after the last block wait for the close of their
// connection, so a lost acknowledgement can still be made up by a resend; without a
// close they come only after the station's whole retry window.
TEST_F(SimWire, ResetAndRebootWaitForTheCloseOrTheWholeRetryWindow) {
    static const uint8_t image[1024] = {1, 2, 3};
    const std::vector<uint8_t> last = block_body({}, {0, 1024, 1}, image, 1024, 1024);
    const std::vector<uint8_t> no_body;
    struct Case {
        const char *name;
        uint16_t sub;  // the command that asks for it
        const std::vector<uint8_t> *body;
        const char *event;
    };
    const Case cases[] = {{"factory reset", SUB_FACTORY, &no_body, "unit1 EVENT factory reset"},
                          {"reboot", SUB_DLBLOCK, &last, "unit1 EVENT reboot"}};
    uint16_t seq = 0;
    for (const Case &c : cases) {
        int events = 0;
        for (bool close : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (close ? " with a close" : " without a close"));
            // Back from the previous case's restart (5 s, a quarter second here) first.
            Reply r;
            for (int i = 0; i < 100 && r.ipx.empty(); i++) {
                send_request(&pipe, UNIT, FUNC_NOCONN, SUB_CONNECT, seq++, nullptr);
                std::vector<Reply> rs = collect(&pipe, 0.05, 1);
                if (!rs.empty()) r = rs[0];
            }
            ASSERT_FALSE(r.ipx.empty());
            uint8_t conn[2];
            memcpy(conn, r.msg() + 4, 2);
            if (c.sub == SUB_DLBLOCK) {
                ASSERT_EQ(status_of(exchange(&pipe, UNIT, FUNC_CMD, SUB_DLREQUEST, seq++, conn)), 0);
            }
            ASSERT_EQ(status_of(exchange(&pipe, UNIT, FUNC_CMD, c.sub, seq++, conn, *c.body)), 0);
            const double asked = log_time(&sim, {"unit1 TX", "seq=" + std::to_string(seq - 1) + " "});
            // 10 s later (0.5 s here) a resend of the command is still answered in full.
            struct timespec pause {
                0, 500 * 1000000L
            };
            nanosleep(&pause, nullptr);
            r = exchange(&pipe, UNIT, FUNC_CMD, c.sub, seq++, conn, *c.body);
            ASSERT_FALSE(r.ipx.empty()) << "the unit restarted before the close";
            EXPECT_EQ(status_of(r), 0);
            if (close) {
                EXPECT_EQ(status_of(exchange(&pipe, UNIT, FUNC_CLOSE, SUB_CLOSE, seq++, conn)), 0);
                ASSERT_TRUE(sim_wait_log(&sim, {c.event}, ++events));
                send_request(&pipe, UNIT, FUNC_NOCONN, SUB_PING, seq++, nullptr);
                EXPECT_TRUE(collect(&pipe, 0.1).empty()) << "the unit answers while it restarts";
            } else {
                ASSERT_TRUE(sim_wait_log(&sim, {c.event}, ++events, 30));
                std::vector<std::string> lines = sim_log_lines(&sim, {c.event});
                double at = -1;
                std::sscanf(lines.back().c_str(), "[%lf]", &at);
                EXPECT_GE(at - asked, 36.0) << "four block sends 7 s apart and the close's four 2 s apart";
            }
        }
    }
}

TEST_F(SimWire, AnswersEveryFrameTypeInTheConfiguredOne) {
    start({"--frame", "ETHERNET_SNAP"});
    const FrameType types[] = {FrameType::EthernetII, FrameType::Ieee8023, FrameType::Ieee8022, FrameType::Snap};
    uint16_t seq = 0;
    for (FrameType t : types) {
        send_request(&pipe, TESTER, FUNC_NOCONN, SUB_PING, seq++, nullptr, {}, t);
        std::vector<Reply> rs = collect(&pipe, 2.0, 1);
        ASSERT_EQ(rs.size(), 1u) << (int)t;
        EXPECT_EQ(rs[0].type, FrameType::Snap);
    }
}

// Faults added at run time, each checked on the wire where its effect is subtle.
TEST_F(SimWire, FaultsBendTheReplies) {
    auto fault = [&](const std::string &spec, int n) {
        ASSERT_TRUE(sim_send(&sim, "fault " + spec));
        ASSERT_TRUE(sim_wait_log(&sim, {"control COMMAND fault"}, n));
    };
    // Refused once, then accepted.
    fault("status request=connect value=9 times=1", 1);
    Reply r = exchange(&pipe, UNIT, FUNC_NOCONN, SUB_CONNECT, 0, nullptr);
    EXPECT_EQ(status_of(r), 9);
    EXPECT_EQ(le16(r.msg() + 4), 0);
    r = exchange(&pipe, UNIT, FUNC_NOCONN, SUB_CONNECT, 0, nullptr);
    ASSERT_EQ(status_of(r), 0);
    uint8_t conn[2];
    memcpy(conn, r.msg() + 4, 2);

    // Instead of its reply, a packet with other codes 100 ms (5 ms real) later.
    fault("stray request=lanmedia times=1", 2);
    std::vector<uint8_t> medium = {2, 0};
    send_request(&pipe, UNIT, FUNC_CMD, SUB_LANMEDIA, 1, conn, medium);
    std::vector<Reply> rs = collect(&pipe, 0.5);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(be16(rs[0].msg() + 12), FUNC_NOCONN);
    EXPECT_EQ(be16(rs[0].msg() + 14), SUB_PING);

    // The reply from another node.
    fault("othernode request=lanmedia node=0251439999AA", 3);
    send_request(&pipe, UNIT, FUNC_CMD, SUB_LANMEDIA, 2, conn, medium);
    rs = collect(&pipe, 0.5, 1);
    ASSERT_EQ(rs.size(), 1u);
    const uint8_t other[6] = {0x02, 0x51, 0x43, 0x99, 0x99, 0xAA};
    EXPECT_EQ(memcmp(rs[0].src, other, 6), 0);
    EXPECT_EQ(memcmp(&rs[0].ipx[22], other, 6), 0);

    // Download: block 2 is first answered with a duplicate acknowledgement of block 1,
    // block 3 always with a wrong number.
    fault("late-duplicate request=dlblock block=2", 4);
    fault("wrong-block block=3 value=77", 5);
    EXPECT_EQ(status_of(exchange(&pipe, UNIT, FUNC_CMD, SUB_DLREQUEST, 3, conn)), 0);
    const uint8_t data[1024] = {};
    auto block = [&](uint16_t n) { return block_body({}, {n, 1024, 0}, data, 1024, 1024); };
    const int acks[][2] = {{0, 0}, {1, 1}, {2, 1}, {2, 2}, {3, 77}, {3, 77}};
    uint16_t seq = 4;
    for (const auto &a : acks) {
        r = exchange(&pipe, UNIT, FUNC_CMD, SUB_DLBLOCK, seq++, conn, block((uint16_t)a[0]));
        EXPECT_EQ(status_of(r), 0) << "block " << a[0];
        EXPECT_EQ(le16(r.msg() + 20), a[1]) << "block " << a[0];
    }
}

// A fault with times= is used up only by a request it is applied to: a selection of
// another medium, or a print block too short for the byte to change, leaves it be.
TEST_F(SimWire, FaultsAreUsedUpOnlyWhereTheyApply) {
    ASSERT_TRUE(sim_send(&sim, "fault ping-miss-after-media medium=2 times=1"));
    ASSERT_TRUE(sim_send(&sim, "fault loopback-corrupt offset=40 times=1"));
    ASSERT_TRUE(sim_wait_log(&sim, {"control COMMAND fault"}, 2));
    Reply r = exchange(&pipe, UNIT, FUNC_NOCONN, SUB_CONNECT, 0, nullptr);
    ASSERT_EQ(status_of(r), 0);
    uint8_t conn[2];
    memcpy(conn, r.msg() + 4, 2);
    uint16_t seq = 1;
    struct Step {
        uint8_t medium;
        bool ping_answered;
    };
    for (const Step &s : {Step{1, true}, Step{2, false}, Step{2, true}}) {
        EXPECT_EQ(status_of(exchange(&pipe, UNIT, FUNC_CMD, SUB_LANMEDIA, seq++, conn, {s.medium, 0})), 0);
        send_request(&pipe, UNIT, FUNC_NOCONN, SUB_PING, seq++, nullptr);
        EXPECT_EQ(collect(&pipe, 0.3, 1).size(), s.ping_answered ? 1u : 0u) << "medium " << (int)s.medium;
    }

    uint8_t data[100];
    for (int i = 0; i < 100; i++) data[i] = (uint8_t)(i + 1);
    EXPECT_EQ(status_of(exchange(&pipe, UNIT, FUNC_CMD, SUB_PTSTART, seq++, conn, {1, 0})), 0);
    const size_t lens[] = {10, 100, 100};
    for (size_t len : lens) {
        std::vector<uint8_t> blk = block_body({1}, {0, (uint16_t)len, 1}, data, len, 512);
        EXPECT_EQ(status_of(exchange(&pipe, UNIT, FUNC_CMD, SUB_PTBLOCK, seq++, conn, blk)), 0);
    }
    std::vector<uint8_t> want;
    for (size_t len : lens) want.insert(want.end(), data, data + len);
    want[10 + 40] ^= 0x01;  // in the second block: the first was too short for byte 40
    r = exchange(&pipe, TESTER, FUNC_NOCONN, SUB_CONNECT, 0, nullptr);
    memcpy(conn, r.msg() + 4, 2);
    r = exchange(&pipe, TESTER, FUNC_CMD, SUB_PRINTRCV, seq++, conn, {1, 0});
    ASSERT_GE(r.msg_len(), sizeof(PrintRcvReply));
    EXPECT_EQ(std::vector<uint8_t>(r.msg() + 22, r.msg() + 22 + want.size()), want);
}

// The faults that bend a reply's packet rather than its message, each seen in the frame:
// the IPX Length field, the bytes after the Ethernet header, the junk after the packet.
// Each is added with times=1, so the second reply is whole again.
TEST_F(SimWire, ShapingFaultsBendTheFrameOfOneReply) {
    uint8_t conn[2];
    ASSERT_NO_FATAL_FAILURE(open_conn(&pipe, UNIT, conn));
    const size_t ping = 30 + sizeof(DeviceInfoReply);
    const size_t pstatus = 30 + 1024;  // a printer status reply carries 1024 bytes of its record
    struct Case {
        const char *fault;
        uint16_t sub;         // SUB_PING, or SUB_PRINTSTATUS for port 1
        size_t length_field;  // the shaped reply's IPX Length
        size_t packet_bytes;  // what its frame carries after the Ethernet header
    };
    const Case cases[] = {
        {"ipx-length value=20", SUB_PING, 20, ping},  // shorter than the IPX header
        {"ipx-length value=1400", SUB_PING, 1400, ping},
        {"cut value=20", SUB_PING, 50, 50},         // the management header alone
        {"cut value=22", SUB_PRINTSTATUS, 52, 52},  // up to the port number
        {"pad value=40", SUB_PING, ping, ping + 40},
        {"pad value=1500", SUB_PRINTSTATUS, pstatus, 1492},  // as much as a SNAP frame would hold
    };
    uint16_t seq = 1;
    int faults = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        const bool is_ping = c.sub == SUB_PING;
        const size_t whole = is_ping ? ping : pstatus;
        ASSERT_TRUE(sim_send(&sim, "clear"));
        ASSERT_TRUE(
            sim_send(&sim, std::string("fault ") + c.fault + " times=1 request=" + (is_ping ? "ping" : "printstatus")));
        ASSERT_TRUE(sim_wait_log(&sim, {"control COMMAND fault"}, ++faults));
        for (int round = 0; round < 2; round++) {
            const uint16_t this_seq = seq++;
            send_request(&pipe, UNIT, is_ping ? FUNC_NOCONN : FUNC_CMD, c.sub, this_seq, is_ping ? nullptr : conn,
                         is_ping ? std::vector<uint8_t>{} : std::vector<uint8_t>{1, 0});
            std::vector<std::vector<uint8_t>> frames = collect_frames(&pipe, 2.0, 1);
            ASSERT_EQ(frames.size(), 1u);
            const std::vector<uint8_t> &f = frames[0];
            const uint8_t *ipx = f.data() + 14, *m = ipx + 30;
            EXPECT_EQ(be16(ipx + 2), round == 0 ? c.length_field : whole) << "round " << round;
            EXPECT_EQ(f.size() - 14, round == 0 ? c.packet_bytes : whole) << "round " << round;
            // What is there of the message is the reply's own; its header claims the whole.
            EXPECT_EQ(be16(m + 6), this_seq);
            EXPECT_EQ(be16(m + 14), c.sub);
            EXPECT_EQ(le16(m + 2), whole - 30);
            if (!is_ping) {
                EXPECT_EQ(le16(m + 20), 1);
            }
            if (round == 0 && c.packet_bytes > whole) {
                const long junk = (long)(f.size() - 14 - whole);
                EXPECT_LT(std::count(f.end() - junk, f.end(), 0), junk) << "the padding is zeros, not junk";
            }
            const std::string note = "(fault " + std::string(c.fault, strchr(c.fault, ' ')) + ")";
            EXPECT_EQ(sim_log_lines(&sim, {"unit1 TX", " seq=" + std::to_string(this_seq) + " ", note}).size(),
                      round == 0 ? 1u : 0u);
        }
    }
}

// fill: the unused bytes after the text of every text field of the device record carry
// the byte instead of zeros; the next reply is clean again (times=1).
TEST_F(SimWire, FillPutsItsByteAfterTheTextOfTheDeviceRecord) {
    ASSERT_TRUE(sim_send(&sim, "fault fill value=0xAA request=ping times=1"));
    ASSERT_TRUE(sim_send(&sim, "fault tester fill value=0x41 times=1"));
    ASSERT_TRUE(sim_wait_log(&sim, {"control COMMAND fault"}, 2));
    uint16_t seq = 1;
    auto info = [&](const uint8_t node[6]) {
        ServerInfo si{};
        Reply r = exchange(&pipe, node, FUNC_NOCONN, SUB_PING, seq++, nullptr);
        EXPECT_GE(r.msg_len(), sizeof(DeviceInfoReply));
        if (r.msg_len() >= sizeof(DeviceInfoReply)) memcpy(&si, r.msg() + 20, sizeof si);
        return si;
    };
    auto text = [](const void *t, size_t n, size_t cap, uint8_t fill) {
        std::vector<uint8_t> v(cap, fill);
        memcpy(v.data(), t, n);
        return v;
    };
    auto bytes = [](const BYTE *b, size_t n) { return std::vector<uint8_t>(b, b + n); };
    for (uint8_t fill : {0xAA, 0x00}) {
        SCOPED_TRACE(fill);
        const ServerInfo u = info(UNIT);
        const DeviceInformation &di = u.DeviceInfo;
        EXPECT_EQ(bytes(di.ServerModel, 32), text("PS-2000", 7, 32, fill));
        EXPECT_EQ(bytes(di.ServerName, 15), text("PS-345678", 9, 15, fill));
        EXPECT_EQ(bytes(di.Location, 48), text("", 0, 48, fill));
        EXPECT_EQ(bytes(di.HWVersion, 4), (std::vector<uint8_t>{fill, fill, '2', 'B'}));
        EXPECT_EQ(bytes(u.PortInfo[0].PrinterName, 48), text("Port 1    PARALLEL", 18, 48, fill));
        EXPECT_EQ(bytes(u.PortInfo[1].PrinterName, 48), text("", 0, 48, 0)) << "no port record, no text";
        EXPECT_EQ(bytes(di.FWVersion, 4), (std::vector<uint8_t>{0, 0, 34, 1}));
    }
    for (uint8_t fill : {0x41, 0x00}) {
        SCOPED_TRACE(fill);
        const ServerInfo t = info(TESTER);
        EXPECT_EQ(bytes(t.DeviceInfo.Location, 48), text(UNIT, 6, 48, fill)) << "the attached unit's address";
        EXPECT_EQ(bytes(t.DeviceInfo.ServerName, 15), text("RIRIDU970", 9, 15, fill));
    }
    EXPECT_EQ(sim_log_lines(&sim, {"unit1 TX 0800/0002 ping", "name=PS-345678\\xAA\\xAA", "(fault fill)"}).size(), 1u);
}

// reply_loss drops the replies while the requests still take effect; loss_requests keeps
// loss and reply_loss to the requests it names. A rate of 1 loses every one.
TEST_F(SimWire, ReplyLossAndLossOfNamedRequests) {
    uint8_t conn[2];
    ASSERT_NO_FATAL_FAILURE(open_conn(&pipe, TESTER, conn));
    std::vector<uint8_t> setmac(8, 0);
    put_le16(&setmac[0], 1);
    const uint8_t NEWMAC[6] = {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};
    memcpy(&setmac[2], NEWMAC, 6);
    struct Case {
        const char *reply_loss, *loss, *requests;
        uint16_t fn, sub;
        bool answered;
        std::vector<std::string> log;  // lines the request leaves
    };
    const Case cases[] = {
        {"1",
         "0",
         "setmac",
         FUNC_CMD,
         SUB_SETMAC,
         false,
         {"tester LOST 0802/0064 setmac", "unit1 EVENT address 02A0B1C2D3E4"}},
        {"1", "0", "setmac", FUNC_NOCONN, SUB_PING, true, {"tester TX 0800/0002 ping"}},
        {"0", "1", "discover, ping", FUNC_NOCONN, SUB_PING, false, {"tester LOST request of 50 bytes on the way in"}},
        {"0", "1", "discover, ping", FUNC_NOCONN, SUB_CONNECT, true, {"tester TX 0800/0003 connect"}},
        {"100%", "0", "", FUNC_NOCONN, SUB_CONNECT, false, {"tester LOST 0800/0003 connect"}},
    };
    uint16_t seq = 1;
    int sets = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("reply_loss=") + c.reply_loss + " loss=" + c.loss + " loss_requests=" + c.requests +
                     " request " + std::to_string(c.sub));
        ASSERT_TRUE(sim_send(&sim, std::string("set tester reply_loss=") + c.reply_loss));
        ASSERT_TRUE(sim_send(&sim, std::string("set tester loss=") + c.loss));
        ASSERT_TRUE(sim_send(&sim, std::string("set tester loss_requests=") + c.requests));
        ASSERT_TRUE(sim_wait_log(&sim, {"control COMMAND set"}, sets += 3));
        send_request(&pipe, TESTER, c.fn, c.sub, seq++, c.fn == FUNC_CMD ? conn : nullptr,
                     c.sub == SUB_SETMAC ? setmac : std::vector<uint8_t>{});
        EXPECT_EQ(collect(&pipe, c.answered ? 2.0 : 0.3, 1).size(), c.answered ? 1u : 0u);
        for (const std::string &line : c.log) EXPECT_TRUE(sim_wait_log(&sim, {line}, 1, 5)) << line;
    }
}

TEST_F(SimWire, AutoModeAttachesTheNextUnitOnceTheLastWasDealtWith) {
    start({"--auto"}, "[unit]\nmac = 00FF00000001\n[unit]\nmac = 00FF00000002\n");
    const uint8_t first[6] = {0x00, 0xFF, 0, 0, 0, 1}, second[6] = {0x00, 0xFF, 0, 0, 0, 2};
    auto current = [&](uint16_t seq) {
        Reply r = exchange(&pipe, TESTER, FUNC_NOCONN, SUB_PING, seq, nullptr);
        return r.ipx.size() >= 30 + sizeof(DeviceInfoReply) ? std::vector<uint8_t>(r.msg() + 87, r.msg() + 93)
                                                            : std::vector<uint8_t>();
    };
    const std::vector<uint8_t> want1(first, first + 6), want2(second, second + 6);
    EXPECT_EQ(current(0), want1);
    EXPECT_EQ(current(1), want1) << "not dealt with yet";
    EXPECT_EQ(status_of(exchange(&pipe, first, FUNC_NOCONN, SUB_PING, 2, nullptr)), 0);
    EXPECT_EQ(current(3), want2);
    EXPECT_EQ(current(4), want2);
    exchange(&pipe, second, FUNC_NOCONN, SUB_PING, 5, nullptr);
    EXPECT_TRUE(current(6).empty()) << "no units left: the tester stops answering pings";
}

}  // namespace
