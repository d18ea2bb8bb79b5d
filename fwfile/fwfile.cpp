// The firmware image: the typed name, the file read once into memory and checked there
// (the size and the three signed blocks whose word sums must come to 0x55AA), and the
// watch that tells whether the file still holds the bytes that were read.
#include <cstring>

#include "console/console.h"
#include "fwfile/fwfile.h"
#include "platform/platform.h"

char filename[128];
long fw_pos;

namespace {

constexpr long kGap = 8192;  // unchecked bytes between the second and the third block
constexpr long kPiece = 1024;
constexpr WORD kBlockSum = 0x55AA;
constexpr char kSignature[6] = {'K', 'o', 'r', 'v', 'e', 'x'};
constexpr long kHeader = 10;
// Room for a file twice an image's size, so that the checks can tell a longer file's
// blocks as they are; nothing longer is read at all.
constexpr long kRoom = 2 * FW_IMAGE_SIZE;

struct FwState {
    bool open;
    long len;
    PfIdentity id;  // the file's as it was read
};
FwState fw;
BYTE fw_bytes[kRoom];

// Reads the typed name into `filename`. False for a name that does not fit: opening a
// cut-down name could pick up a different file than the one the operator meant.
bool fw_read_name() {
    char line[sizeof filename + 1];
    vid_read_line(line, sizeof line);
    if (std::strlen(line) >= sizeof filename) {
        filename[0] = '\0';
        return false;
    }
    std::memcpy(filename, line, std::strlen(line) + 1);
    return true;
}

// Whether the file open as f holds exactly the image in memory.
bool fw_same_bytes(PlatFile *f) {
    static BYTE piece[64 * 1024];
    for (long at = 0; at < fw.len;) {
        size_t want = (size_t)(fw.len - at < (long)sizeof piece ? fw.len - at : (long)sizeof piece);
        if (pf_read(f, piece, want) != want || std::memcmp(piece, fw_bytes + at, want) != 0) return false;
        at += (long)want;
    }
    BYTE more;
    return pf_read(f, &more, 1) == 0;
}

}  // namespace

void fw_close_image() {
    fw = FwState{};
    fw_pos = 0;
}

bool fw_open_image(const char *path) {
    fw_close_image();
    PlatFile *f = pf_open(path);
    if (f == nullptr) return false;
    PfIdentity id = pf_identity(f);
    bool ok = id.size <= kRoom && pf_read(f, fw_bytes, (size_t)id.size) == (size_t)id.size;
    pf_close(f);
    if (!ok) return false;
    fw.open = true;
    fw.len = id.size;
    fw.id = id;
    return true;
}

bool fw_image_open() { return fw.open; }
const BYTE *fw_image_bytes() { return fw_bytes; }
long fw_image_len() { return fw.open ? fw.len : 0; }

bool fw_image_unchanged() {
    if (!fw.open) return false;
    PfIdentity now;
    if (!pf_identity_at(filename, &now)) return false;
    if (fw.id.settled && pf_identity_equal(now, fw.id)) return true;
    if (now.size != fw.len) return false;
    // Touched, copied over with the same bytes, or too fresh for its times to tell.
    PlatFile *f = pf_open(filename);
    if (f == nullptr) return false;
    PfIdentity opened = pf_identity(f);
    bool same = fw_same_bytes(f);
    pf_close(f);
    if (same) fw.id = opened;
    return same;
}

// 0 with a valid image in memory; -1 with none.
int16_t GetFirmwareFile() {
    fw_close_image();
    put_string(5, 10, "Please input file name of firmware : ", ATTR_NORMAL);
    moveto(5, 47);
    if (!fw_read_name() || !fw_open_image(filename)) return -1;
    if (fw.len != FW_IMAGE_SIZE || DoCheckDownloadBlock() == 0) {
        fw_close_image();
        return -1;
    }
    return 0;
}

int16_t fw_choose_image() {
    while (GetFirmwareFile() != 0) {
        put_string(10, 10, "Invalid file !!!", ATTR_BLINK);
        static const ConKeyName keys[] = {{0, "SPACE"}, {46, "ESC"}};
        con_key_line("SPACE:Retry another file                      ESC:Exit", keys, 2);
        moveto(24, 0);
        if (get_func_key1() == CH_ESC) return -1;
        vid_clear_screen();
    }
    return 0;
}

// 1 when the three blocks are valid, 0 at the first that is not.
int16_t DoCheckDownloadBlock() {
    fw_pos = 0;
    if (CheckDownloadBlock() == 0) return 0;
    if (CheckDownloadBlock() == 0) return 0;
    fw_pos += kGap;
    if (CheckDownloadBlock() == 0) return 0;
    return 1;
}

// 1 when the block at fw_pos is valid; fw_pos is left at its end. A block that runs past
// the end of the image is invalid.
int16_t CheckDownloadBlock() {
    if (!fw.open || fw_pos < 0 || fw_pos > fw.len - kHeader) return 0;
    const BYTE *block = fw_bytes + fw_pos;
    if (std::memcmp(block + 4, kSignature, sizeof kSignature) != 0) return 0;
    long len = (long)le16(block + 2) * 1024;
    if (len > fw.len - fw_pos) return 0;
    uint32_t sum = 0;
    for (long at = 0; at < len; at += kPiece) sum += CalculateCheckSum(block + at, (int16_t)kPiece);
    fw_pos += len;
    return (WORD)sum == kBlockSum ? 1 : 0;
}

void fw_reset() {
    fw_close_image();
    filename[0] = '\0';
}
