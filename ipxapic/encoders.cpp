// The request encoders (one management request built in the send record and sent) and
// the readers that pick the header fields out of a queued reply.
#include <cstddef>
#include <cstring>

#include "ipxapic/ipxapic.h"

namespace {

constexpr int kPrintTestArea = 512;
constexpr int kDownloadArea = 1024;
// Checksum, number, length and flag fields that precede a block's data.
constexpr int kBlockFields = 8;

// The header common to every request: codes and sequence number most significant byte
// first, the connection number as it was received.
void enc_fill_header(WORD function, WORD subfunction, int16_t seq, WORD conn) {
    BYTE *h = sendData.data;
    put_le16(h + offsetof(NpcHeader, CheckSum), 0xFFFF);
    std::memcpy(h + offsetof(NpcHeader, ConnectionID), &conn, sizeof conn);
    put_be16(h + offsetof(NpcHeader, SequenceNumber), (WORD)seq);
    put_be16(h + offsetof(NpcHeader, Function), function);
    put_be16(h + offsetof(NpcHeader, SubFunction), subfunction);
}

// A header-only request or one whose body the caller fills before sending.
void enc_prepare(WORD socket, const BYTE *immednode, int16_t length, WORD function, WORD subfunction, int16_t seq,
                 WORD conn) {
    IPX_PrepareECB(socket, immednode, length);
    enc_fill_header(function, subfunction, seq, conn);
}

void enc_send() { IPXSendPacket(&sendECB); }

int16_t enc_next_discoverseqno() {
    int16_t s = m_discoverseqno;
    m_discoverseqno = (int16_t)(s + 1);
    return s;
}

// Fills a checksummed block (checksum, number, length, flag, data) that starts at
// `fields` in the send buffer. The length is held to the record's data area so a wrong
// caller can neither read past `data` nor write past the record.
void enc_block(BYTE *fields, int area, int16_t blockno, int16_t blocklen, int16_t flag, const BYTE *data) {
    if (blocklen < 0) blocklen = 0;
    if (blocklen > area) blocklen = (int16_t)area;
    put_le16(fields + 0, 0);
    put_le16(fields + 2, (WORD)blockno);
    put_le16(fields + 4, (WORD)blocklen);
    put_le16(fields + 6, (WORD)flag);
    if (blocklen > 0 && data != nullptr) std::memcpy(fields + kBlockFields, data, (size_t)blocklen);
    WORD s = CalculateCheckSum(fields, (int16_t)(blocklen + kBlockFields));
    put_le16(fields + 0, IPX_BlockChecksum(s));
}

}  // namespace

// ---- readers of a queued reply ---------------------------------------------------------

bool IPX_NodeHasCodes(const _InDataList *n, WORD function, WORD subfunction) {
    const BYTE *m = IPX_NodeMessage(n);
    return be16(m + offsetof(NpcHeader, Function)) == function &&
           be16(m + offsetof(NpcHeader, SubFunction)) == subfunction;
}

bool IPX_NodeFrom(const _InDataList *n, const BYTE *immednode) {
    return std::memcmp(n->immedAddress, immednode, sizeof n->immedAddress) == 0;
}

// The Status word as it arrived; only whether it is zero has a meaning.
WORD IPX_NodeStatus(const _InDataList *n) {
    WORD s;
    std::memcpy(&s, IPX_NodeMessage(n) + offsetof(NpcHeader, Status), sizeof s);
    return s;
}

// ---- requests without a connection ----------------------------------------------------

void IPX_DiscoverDevices(WORD socket) {
    enc_prepare(socket, BROADCAST_NODE, sizeof(NpcHeader), FUNC_NOCONN, SUB_DISCOVER, enc_next_discoverseqno(), 0);
    enc_send();
}

void IPX_PingDevice(WORD socket, const BYTE *immednode) {
    enc_prepare(socket, immednode, sizeof(NpcHeader), FUNC_NOCONN, SUB_PING, enc_next_discoverseqno(), 0);
    enc_send();
}

void IPX_CreateConnection(WORD socket, const BYTE *immednode, int16_t seqno) {
    enc_prepare(socket, immednode, sizeof(NpcHeader), FUNC_NOCONN, SUB_CONNECT, seqno, 0);
    enc_send();
}

void IPX_CloseConnection(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID) {
    enc_prepare(socket, immednode, sizeof(NpcHeader), FUNC_CLOSE, SUB_CLOSE, seqno, connID);
    enc_send();
}

// ---- commands within a connection -----------------------------------------------------

void IPX_GetConfiguration(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t blockno) {
    enc_prepare(socket, immednode, sizeof(GetConfigRequest), FUNC_CMD, SUB_GETCONFIG, seqno, connID);
    put_le16(sendData.data + offsetof(GetConfigRequest, ConfigBlockNum), (WORD)blockno);
    enc_send();
}

void IPX_PrintTestRequest(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t portno) {
    enc_prepare(socket, immednode, sizeof(PrintTestStartRequest), FUNC_CMD, SUB_PTSTART, seqno, connID);
    put_le16(sendData.data + offsetof(PrintTestStartRequest, PTestPortNum), (WORD)portno);
    enc_send();
}

// The port number stands before the block and is not covered by its checksum.
void IPX_PrintTest(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t portno, int16_t blockno,
                   int16_t blocklen, int16_t flag, const BYTE *printdata) {
    static_assert(sizeof(PrintTestBlockRequest::PTestBlockData) == kPrintTestArea);
    enc_prepare(socket, immednode, sizeof(PrintTestBlockRequest), FUNC_CMD, SUB_PTBLOCK, seqno, connID);
    put_le16(sendData.data + offsetof(PrintTestBlockRequest, PTestPortNum), (WORD)portno);
    enc_block(sendData.data + offsetof(PrintTestBlockRequest, PTestBlockChksum), kPrintTestArea, blockno, blocklen,
              flag, printdata);
    enc_send();
}

void IPX_SetTargetMacid(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t flag,
                        const BYTE *newnode) {
    enc_prepare(socket, immednode, sizeof(SetMacRequest), FUNC_CMD, SUB_SETMAC, seqno, connID);
    put_le16(sendData.data + offsetof(SetMacRequest, TargetMacFlag), (WORD)flag);
    std::memcpy(sendData.data + offsetof(SetMacRequest, TargetMacAddr), newnode, 6);
    enc_send();
}

void IPX_PrintRCVData(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t portno) {
    enc_prepare(socket, immednode, sizeof(PrintRcvRequest), FUNC_CMD, SUB_PRINTRCV, seqno, connID);
    put_le16(sendData.data + offsetof(PrintRcvRequest, PrintRcvPort), (WORD)portno);
    enc_send();
}

// PrinterInfoBlk, PrinterCmdLen and the whole command area go out as zeros.
void IPX_GetPrintStatus(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t portno) {
    enc_prepare(socket, immednode, sizeof(PrintStatusRequest), FUNC_CMD, SUB_PRINTSTATUS, seqno, connID);
    put_le16(sendData.data + offsetof(PrintStatusRequest, PrinterPortNum), (WORD)portno);
    enc_send();
}

void IPX_SelectLanMedia(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t lantype) {
    enc_prepare(socket, immednode, sizeof(LanMediaRequest), FUNC_CMD, SUB_LANMEDIA, seqno, connID);
    put_le16(sendData.data + offsetof(LanMediaRequest, MediaSelect), (WORD)lantype);
    enc_send();
}

void IPX_FactoryReset(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID) {
    enc_prepare(socket, immednode, sizeof(NpcHeader), FUNC_CMD, SUB_FACTORY, seqno, connID);
    enc_send();
}

void IPX_DownloadRequest(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID) {
    enc_prepare(socket, immednode, sizeof(NpcHeader), FUNC_CMD, SUB_DLREQUEST, seqno, connID);
    enc_send();
}

// The data area goes out whole (1024 bytes) whatever the block's length; the checksum
// covers the four block fields and `blocklen` data bytes.
void IPX_Download(WORD socket, const BYTE *immednode, int16_t seqno, WORD connID, int16_t blockno, int16_t blocklen,
                  int16_t flag, const BYTE *downloaddata) {
    static_assert(sizeof(DownloadBlockRequest::DLoadBlockData) == kDownloadArea);
    enc_prepare(socket, immednode, sizeof(DownloadBlockRequest), FUNC_CMD, SUB_DLBLOCK, seqno, connID);
    enc_block(sendData.data + offsetof(DownloadBlockRequest, DLoadBlockChksum), kDownloadArea, blockno, blocklen, flag,
              downloaddata);
    enc_send();
}
