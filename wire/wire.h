// The records and codecs that travel on the wire or are handed to the driver: IPX
// addresses, headers and event control blocks, the management header with its codes and
// checksum, every request and reply record, and the byte-order helpers. A leaf: the driver,
// the station and qcsim all read the same definitions.
#pragma once
#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;

#pragma pack(push, 1)

// ---- IPX records --------------------------------------------------------------------

struct IPXAddress {
    BYTE Network[4];
    BYTE Node[6];
    BYTE Socket[2];  // as on the wire
};
static_assert(sizeof(IPXAddress) == 12);

struct IPXHeader {
    WORD CheckSum;  // 0xFFFF
    WORD Length;    // most significant byte first
    BYTE TransportControl;
    BYTE PacketType;
    IPXAddress Destination;
    IPXAddress Source;
};
static_assert(sizeof(IPXHeader) == 30);

constexpr int IPX_HEADER_LEN = 30;
constexpr int IPX_DATA_LEN = 1088;
constexpr int IPX_PACKET_LEN = 1118;

struct IPXPacket {
    IPXHeader IpxHeader;
    BYTE data[IPX_DATA_LEN];
};
static_assert(sizeof(IPXPacket) == IPX_PACKET_LEN);

// The driver records hold real pointers on this machine, so the pointer fields are
// pointer-wide instead of the 4-byte far pointers of the original; sizes asserted below.
struct ECB;
using ESRFunc = void (*)(ECB *);

struct ECBFragment {
    void *address;
    int16_t size;
};
static_assert(sizeof(ECBFragment) == sizeof(void *) + 2);

struct ECB {
    void *Link;
    ESRFunc ESRAddress;
    BYTE InUse;
    BYTE CompletionCode;
    WORD SocketNumber;  // the station's socket, as on the wire
    BYTE IPXWorkspace[4];
    BYTE DriverWorkspace[12];
    BYTE ImmediateAddress[6];
    WORD FragmentCount;
    ECBFragment FragmentDescriptor[16];
};
static_assert(sizeof(ECB) == 2 * sizeof(void *) + 28 + 16 * sizeof(ECBFragment));

#pragma pack(pop)

// The station's socket (host word; travels as the bytes 0x98 0x90) and the device socket
// every tester and unit answers from, as its two bytes travel.
constexpr WORD NPC_SOCKET = 0x9098;
constexpr BYTE NPC_DEVICE_SOCKET[2] = {0x90, 0x98};
constexpr int NPC_HEADER_LEN = 20;

// ---- management header --------------------------------------------------------------

#pragma pack(push, 1)
struct NpcHeader {
    WORD CheckSum;
    WORD Length;
    WORD ConnectionID;    // echoed as received
    WORD SequenceNumber;  // most significant byte first
    WORD PacketVersionID;
    WORD Reserved;
    WORD Function;     // most significant byte first
    WORD SubFunction;  // most significant byte first
    WORD Flags;
    WORD Status;
};
static_assert(sizeof(NpcHeader) == NPC_HEADER_LEN);
#pragma pack(pop)

// Function and SubFunction codes (host values; NWWordSwap before they travel)
constexpr WORD FUNC_NOCONN = 0x0800;
constexpr WORD FUNC_CLOSE = 0x0801;
constexpr WORD FUNC_CMD = 0x0802;
constexpr WORD SUB_DISCOVER = 0x0001;
constexpr WORD SUB_PING = 0x0002;
constexpr WORD SUB_CONNECT = 0x0003;
constexpr WORD SUB_CLOSE = 0x0004;
constexpr WORD SUB_FACTORY = 0x0001;
constexpr WORD SUB_GETCONFIG = 0x0003;
constexpr WORD SUB_PRINTSTATUS = 0x0005;
constexpr WORD SUB_DLREQUEST = 0x0007;
constexpr WORD SUB_DLBLOCK = 0x0008;
constexpr WORD SUB_PTSTART = 0x0009;
constexpr WORD SUB_PTBLOCK = 0x000A;
constexpr WORD SUB_SETMAC = 0x0064;
constexpr WORD SUB_PRINTRCV = 0x0065;
constexpr WORD SUB_LANMEDIA = 0x0066;

WORD CalculateCheckSum(const BYTE *data, int16_t len);
// The value that makes CalculateCheckSum over the finished block give 0x55AA, given the
// sum S of the block with its checksum field at 0.
inline WORD IPX_BlockChecksum(WORD S) { return (WORD)(0x55AA - S); }

// ---- message records ----------------------------------------------------------------
// Body fields are least significant byte first: read and write them with le16()/put_le16().

#pragma pack(push, 1)
struct GetConfigRequest {
    NpcHeader Header;
    WORD ConfigBlockNum;
};
static_assert(sizeof(GetConfigRequest) == 22);
struct PrintTestStartRequest {
    NpcHeader Header;
    WORD PTestPortNum;
};
static_assert(sizeof(PrintTestStartRequest) == 22);
struct PrintTestBlockRequest {
    NpcHeader Header;
    WORD PTestPortNum;
    WORD PTestBlockChksum;
    WORD PTestBlockNum;
    WORD PTestBlockLen;
    WORD PTestBlockFlag;
    BYTE PTestBlockData[512];
};
static_assert(sizeof(PrintTestBlockRequest) == 542);
struct SetMacRequest {
    NpcHeader Header;
    WORD TargetMacFlag;
    BYTE TargetMacAddr[6];
};
static_assert(sizeof(SetMacRequest) == 28);
struct PrintRcvRequest {
    NpcHeader Header;
    WORD PrintRcvPort;
};
static_assert(sizeof(PrintRcvRequest) == 22);
struct PrintStatusRequest {
    NpcHeader Header;
    WORD PrinterPortNum;
    WORD PrinterInfoBlk;
    WORD PrinterCmdLen;
    BYTE PrinterCmd[1024];
};
static_assert(sizeof(PrintStatusRequest) == 1050);
struct LanMediaRequest {
    NpcHeader Header;
    WORD MediaSelect;
};
static_assert(sizeof(LanMediaRequest) == 22);
struct DownloadBlockRequest {
    NpcHeader Header;
    WORD DLoadBlockChksum;
    WORD DLoadBlockNum;
    WORD DLoadBlockLen;
    WORD DLoadBlockFlag;
    BYTE DLoadBlockData[1024];
};
static_assert(sizeof(DownloadBlockRequest) == 1052);

struct DeviceInformation {
    BYTE HWVersion[4];
    BYTE ROMVersion[4];
    BYTE FWVersion[4];
    BYTE IPAddress[4];
    BYTE UpTime[4];
    BYTE ServerModel[32];
    BYTE ServerName[15];
    BYTE Location[48];
    BYTE ServerStatus[2];
    BYTE Protocol[2];
};
static_assert(sizeof(DeviceInformation) == 119);
struct PortInformation {
    BYTE PrinterName[48];
};
static_assert(sizeof(PortInformation) == 48);
struct ServerInfo {
    DeviceInformation DeviceInfo;
    WORD NumOfPort;  // least significant byte first, signed
    PortInformation PortInfo[4];
};
static_assert(sizeof(ServerInfo) == 313);
struct DeviceInfoReply {
    NpcHeader Header;
    ServerInfo Info;
};
static_assert(sizeof(DeviceInfoReply) == 333);
struct PrintStatusReply {
    NpcHeader Header;
    WORD PrinterPortNum;
    WORD PrinterStatus;
    WORD PrinterInfoBlk;
    WORD PrinterInfoLen;
    WORD PrinterInfoFlag;
    BYTE PrinterInfo[1024];
};
static_assert(sizeof(PrintStatusReply) == 1054);
struct DownloadReply {
    NpcHeader Header;
    WORD DLoadBlockNum;
};
static_assert(sizeof(DownloadReply) == 22);
struct PrintRcvReply {
    NpcHeader Header;
    WORD PrintRcvPort;
    BYTE PrintRcvData[512];
};
static_assert(sizeof(PrintRcvReply) == 534);
#pragma pack(pop)

// Every reply record fits in the message area of a queued packet, so a reader that
// copies one out of a node never reads past the node.
static_assert(sizeof(PrintStatusReply) <= IPX_DATA_LEN);

// How far into a device-info reply's message a field ends: a reader needs that much of
// the reply to have arrived before it may look at the field.
constexpr size_t DEVINFO_FIELDS = offsetof(DeviceInfoReply, Info) + offsetof(ServerInfo, DeviceInfo);
constexpr uint16_t DEVINFO_THROUGH_LOCATION6 = DEVINFO_FIELDS + offsetof(DeviceInformation, Location) + 6;
constexpr uint16_t DEVINFO_THROUGH_NAME20 = DEVINFO_FIELDS + offsetof(DeviceInformation, ServerName) + 20;
constexpr uint16_t DEVINFO_THROUGH_STATUS = DEVINFO_FIELDS + offsetof(DeviceInformation, ServerStatus) + 1;
constexpr uint16_t DEVINFO_THROUGH_NUMOFPORT = offsetof(DeviceInfoReply, Info) + offsetof(ServerInfo, PortInfo);
static_assert(DEVINFO_THROUGH_LOCATION6 == 93 && DEVINFO_THROUGH_NAME20 == 92 && DEVINFO_THROUGH_STATUS == 136);
static_assert(DEVINFO_THROUGH_NUMOFPORT == 141);

// Byte-order helpers for unaligned wire fields.
inline WORD le16(const void *p) {
    const BYTE *b = static_cast<const BYTE *>(p);
    return (WORD)(b[0] | (b[1] << 8));
}
inline void put_le16(void *p, WORD v) {
    BYTE *b = static_cast<BYTE *>(p);
    b[0] = (BYTE)v;
    b[1] = (BYTE)(v >> 8);
}
inline WORD be16(const void *p) {
    const BYTE *b = static_cast<const BYTE *>(p);
    return (WORD)((b[0] << 8) | b[1]);
}
inline void put_be16(void *p, WORD v) {
    BYTE *b = static_cast<BYTE *>(p);
    b[0] = (BYTE)(v >> 8);
    b[1] = (BYTE)v;
}
