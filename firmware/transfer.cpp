// The firmware transfer to one unit: the download request in a connection of its own,
// then the image in 512 blocks of 1024 bytes, each acknowledged by its number before
// the next goes, with the progress in per cent and the operator's prompt on failure.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "firmware/transfer.h"
#include "macaddr/macaddr.h"
#include "protocol/protocol.h"
#include "recording/recording.h"
#include "settings/settings.h"

namespace {

constexpr int16_t kBlocks = 512;
constexpr int16_t kBlockLen = 1024;
constexpr int16_t kSendsPerBlock = 4;
constexpr uint32_t kBlockWaitSeconds = 7;
constexpr int16_t kDoneExtraSeconds = 20;
static_assert((long)kBlocks * kBlockLen == FW_IMAGE_SIZE);

BYTE fw_block[kBlockLen];

void fw_send_request(const BYTE *immednode, const void *) { IPX_DownloadRequest(NPC_SOCKET, immednode, seqno, connID); }

bool fw_acks_block(const _InDataList *p, const void *ctx) {
    return le16(IPX_NodeMessage(p) + offsetof(DownloadReply, DLoadBlockNum)) == *static_cast<const WORD *>(ctx);
}

// An acknowledgement of block *n from the unit: the codes, and a block number that really
// arrived (a reply cut short before the number does not acknowledge block 0).
ProtoFilter fw_ack_of(const BYTE *unit, const WORD *n) {
    return ProtoFilter{FUNC_CMD, SUB_DLBLOCK, unit, (uint16_t)sizeof(DownloadReply), fw_acks_block, n};
}

// The name as far as it fits on the row behind "Downloading firmware : ".
void fw_show_name() {
    constexpr int16_t kCol = 43;
    char shown[80 - kCol + 1];
    size_t n = strnlen(filename, sizeof shown - 1);
    std::memcpy(shown, filename, n);
    shown[n] = '\0';
    put_string(20, kCol, shown, ATTR_REVERSE);
}

}  // namespace

// "%3d%%" of the share done, put together by hand: it is shown after every block.
void fw_show_progress(int16_t blocks_done) {
    int pct = (int)((long)blocks_done * 100 / kBlocks);
    if (pct < 0) pct = 0;
    if (pct > 100) pct = 100;
    char text[5] = {' ', ' ', ' ', '%', '\0'};
    for (int i = 2; i >= 0; --i, pct /= 10) {
        text[i] = (char)('0' + pct % 10);
        if (pct < 10) break;
    }
    put_string(24, 75, text, ATTR_NORMAL);
}

// 0 transferred (after the countdown); 1 failed, go on with the next unit; -1 failed
// and the operator pressed ESC.
int16_t download_file() {
    clear_line(20);
    put_string(20, 20, "Please wait...", ATTR_NORMAL);
    int16_t flag = phase == 1 ? 1 : 0;
    recd_step_begin(RecStepKind::MacWrite, New_macid, flag);
    recd_step_end(Modify_macid(Test_netaddr.Node, New_macid, flag));
    if (phase == 1) std::memcpy(Current_macid, New_macid, 6);
    clear_line(20);
    put_string(20, 20, "Downloading firmware : ", ATTR_NORMAL);
    fw_show_name();
    recd_step_begin(RecStepKind::Firmware, Current_macid, 0);
    int16_t r = DownloadFirmware(Current_macid);
    recd_step_end(r);
    clear_line(20);
    if (r == 0) {
        put_string(20, 20, "Download Completed, Please wait...", ATTR_NORMAL);
        Delay_Change(proto_pause_seconds(kDoneExtraSeconds));
        return 0;
    }
    put_string(20, 20, "Download failed !!!", ATTR_BLINK);
    uint8_t k;
    if (Barcode == 1 && phase == 2) {
        static const ConKeyName keys[] = {{0, "BARCODE"}, {31, "ESC"}};
        con_key_line("BARCODE:Next Print Server      ESC:Exit", keys, 2);
        moveto(24, 0);
        con_screen_shown();
        k = get_func_key2(New_macid);
        if (k != CH_ESC) recd_event(RecEventKind::Label, New_macid);
    } else {
        static const ConKeyName keys[] = {{0, "SPACE"}, {31, "ESC"}};
        con_key_line("SPACE:Next Print Server        ESC:Exit", keys, 2);
        moveto(24, 0);
        k = get_func_key1();
        if (k != CH_ESC) recd_event(RecEventKind::Next);
    }
    if (k == CH_ESC) recd_event(RecEventKind::Esc);
    return k == CH_ESC ? -1 : 1;
}

// 0, or -1 no connection, -2 no reply to the request, -3 request refused, -4 a block
// not acknowledged, -5 a block acknowledged with an error. The connection is closed
// whenever it was opened.
static int16_t fw_transfer_body(const BYTE *immednode, const void *) { return DoDownloadFirmware(immednode); }

int16_t DownloadFirmware(const BYTE *immednode) { return proto_in_connection(immednode, fw_transfer_body, nullptr); }

int16_t DoDownloadFirmware(const BYTE *immednode) {
    if (connID == 0) return -1;
    int16_t r = proto_command(immednode, SUB_DLREQUEST, fw_send_request, nullptr);
    if (r != 0) return r;
    IPX_RemoveDataHead();
    r = DownloadDataToServer(immednode);
    proto_flush();
    return r;
}

// 0 when every block was acknowledged; -4 a block not acknowledged after 4 sends (or
// no whole image in memory); -5 an acknowledgement with an error Status. Every block
// comes from the image as it was read and checked, never from the file again. No listen
// is left posted on any return.
int16_t DownloadDataToServer(const BYTE *immednode) {
    if (fw_image_len() != FW_IMAGE_SIZE) return -4;
    blockno = 0;
    blockflag = 0;
    for (;;) {
        std::memcpy(fw_block, fw_image_bytes() + (size_t)blockno * kBlockLen, sizeof fw_block);
        blocklen = kBlockLen;
        if (blockno == kBlocks - 1) blockflag = 1;

        proto_begin(immednode);
        IPX_Download(NPC_SOCKET, immednode, seqno, connID, blockno, blocklen, blockflag, fw_block);
        // Acknowledgements of other blocks end a wait but are dropped at once; the block
        // goes again only when nothing useful is left queued.
        const WORD want = (WORD)blockno;
        const ProtoFilter ack_of_block = fw_ack_of(immednode, &want);
        proto_wait_resend(kBlockWaitSeconds, kSendsPerBlock, &ack_of_block);
        _InDataList *ack = proto_find(ack_of_block);
        if (ack == nullptr) return -4;
        if (IPX_NodeStatus(ack) != 0) {
            proto_flush();
            return -5;
        }
        seqno = (int16_t)(seqno + 1);
        blockno = (int16_t)(blockno + 1);
        fw_show_progress(blockno);
        proto_flush();
        if (blockflag != 0) break;
    }
    clear_line(24);
    return 0;
}
