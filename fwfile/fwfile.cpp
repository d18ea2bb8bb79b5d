// The firmware image file: the typed name, the size check and the three signed blocks
// whose word sums must come to 0x55AA. A valid image stays open for the whole run.
#include <cstring>

#include "console/console.h"
#include "fwfile/fwfile.h"
#include "platform/platform.h"

char filename[128];
PlatFile *f_handle;

namespace {

constexpr long kGap = 8192;  // unchecked bytes between the second and the third block
constexpr int kPiece = 1024;
constexpr WORD kBlockSum = 0x55AA;
constexpr char kSignature[6] = {'K', 'o', 'r', 'v', 'e', 'x'};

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

}  // namespace

void fw_close_image() {
    pf_close(f_handle);
    f_handle = nullptr;
}

bool fw_open_image(const char *path) {
    fw_close_image();
    f_handle = pf_open(path);
    return f_handle != nullptr;
}

// 0 with a valid image open in f_handle; -1 with no file open.
int16_t GetFirmwareFile() {
    fw_close_image();
    put_string(5, 10, "Please input file name of firmware : ", ATTR_NORMAL);
    moveto(5, 47);
    if (!fw_read_name() || !fw_open_image(filename)) return -1;
    if (!pf_seek(f_handle, 0, PfOrigin::End) || pf_tell(f_handle) != FW_IMAGE_SIZE || DoCheckDownloadBlock() == 0) {
        fw_close_image();
        return -1;
    }
    return 0;
}

// 1 when the three blocks are valid, 0 at the first that is not.
int16_t DoCheckDownloadBlock() {
    if (f_handle == nullptr || !pf_seek(f_handle, 0, PfOrigin::Start)) return 0;
    if (CheckDownloadBlock() == 0) return 0;
    if (CheckDownloadBlock() == 0) return 0;
    if (!pf_seek(f_handle, kGap, PfOrigin::Current)) return 0;
    if (CheckDownloadBlock() == 0) return 0;
    return 1;
}

// 1 when the block at the current position is valid; the position is left at its end.
// A block that runs past the end of the file is invalid.
int16_t CheckDownloadBlock() {
    if (f_handle == nullptr) return 0;
    long start = pf_tell(f_handle);
    BYTE header[10];
    if (start < 0 || pf_read(f_handle, header, sizeof header) != sizeof header) return 0;
    if (std::memcmp(header + 4, kSignature, sizeof kSignature) != 0) return 0;
    if (!pf_seek(f_handle, start, PfOrigin::Start)) return 0;

    uint32_t remaining = (uint32_t)le16(header + 2) * 1024u;
    uint32_t sum = 0;
    BYTE piece[kPiece];
    while (remaining > 0) {
        size_t want = remaining < (uint32_t)kPiece ? remaining : (size_t)kPiece;
        size_t got = pf_read(f_handle, piece, want);
        if (got != want) return 0;
        sum += CalculateCheckSum(piece, (int16_t)got);
        remaining -= (uint32_t)got;
    }
    return (WORD)sum == kBlockSum ? 1 : 0;
}

void fw_reset() {
    fw_close_image();
    filename[0] = '\0';
}
