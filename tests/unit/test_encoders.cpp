// The fourteen request encoders as they leave the send record, and the readers of a
// queued reply's header.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "ipxapic/ipxapic.h"

namespace {

const BYTE kNet[4] = {0x00, 0x00, 0x00, 0x07};
const BYTE kUnit[6] = {0x00, 0xFF, 0x10, 0x20, 0x30, 0x40};
// Its two bytes differ so that byte order shows on the wire: the encoders have to place 0x12 at
// message offset 6 and 0x34 at offset 7.
constexpr int16_t kSeq = 0x1234;
const BYTE kConnBytes[2] = {0xAB, 0xCD};

// Copies the two wire bytes into a WORD without swapping them, so the value in memory matches what
// a reply carried. An encoder that stores the WORD unchanged then sends AB CD again on a host of
// either byte order; a numeric constant would tie the test to one order.
WORD conn_as_received() {
    WORD c;
    std::memcpy(&c, kConnBytes, 2);
    return c;
}

const BYTE *msg() { return sendData.data; }

// One row per request. The send pointer is a plain function pointer, so the lambdas in the table
// cannot capture and use only constants of this namespace.
struct EncoderCase {
    const char *name;
    void (*send)();
    // Counts the 20 header bytes plus the body but not the 30-byte IPX header. A download block is
    // 20 + 8 + 1024 = 1052, a print test block 20 + 2 + 8 + 512 = 542.
    int length;        // request length: header and body
    BYTE code[4];      // Function, SubFunction as on the wire
    bool carriesConn;  // ConnectionID = connID, else 0
    bool discoverSeq;  // SequenceNumber from m_discoverseqno
};

const BYTE kMac[6] = {0x02, 0xA0, 0x11, 0x22, 0x33, 0x44};
// Sized for the largest block in the table, since the dlblock row sends 1024 bytes of it. The
// elements after the first three are zero.
const BYTE kData[1024] = {1, 2, 3};

// The block and status rows list the full record length whatever the payload: ptblock passes 10
// data bytes yet is expected to be 542 long.
const EncoderCase kCases[] = {
    {"discover", [] { IPX_DiscoverDevices(NPC_SOCKET); }, 20, {0x08, 0x00, 0x00, 0x01}, false, true},
    {"ping", [] { IPX_PingDevice(NPC_SOCKET, kUnit); }, 20, {0x08, 0x00, 0x00, 0x02}, false, true},
    {"connect", [] { IPX_CreateConnection(NPC_SOCKET, kUnit, kSeq); }, 20, {0x08, 0x00, 0x00, 0x03}, false, false},
    {"close",
     [] { IPX_CloseConnection(NPC_SOCKET, kUnit, kSeq, conn_as_received()); },
     20,
     {0x08, 0x01, 0x00, 0x04},
     true,
     false},
    {"getconfig",
     [] { IPX_GetConfiguration(NPC_SOCKET, kUnit, kSeq, conn_as_received(), 3); },
     22,
     {0x08, 0x02, 0x00, 0x03},
     true,
     false},
    {"ptstart",
     [] { IPX_PrintTestRequest(NPC_SOCKET, kUnit, kSeq, conn_as_received(), 2); },
     22,
     {0x08, 0x02, 0x00, 0x09},
     true,
     false},
    {"ptblock",
     [] { IPX_PrintTest(NPC_SOCKET, kUnit, kSeq, conn_as_received(), 1, 0, 10, 1, kData); },
     542,
     {0x08, 0x02, 0x00, 0x0A},
     true,
     false},
    {"setmac",
     [] { IPX_SetTargetMacid(NPC_SOCKET, kUnit, kSeq, conn_as_received(), 1, kMac); },
     28,
     {0x08, 0x02, 0x00, 0x64},
     true,
     false},
    {"printrcv",
     [] { IPX_PrintRCVData(NPC_SOCKET, kUnit, kSeq, conn_as_received(), 1); },
     22,
     {0x08, 0x02, 0x00, 0x65},
     true,
     false},
    {"printstatus",
     [] { IPX_GetPrintStatus(NPC_SOCKET, kUnit, kSeq, conn_as_received(), 3); },
     1050,
     {0x08, 0x02, 0x00, 0x05},
     true,
     false},
    {"lanmedia",
     [] { IPX_SelectLanMedia(NPC_SOCKET, kUnit, kSeq, conn_as_received(), 2); },
     22,
     {0x08, 0x02, 0x00, 0x66},
     true,
     false},
    {"factory",
     [] { IPX_FactoryReset(NPC_SOCKET, kUnit, kSeq, conn_as_received()); },
     20,
     {0x08, 0x02, 0x00, 0x01},
     true,
     false},
    {"dlrequest",
     [] { IPX_DownloadRequest(NPC_SOCKET, kUnit, kSeq, conn_as_received()); },
     20,
     {0x08, 0x02, 0x00, 0x07},
     true,
     false},
    {"dlblock",
     [] { IPX_Download(NPC_SOCKET, kUnit, kSeq, conn_as_received(), 0, 1024, 0, kData); },
     1052,
     {0x08, 0x02, 0x00, 0x08},
     true,
     false},
};

}  // namespace

TEST(Encoders, HeaderLengthsAndAddressOfEveryRequest) {
    for (const EncoderCase &c : kCases) {
        SCOPED_TRACE(c.name);
        // Fills the record with a non-zero byte first, so the zero checks below pass only if the
        // encoder itself cleared or wrote those bytes.
        std::memset(&sendData, 0xEE, sizeof sendData);
        // Set again for each row because discover and ping advance the counter; the other rows
        // must leave it at 0x0203.
        m_discoverseqno = 0x0203;
        // The broadcast row is found by its name, so renaming "discover" in the table would send
        // it down the unicast branch. The destination must be set before the send, because the
        // encoders take the network and node from SetNetworkNode.
        const bool broadcast = std::strcmp(c.name, "discover") == 0;
        if (broadcast) SetNetworkNode(BROADCAST_NETWORK, BROADCAST_NODE);
        else SetNetworkNode(kNet, kUnit);
        c.send();

        // The IPX length covers its own 30-byte header, so a 20-byte request gives 50. The
        // fragment size has to agree with it.
        EXPECT_EQ(be16(&sendData.IpxHeader.Length), 30 + c.length);
        // Copied to a local first because EXPECT_EQ binds references to its arguments, which a
        // field of a packed record may not allow.
        const int16_t fragSize = sendECB.FragmentDescriptor[0].size;
        EXPECT_EQ(fragSize, 30 + c.length);
        EXPECT_EQ(sendData.IpxHeader.PacketType, 4);
        EXPECT_EQ(sendData.IpxHeader.Destination.Socket[0], 0x90);
        EXPECT_EQ(sendData.IpxHeader.Destination.Socket[1], 0x98);
        const BYTE *expectNode = broadcast ? BROADCAST_NODE : kUnit;
        EXPECT_EQ(std::memcmp(sendData.IpxHeader.Destination.Node, expectNode, 6), 0);
        EXPECT_EQ(std::memcmp(sendECB.ImmediateAddress, expectNode, 6), 0);

        const BYTE *m = msg();
        EXPECT_EQ(m[0], 0xFF);  // CheckSum
        EXPECT_EQ(m[1], 0xFF);
        EXPECT_EQ(le16(m + 2), 0);  // Length
        if (c.carriesConn) {
            EXPECT_EQ(m[4], kConnBytes[0]) << "ConnectionID echoed byte for byte";
            EXPECT_EQ(m[5], kConnBytes[1]);
        } else {
            EXPECT_EQ(le16(m + 4), 0);
        }
        // Discover and ping send the current counter and then advance it: 0x0203 goes out as 02 03
        // and 0x0204 is left for the next one.
        if (c.discoverSeq) {
            EXPECT_EQ(m[6], 0x02);
            EXPECT_EQ(m[7], 0x03);
            EXPECT_EQ(m_discoverseqno, 0x0204);
        } else {
            EXPECT_EQ(m[6], 0x12) << "SequenceNumber most significant byte first";
            EXPECT_EQ(m[7], 0x34);
            EXPECT_EQ(m_discoverseqno, 0x0203);
        }
        EXPECT_EQ(le16(m + 8), 0);   // PacketVersionID
        EXPECT_EQ(le16(m + 10), 0);  // Reserved
        EXPECT_EQ(std::memcmp(m + 12, c.code, 4), 0);
        EXPECT_EQ(le16(m + 16), 0);  // Flags
        EXPECT_EQ(le16(m + 18), 0);  // Status
        // Nothing beyond the request is left over from an earlier one.
        for (int i = c.length; i < IPX_DATA_LEN; ++i) ASSERT_EQ(m[i], 0) << "byte " << i;
    }
}

// Body words go out low byte first, unlike the sequence number and the codes in the header. Values
// such as 0x0102, expected as 02 01, tell the two orders apart, which a value with equal bytes
// could not.
TEST(Encoders, BodyFieldsLeastSignificantByteFirst) {
    SetNetworkNode(kNet, kUnit);
    const WORD conn = conn_as_received();

    IPX_GetConfiguration(NPC_SOCKET, kUnit, 0, conn, 0x0102);
    EXPECT_EQ(msg()[20], 0x02);
    EXPECT_EQ(msg()[21], 0x01);

    IPX_PrintTestRequest(NPC_SOCKET, kUnit, 0, conn, 3);
    EXPECT_EQ(le16(msg() + 20), 3);
    EXPECT_EQ(msg()[20], 0x03);

    IPX_PrintRCVData(NPC_SOCKET, kUnit, 0, conn, 0x0201);
    EXPECT_EQ(msg()[20], 0x01);
    EXPECT_EQ(msg()[21], 0x02);

    IPX_SelectLanMedia(NPC_SOCKET, kUnit, 0, conn, 2);
    EXPECT_EQ(msg()[20], 0x02);
    EXPECT_EQ(msg()[21], 0x00);

    IPX_SetTargetMacid(NPC_SOCKET, kUnit, 0, conn, 1, kMac);
    EXPECT_EQ(msg()[20], 0x01);
    EXPECT_EQ(msg()[21], 0x00);
    EXPECT_EQ(std::memcmp(msg() + 22, kMac, 6), 0) << "address in its natural order";
    IPX_SetTargetMacid(NPC_SOCKET, kUnit, 0, conn, 0, kMac);
    EXPECT_EQ(le16(msg() + 20), 0);
}

TEST(Encoders, PrinterStatusSendsItsWholeZeroCommandArea) {
    SetNetworkNode(kNet, kUnit);
    BYTE ones[1024];
    std::memset(ones, 0xFF, sizeof ones);
    // A full block of 0xFF is sent first, so a status request that skipped clearing its command
    // area would carry these bytes and fail the loop below.
    IPX_Download(NPC_SOCKET, kUnit, 1, 0, 0, 1024, 0, ones);  // leaves the buffer full

    IPX_GetPrintStatus(NPC_SOCKET, kUnit, 1, 0, 2);
    // 1080 is the 30-byte IPX header plus the 1050-byte request, so the whole command area is sent
    // although its length field is 0.
    EXPECT_EQ(be16(&sendData.IpxHeader.Length), 1080);
    EXPECT_EQ(le16(msg() + offsetof(PrintStatusRequest, PrinterPortNum)), 2);
    EXPECT_EQ(le16(msg() + offsetof(PrintStatusRequest, PrinterInfoBlk)), 0);
    EXPECT_EQ(le16(msg() + offsetof(PrintStatusRequest, PrinterCmdLen)), 0);
    const BYTE *cmd = msg() + offsetof(PrintStatusRequest, PrinterCmd);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(cmd[i], 0) << "command byte " << i;
}

namespace {

struct BlockCase {
    int16_t blocklen;
    int16_t blockno;
    int16_t flag;
};

// Successive bytes differ by 37 modulo 256, giving 11, 48, 85 and so on. As 37 is odd, a value
// repeats only after 256 bytes, so shifted or dropped data shows up in a compare.
std::vector<BYTE> pattern(size_t n) {
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (BYTE)(i * 37 + 11);
    return v;
}

}  // namespace

TEST(Encoders, DownloadBlocksSumToTheMagicValue) {
    // Covers a full block, the high block number 511, a partial block, an odd length of 1 and an
    // empty block.
    const BlockCase cases[] = {{1024, 0, 0}, {1024, 511, 0}, {300, 7, 1}, {1, 9, 1}, {0, 3, 1}};
    SetNetworkNode(kNet, kUnit);
    for (const BlockCase &c : cases) {
        SCOPED_TRACE(c.blocklen);
        // The empty block still gets a one-byte vector, so data() points at real storage while the
        // length passed stays 0.
        std::vector<BYTE> data = pattern(c.blocklen > 0 ? (size_t)c.blocklen : 1);
        IPX_Download(NPC_SOCKET, kUnit, 4, conn_as_received(), c.blockno, c.blocklen, c.flag, data.data());

        // The packet is 30 + 1052 bytes for each length, as a short block is sent with its data
        // area padded with zeros.
        EXPECT_EQ(be16(&sendData.IpxHeader.Length), 1082);
        const BYTE *b = msg() + offsetof(DownloadBlockRequest, DLoadBlockChksum);
        EXPECT_EQ(le16(msg() + offsetof(DownloadBlockRequest, DLoadBlockNum)), (WORD)c.blockno);
        EXPECT_EQ(le16(msg() + offsetof(DownloadBlockRequest, DLoadBlockLen)), (WORD)c.blocklen);
        EXPECT_EQ(le16(msg() + offsetof(DownloadBlockRequest, DLoadBlockFlag)), (WORD)c.flag);
        // The sum runs over four 2-byte fields, the checksum itself included, and then the data: 8
        // + 300 = 308 bytes for the partial block. The stored checksum has to bring the total to
        // 0x55AA.
        EXPECT_EQ(CalculateCheckSum(b, (int16_t)(c.blocklen + 8)), 0x55AA);
        const BYTE *d = msg() + offsetof(DownloadBlockRequest, DLoadBlockData);
        EXPECT_EQ(std::memcmp(d, data.data(), (size_t)c.blocklen), 0);
        for (int i = c.blocklen; i < 1024; ++i) ASSERT_EQ(d[i], 0) << "data byte " << i;
    }
}

TEST(Encoders, PrintTestBlockChecksumLeavesThePortOut) {
    SetNetworkNode(kNet, kUnit);
    std::vector<BYTE> data = pattern(512);
    for (int16_t port : {1, 4}) {
        IPX_PrintTest(NPC_SOCKET, kUnit, 2, conn_as_received(), port, 0, 512, 1, data.data());
        EXPECT_EQ(be16(&sendData.IpxHeader.Length), 572);
        EXPECT_EQ(le16(msg() + 20), (WORD)port);
        // The port sits at offset 20 and the checksum at 22, so the sum starts after the port.
        // Both ports must reach 0x55AA over the same 520 bytes.
        const BYTE *b = msg() + offsetof(PrintTestBlockRequest, PTestBlockChksum);
        EXPECT_EQ(CalculateCheckSum(b, 512 + 8), 0x55AA);
        EXPECT_EQ(le16(msg() + offsetof(PrintTestBlockRequest, PTestBlockLen)), 512);
        EXPECT_EQ(le16(msg() + offsetof(PrintTestBlockRequest, PTestBlockFlag)), 1);
    }
    IPX_PrintTest(NPC_SOCKET, kUnit, 2, 0, 1, 0, 100, 1, data.data());
    const BYTE *d = msg() + offsetof(PrintTestBlockRequest, PTestBlockData);
    // With 100 data bytes the sum covers 100 + 8 = 108 bytes from offset 22; the rest of the
    // 512-byte area must be zero.
    EXPECT_EQ(CalculateCheckSum(msg() + 22, 108), 0x55AA);
    for (int i = 100; i < 512; ++i) ASSERT_EQ(d[i], 0);
}

// A block longer than its record's data area must neither read past the caller's data
// nor write past the record: the block is cut to the area and says so in its length.
TEST(Encoders, OverlongBlocksAreHeldToTheDataArea) {
    SetNetworkNode(kNet, kUnit);
    // The vector holds exactly the 1024 bytes the record can take, while the call below claims
    // 2000.
    std::vector<BYTE> dl = pattern(1024);
    IPX_Download(NPC_SOCKET, kUnit, 0, 0, 0, 2000, 1, dl.data());
    EXPECT_EQ(le16(msg() + offsetof(DownloadBlockRequest, DLoadBlockLen)), 1024);
    // The checksum must be worked out from the cut length: 1024 + 8 = 1032 bytes starting at
    // offset 20.
    EXPECT_EQ(CalculateCheckSum(msg() + 20, 1032), 0x55AA);
    EXPECT_EQ(be16(&sendData.IpxHeader.Length), 1082);

    std::vector<BYTE> pt = pattern(512);
    IPX_PrintTest(NPC_SOCKET, kUnit, 0, 0, 1, 0, 600, 1, pt.data());
    EXPECT_EQ(le16(msg() + offsetof(PrintTestBlockRequest, PTestBlockLen)), 512);
    // The print test record ends at 20 + 2 + 8 + 512 = 542; a copy of all 600 bytes would spill
    // past it.
    for (int i = 542; i < IPX_DATA_LEN; ++i) ASSERT_EQ(msg()[i], 0);

    // A negative length is held to 0, so the checksum then covers only the 8 bytes of block
    // fields.
    IPX_Download(NPC_SOCKET, kUnit, 0, 0, 0, -4, 1, dl.data());
    EXPECT_EQ(le16(msg() + offsetof(DownloadBlockRequest, DLoadBlockLen)), 0);
    EXPECT_EQ(CalculateCheckSum(msg() + 20, 8), 0x55AA);
}

TEST(Encoders, ReplyReaders) {
    _InDataList n{};
    // The returned pointer leads into the node itself, so bytes written through it are what the
    // readers below see.
    BYTE *m = IPX_NodeMessage(&n);
    std::memcpy(n.immedAddress, kUnit, 6);
    m[12] = 0x08;
    m[13] = 0x00;
    m[14] = 0x00;
    m[15] = 0x03;
    EXPECT_TRUE(IPX_NodeHasCodes(&n, FUNC_NOCONN, SUB_CONNECT));
    // Connect and getconfig share SubFunction 0x0003 and differ only in Function, 0x0800 against
    // 0x0802, so a match on SubFunction alone would confuse their replies.
    EXPECT_FALSE(IPX_NodeHasCodes(&n, FUNC_CMD, SUB_GETCONFIG)) << "pair, never SubFunction alone";
    EXPECT_FALSE(IPX_NodeHasCodes(&n, 0x0008, 0x0300)) << "codes compared in network order";
    EXPECT_TRUE(IPX_NodeFrom(&n, kUnit));
    BYTE other[6];
    std::memcpy(other, kUnit, 6);
    // Flips one bit of the last byte, 0x40 to 0x41, so the comparison has to reach the end of the
    // address.
    other[5] ^= 1;
    EXPECT_FALSE(IPX_NodeFrom(&n, other));

    EXPECT_EQ(IPX_NodeStatus(&n), 0);
    // Each status byte is set alone in turn, so a reader that looks at only one of the two fails
    // one of these checks.
    m[18] = 0x01;
    EXPECT_NE(IPX_NodeStatus(&n), 0);
    m[18] = 0x00;
    m[19] = 0x01;
    EXPECT_NE(IPX_NodeStatus(&n), 0);
}
