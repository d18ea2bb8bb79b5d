// Fuzz target: the firmware image check. The station's DoCheckDownloadBlock over a file,
// and GetFirmwareFile with the file's name typed, are held against a reference check
// written from the image format; any disagreement traps.
//
// Input, byte 0 even: edits of a valid image, each an op byte and its operands:
//   op % 5 == 0  a byte: offset (3 bytes, LE, taken modulo the size), value
//   op % 5 == 1  a header byte of block k as the blocks lie: k, offset in the header (0-9), value
//   op % 5 == 2  block k's first two bytes set so that its declared length sums to 0x55AA
//   op % 5 == 3  the size: 524288 plus a signed 16-bit difference
//   op % 5 == 4  the size: a 16-bit value (a short file)
// Byte 0 odd: the rest of the input is the whole file.
#include <cstdio>
#include <cstring>
#include <vector>

#include "fwfile/fwfile.h"
#include "fuzz/fuzz_support.h"
#include "platform/headless.h"
#include "platform/platform.h"

namespace {

constexpr size_t REF_HEADER = 10;
constexpr size_t REF_GAP = 8192;
constexpr uint16_t REF_SUM = 0x55AA;

// Where block k starts as the format lays them out (each after the one before, the third
// behind the gap); false when an earlier block's header is not in the file.
bool ref_block_at(const std::vector<uint8_t> &img, int k, size_t *at) {
    size_t pos = 0;
    for (int b = 0; b < k; ++b) {
        if (pos + REF_HEADER > img.size()) return false;
        pos += (size_t)(img[pos + 2] | img[pos + 3] << 8) * 1024;
        if (b == 1) pos += REF_GAP;
    }
    *at = pos;
    return true;
}

// A block of the format at `pos`: a whole 10-byte header with "Korvex" at offset 4, the
// declared length in the file, and a word sum of 0x55AA over it. Its end in *end.
bool ref_block_valid(const std::vector<uint8_t> &img, size_t pos, size_t *end) {
    if (pos > img.size() || img.size() - pos < REF_HEADER) return false;
    if (std::memcmp(&img[pos + 4], "Korvex", 6) != 0) return false;
    size_t len = (size_t)(img[pos + 2] | img[pos + 3] << 8) * 1024;
    if (len > img.size() - pos) return false;
    if (fz_word_sum(&img[pos], len) != REF_SUM) return false;
    *end = pos + len;
    return true;
}

bool ref_blocks_valid(const std::vector<uint8_t> &img) {
    size_t end1, end2, end3;
    return ref_block_valid(img, 0, &end1) && ref_block_valid(img, end1, &end2) &&
           ref_block_valid(img, end2 + REF_GAP, &end3);
}

void ref_fix_sum(std::vector<uint8_t> &img, int k) {
    size_t pos;
    if (!ref_block_at(img, k, &pos) || pos > img.size() || img.size() - pos < REF_HEADER) return;
    size_t len = (size_t)(img[pos + 2] | img[pos + 3] << 8) * 1024;
    if (len < 2 || len > img.size() - pos) return;
    img[pos] = img[pos + 1] = 0;
    uint16_t fix = (uint16_t)(REF_SUM - fz_word_sum(&img[pos], len));
    img[pos] = (uint8_t)fix;
    img[pos + 1] = (uint8_t)(fix >> 8);
}

void image_resize(std::vector<uint8_t> &img, size_t size, const uint8_t *base) {
    size_t old = img.size();
    img.resize(size);
    for (size_t i = old; i < size; ++i) img[i] = i < FZ_IMAGE_SIZE ? base[i] : (uint8_t)i;
}

void image_from_input(FzIn *in, bool raw, std::vector<uint8_t> &img) {
    static uint8_t base[FZ_IMAGE_SIZE];
    static bool made;
    if (!made) {
        fz_make_image(base);
        made = true;
    }
    if (raw) {
        img.assign(in->data + in->head, in->data + in->len - in->tail);
        return;
    }
    img.assign(base, base + FZ_IMAGE_SIZE);
    while (!in->empty()) {
        uint8_t op = in->byte();
        switch (op % 5) {
        case 0: {
            size_t at = in->byte() | in->byte() << 8 | in->byte() << 16;
            uint8_t v = in->byte();
            if (!img.empty()) img[at % img.size()] = v;
            break;
        }
        case 1: {
            int k = in->byte() % 3;
            size_t off = in->byte() % REF_HEADER, pos;
            uint8_t v = in->byte();
            if (ref_block_at(img, k, &pos) && pos + off < img.size()) img[pos + off] = v;
            break;
        }
        case 2: ref_fix_sum(img, in->byte() % 3); break;
        case 3: image_resize(img, (size_t)((long)FZ_IMAGE_SIZE + (int16_t)in->le16()), base); break;
        case 4: image_resize(img, in->le16(), base); break;
        }
    }
}

struct FwRun {
    int16_t blocks, file;
};

void fw_check(void *ctx) {
    FwRun *r = static_cast<FwRun *>(ctx);
    if (!fw_open_image("fw.bin")) fz_fail("a regular file does not open");
    r->blocks = DoCheckDownloadBlock();
    fw_close_image();
    hl_script_text("fw.bin\r");
    r->file = GetFirmwareFile();
}

// In the run's folder, so the typed name is short whatever the folder's path.
void fw_check_in_dir(void *ctx) { (void)fz_run(fw_check, ctx); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FzIn in = fz_in(data, size);
    bool raw = in.byte() & 1;
    static std::vector<uint8_t> img;
    image_from_input(&in, raw, img);
    char path[256];
    if (!fz_write_file("fw.bin", img.data(), img.size(), path, sizeof path)) fz_fail("cannot write the image");

    fz_station_start();
    FwRun run{};
    fz_in_dir(fw_check_in_dir, &run);

    const bool blocks = ref_blocks_valid(img);
    const bool file = blocks && img.size() == FZ_IMAGE_SIZE;
    if (fz_tracing())
        std::fprintf(stderr, "fuzz: %zu bytes; blocks %s, %s; the station: %d, %d\n", img.size(),
                     blocks ? "valid" : "invalid", file ? "a valid image" : "no valid image", run.blocks, run.file);
    if ((run.blocks == 1) != blocks) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "DoCheckDownloadBlock gives %d, the format %s (file of %zu bytes)", run.blocks,
                      blocks ? "valid" : "invalid", img.size());
        fz_fail(msg);
    }
    if ((run.file == 0) != file) fz_fail("GetFirmwareFile disagrees with the format");
    if (fw_image_open() != file) fz_fail("GetFirmwareFile left an image in memory or none against its result");
    return 0;
}
