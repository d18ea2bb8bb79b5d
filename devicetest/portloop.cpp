// The print port test: the test pattern, the loopback of parallel and serial ports
// through the tester, and the printer status query for every other port type.
#include <cstddef>
#include <cstring>

#include "console/console.h"
#include "devicetest/devicetest.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "settings/settings.h"

BYTE pData[512];
uint16_t pData_len;

namespace {

constexpr uint16_t PATTERN_LEN = 505;
constexpr int COUNT_OFFSET = 18;
constexpr int COUNT_LEN = 484;
// Bytes 0 and 1 open the pattern for the unit, the three form feeds close it: neither
// is compared with what the tester received.
constexpr int COMPARE_FROM = 2;
constexpr int COMPARE_TAIL = 3;

void portloop_send_start(const BYTE *immednode, const void *ctx) {
    IPX_PrintTestRequest(NPC_SOCKET, immednode, seqno, connID, *static_cast<const int16_t *>(ctx));
}
void portloop_send_rcv(const BYTE *immednode, const void *ctx) {
    IPX_PrintRCVData(NPC_SOCKET, immednode, seqno, connID, *static_cast<const int16_t *>(ctx));
}
void portloop_send_status(const BYTE *immednode, const void *ctx) {
    IPX_GetPrintStatus(NPC_SOCKET, immednode, seqno, connID, *static_cast<const int16_t *>(ctx));
}

// How many pattern bytes the tester's data is compared with: the used length less the
// untested head and tail, never more than either buffer holds.
size_t portloop_compare_len() {
    size_t len = pData_len;
    if (len < COMPARE_FROM + COMPARE_TAIL) return 0;
    len -= COMPARE_FROM + COMPARE_TAIL;
    if (len > sizeof pData - COMPARE_FROM) len = sizeof pData - COMPARE_FROM;
    if (len > sizeof(PrintRcvReply::PrintRcvData)) len = sizeof(PrintRcvReply::PrintRcvData);
    return len;
}

}  // namespace

void prepare_test_data(uint8_t start) {
    std::memset(pData, 0, sizeof pData);
    uint32_t now = (uint32_t)clk_time();
    pData[0] = 0x1B;
    pData[1] = 0x01;
    put_le16(pData + 2, (WORD)(now & 0xFFFF));
    put_le16(pData + 4, (WORD)(now >> 16));
    std::memcpy(pData + 6, Current_macid, 6);
    std::memcpy(pData + 12, New_macid, 6);
    for (int k = 0; k < COUNT_LEN; ++k) pData[COUNT_OFFSET + k] = (BYTE)(start + k);
    pData[502] = pData[503] = pData[504] = 0x0C;
    pData_len = PATTERN_LEN;
}

// 0 pass, 1 the data could not be delivered to the unit, 2 a wrong answer (data or
// printer status), 3 no usable answer.
int16_t PrintPortTest(const BYTE *sendnode, const BYTE *rcvnode, int16_t port) {
    int16_t type = printtype(port);
    int16_t r;
    if (type == 1 || type == 2) {
        if (PrintPortSend(sendnode, port) != 0) return 1;
        // Gives the unit time to put the block out on its port before the tester is asked.
        BiosTickSleep(18, 0, 0);
        r = PrintPortRcv(rcvnode, port);
    } else {
        r = GetPrinterStatus(sendnode, port);
    }
    if (r == 0) return 0;
    return r == -4 ? 2 : 3;
}

static int16_t portloop_print_test(const BYTE *immednode, const void *ctx) {
    return PrintTest(immednode, *static_cast<const int16_t *>(ctx));
}

int16_t PrintPortSend(const BYTE *immednode, int16_t port) {
    return proto_in_connection(immednode, portloop_print_test, &port);
}

int16_t PrintTest(const BYTE *immednode, int16_t port) {
    if (connID == 0) return -1;
    int16_t portno = (int16_t)(port + 1);
    int16_t r = proto_command(immednode, SUB_PTSTART, portloop_send_start, &portno);
    if (r != 0) return r;
    IPX_RemoveDataHead();
    return SendDataToServer(portno, immednode);
}

// The whole pattern as one block of even length; sent once, never again.
int16_t SendDataToServer(int16_t i, const BYTE *immednode) {
    uint16_t len = pData_len > sizeof pData ? (uint16_t)sizeof pData : pData_len;
    if (len & 1) ++len;  // the byte after the pattern is the zero prepare_test_data left
    blockno = 0;
    blockflag = 1;
    blocklen = (int16_t)len;
    proto_begin(immednode);
    IPX_PrintTest(NPC_SOCKET, immednode, seqno++, connID, i, blockno++, blocklen, blockflag, pData);
    proto_wait_resend(2, 1);
    _InDataList *reply = proto_find(ProtoFilter{FUNC_CMD, SUB_PTBLOCK, immednode, 0, nullptr, nullptr});
    if (reply == nullptr) return -4;
    WORD status = IPX_NodeStatus(reply);
    IPX_RemoveDataHead();
    return status != 0 ? -5 : 0;
}

// The tester's receive query and the unit's status query share one frame: their own
// connection, one command for the port, the reply judged while it is still queued, the
// close. `judge` gives 0, -4 (wrong data or status), -5 (another port's reply) or -2 (a
// reply cut short before the fields it is judged by: no answer for this check).
using PortloopJudge = int16_t (*)(const _InDataList *reply, WORD portno);

struct PortloopQuery {
    int16_t portno;
    WORD subfunction;
    ProtoSendFn send;
    PortloopJudge judge;
};

static int16_t portloop_query_body(const BYTE *immednode, const void *ctx) {
    const PortloopQuery *q = static_cast<const PortloopQuery *>(ctx);
    int16_t r = proto_command(immednode, q->subfunction, q->send, &q->portno);
    if (r == 0) {
        r = q->judge(IPX_GetDataHead(), (WORD)q->portno);
        IPX_RemoveDataHead();
    }
    return r;
}

static int16_t portloop_query(const BYTE *immednode, int16_t port, WORD subfunction, ProtoSendFn send,
                              PortloopJudge judge) {
    const PortloopQuery q{(int16_t)(port + 1), subfunction, send, judge};
    return proto_in_connection(immednode, portloop_query_body, &q);
}

static int16_t portloop_judge_rcv(const _InDataList *node, WORD portno) {
    if (proto_message_len(node) < offsetof(PrintRcvReply, PrintRcvData) + portloop_compare_len()) return -2;
    const PrintRcvReply reply = IPX_ReadMessage<PrintRcvReply>(node);
    if (le16(&reply.PrintRcvPort) != portno) return -5;
    return std::memcmp(reply.PrintRcvData, pData + COMPARE_FROM, portloop_compare_len()) != 0 ? -4 : 0;
}

static int16_t portloop_judge_status(const _InDataList *node, WORD portno) {
    if (proto_message_len(node) < offsetof(PrintStatusReply, PrinterStatus) + sizeof(WORD)) return -2;
    const PrintStatusReply reply = IPX_ReadMessage<PrintStatusReply>(node);
    if (le16(&reply.PrinterPortNum) != portno) return -5;
    return le16(&reply.PrinterStatus) != 0 ? -4 : 0;
}

int16_t PrintPortRcv(const BYTE *immednode, int16_t port) {
    return portloop_query(immednode, port, SUB_PRINTRCV, portloop_send_rcv, portloop_judge_rcv);
}

int16_t GetPrinterStatus(const BYTE *immednode, int16_t port) {
    return portloop_query(immednode, port, SUB_PRINTSTATUS, portloop_send_status, portloop_judge_status);
}

void devtest_reset() {
    std::memset(pData, 0, sizeof pData);
    pData_len = 0;
}
