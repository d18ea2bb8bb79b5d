// `qcsim fwimage`: writes a firmware image of three signed "Korvex" blocks whose sums are
// 0x55AA, or one that is wrong in exactly one way, so the station's checks can be tried.
#include <cstring>

#include "wire/wire.h"
#include "sim/sim.h"

namespace {

constexpr size_t FW_SIZE = 524288;
constexpr int FW_L1 = 64, FW_L2 = 128, FW_L3 = 256;  // KiB
constexpr size_t FW_GAP = 8192;

// Sum of a region the way the station takes it: 1024-byte pieces, words first byte low.
WORD fw_sum(const uint8_t *p, size_t len) {
    uint32_t sum = 0;
    while (len > 0) {
        size_t n = len < 1024 ? len : 1024;
        sum += CalculateCheckSum(p, (int16_t)n);
        p += n;
        len -= n;
    }
    return (WORD)sum;
}

// Writes a block header and makes the block's sum 0x55AA through its two free bytes.
void fw_seal(uint8_t *block, int kib, size_t sum_len, const char *sig) {
    put_le16(block + 2, (WORD)kib);
    memcpy(block + 4, sig, 6);
    put_le16(block, 0);
    put_le16(block, (WORD)(0x55AA - fw_sum(block, sum_len)));
}

}  // namespace

const char *const SIM_FWIMAGE_KINDS[] = {"short", "long",  "zero-length", "first512", "gap",
                                         "tail",  "block", "korvex",      nullptr};

bool sim_fwimage_build(const char *kind, std::vector<uint8_t> *out, std::string *err) {
    std::string k = kind ? kind : "";
    bool known = k.empty();
    for (int i = 0; SIM_FWIMAGE_KINDS[i]; i++) known = known || k == SIM_FWIMAGE_KINDS[i];
    if (!known) {
        *err = "unknown image kind \"" + k + "\" (short long zero-length first512 gap tail block korvex)";
        return false;
    }
    std::vector<uint8_t> &img = *out;
    img.assign(FW_SIZE, 0);
    uint32_t x = 0x2545F491;  // fixed filler, so two images of a kind are identical
    for (auto &b : img) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = (uint8_t)x;
    }
    const size_t b1 = 0, b2 = FW_L1 * 1024, b3 = b2 + FW_L2 * 1024 + FW_GAP;
    const size_t end3 = b3 + FW_L3 * 1024;
    const char *sig1 = k == "korvex" ? "korvex" : "Korvex";
    if (k == "first512") {
        // The first block claims the whole image and its sum holds, so only the missing
        // second header can refuse it.
        fw_seal(&img[b1], 512, FW_SIZE, "Korvex");
        return true;
    }
    fw_seal(&img[b1], FW_L1, FW_L1 * 1024, sig1);
    fw_seal(&img[b2], FW_L2, FW_L2 * 1024, "Korvex");
    fw_seal(&img[b3], k == "zero-length" ? 0 : FW_L3, FW_L3 * 1024, "Korvex");
    if (k == "gap") img[b2 + FW_L2 * 1024 + 100] ^= 0x5A;
    if (k == "tail") img[end3 + 7] ^= 0x5A;
    if (k == "block") img[b2 + 517] ^= 0x01;
    if (k == "short") img.pop_back();
    if (k == "long") img.push_back(0);
    return true;
}

bool sim_fwimage(const char *path, const char *kind, std::string *err) {
    std::vector<uint8_t> img;
    if (!sim_fwimage_build(kind, &img, err)) return false;
    FILE *f = fopen(path, "wb");
    if (!f) {
        *err = std::string("cannot create ") + path;
        return false;
    }
    bool ok = fwrite(img.data(), 1, img.size(), f) == img.size();
    ok = (fclose(f) == 0) && ok;
    if (!ok) *err = std::string("cannot write ") + path;
    return ok;
}
