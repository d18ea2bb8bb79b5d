// The shared part of the fuzz targets: the input reader, the fresh station for every
// input with its exit trap and idle guard, keys from input bytes, and the run's files.
#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wire/wire.h"
#include "platform/headless.h"
#include "platform/platform.h"
#include "station/station.h"

// ---- the input ------------------------------------------------------------------------

FzIn fz_in(const uint8_t *data, size_t size) { return FzIn{data, size, 0, 0}; }

uint8_t FzIn::byte() {
    if (empty()) return 0;
    return data[head++];
}

uint16_t FzIn::le16() {
    uint16_t lo = byte();
    return (uint16_t)(lo | byte() << 8);
}

uint8_t FzIn::back_byte() {
    if (empty()) return 0;
    ++tail;
    return data[len - tail];
}

size_t FzIn::take(uint8_t *out, size_t cap) {
    size_t n = left() < cap ? left() : cap;
    if (n) std::memcpy(out, data + head, n);
    head += n;
    return n;
}

// ---- a run of the station ---------------------------------------------------------------

namespace {

// More pumps than any flow of a bounded input needs (a whole download with every wait
// run out is some ten thousand): beyond it the station ignores its way out.
constexpr long FZ_MAX_PUMPS = 2000000;

struct FzRun {
    jmp_buf back;
    int status;
    long pumps;
    bool esc_next;  // the key the guard hands over next when the script has run out
    void (*check)();
};
FzRun fz_run_state;

[[noreturn]] void fz_exit_trap(int status) {
    fz_run_state.status = status;
    longjmp(fz_run_state.back, 1);
}

void fz_idle_guard(void *) {
    if (++fz_run_state.pumps > FZ_MAX_PUMPS)
        fz_fail("the station went on without end: it ignored ESC and Enter and every wait ran out");
    if (fz_run_state.check) fz_run_state.check();
    if (hl_script_left() == 0) {
        if (fz_tracing()) {
            std::fprintf(stderr, "fuzz: the last scripted key is taken; the screen:\n");
            fz_print_screen();
        }
        hl_script_key(fz_run_state.esc_next ? KEY_ESC : KEY_ENTER);
        fz_run_state.esc_next = !fz_run_state.esc_next;
    }
}

}  // namespace

bool fz_tracing() {
    static int on = -1;
    if (on < 0) on = std::getenv("QCFUZZ_TRACE") != nullptr;
    return on == 1;
}

void fz_print_screen() {
    for (int r = 0; r < VID_ROWS; ++r) {
        char line[VID_COLS + 1];
        for (int c = 0; c < VID_COLS; ++c) {
            uint8_t ch = vid_char_at(r, c);
            line[c] = ch >= 0x20 && ch < 0x7F ? (char)ch : '.';
        }
        line[VID_COLS] = 0;
        std::fprintf(stderr, "|%s|\n", line);
    }
}

void fz_fail(const char *what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

void fz_station_start() {
    station_reset();
    plat_set_exit_trap([](int) { fz_fail("the platform did not start: a QCSTATION_* variable is malformed"); });
    plat_init_headless(1);
    plat_clock_jump(true);
    plat_set_exit_trap(fz_exit_trap);
    fz_run_state.pumps = 0;
    fz_run_state.esc_next = true;
    fz_run_state.check = nullptr;
    hl_on_idle(fz_idle_guard, nullptr);
}

void fz_on_pump(void (*check)()) { fz_run_state.check = check; }

FzEnd fz_run(void (*body)(void *ctx), void *ctx, int *status) {
    FzEnd end = FzEnd::Returned;
    fz_run_state.status = 0;
    if (setjmp(fz_run_state.back) == 0) body(ctx);
    else end = FzEnd::Exited;
    if (status) *status = fz_run_state.status;
    return end;
}

// ---- keys -----------------------------------------------------------------------------

namespace {

// The keys the station's prompts look at, and a few that they must shrug off.
constexpr uint16_t FZ_KEYS[] = {
    KEY_UP, KEY_DOWN, KEY_LEFT, KEY_RIGHT, KEY_ESC, KEY_TAB, KEY_ENTER, KEY_SPACE, KEY_F1, KEY_BACKSPACE,
    0x7800,  // Alt+1
    0x1E00,  // Alt+A
    0x4700,  // Home
    0x5300,  // Delete
    0x3C00,  // F2
    0x0F00,  // Shift+TAB
    0x1C0A,  // Ctrl+Enter
    0xE00D,  // keypad Enter
    0x48E0,  // grey Up
    0x0000,  // a key with neither scan code nor character
};
constexpr int FZ_NKEYS = sizeof FZ_KEYS / sizeof FZ_KEYS[0];

}  // namespace

uint16_t fz_key_code(uint8_t b) {
    if (b >= 0x80) return FZ_KEYS[(b - 0x80) % FZ_NKEYS];
    uint16_t code = hl_key_for_char((char)b);
    return code != 0 ? code : (uint16_t)(b << 8);
}

namespace {
void fz_script_one(uint16_t code, uint16_t *codes, int *n, int cap) {
    hl_script_key(code);
    if (codes && *n < cap) codes[*n] = code;
    if (n) ++*n;
}
}  // namespace

bool fz_script_key_from_back(FzIn *in, const char *text, uint16_t *codes, int *n, int cap) {
    if (in->empty()) return false;
    int none = 0;
    if (!n) n = &none;
    uint8_t b = in->back_byte();
    if (b < 0xF0) {
        fz_script_one(fz_key_code(b), codes, n, cap);
    } else if (b < 0xFF) {
        uint16_t hi = in->back_byte();
        fz_script_one((uint16_t)(hi << 8 | in->back_byte()), codes, n, cap);
    } else {
        for (const char *p = text; p && *p; ++p)
            if (uint16_t code = hl_key_for_char(*p)) fz_script_one(code, codes, n, cap);
    }
    return true;
}

int fz_script_keys(FzIn *in, int count, const char *text, uint16_t *codes, int cap) {
    int n = 0;
    for (int i = 0; i < count && fz_script_key_from_back(in, text, codes, &n, cap); ++i) {}
    return n;
}

// ---- files ----------------------------------------------------------------------------

namespace {
char fz_dir_path[256];

// The folder goes with the process that made it.
void fz_remove_dir() {
    if (DIR *d = opendir(fz_dir_path)) {
        char path[sizeof fz_dir_path + 256];
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::snprintf(path, sizeof path, "%s/%s", fz_dir_path, e->d_name);
            unlink(path);
        }
        closedir(d);
    }
    rmdir(fz_dir_path);
}
}  // namespace

const char *fz_dir() {
    if (fz_dir_path[0] == 0) {
        // Under TMPDIR when it is set: make fuzz points it into the build tree and empties it
        // after each target, as a process that libFuzzer ends leaves its folder behind.
        const char *tmp = std::getenv("TMPDIR");
        if (tmp == nullptr || *tmp == 0 || std::strlen(tmp) > sizeof fz_dir_path - 32) tmp = "/tmp";
        std::snprintf(fz_dir_path, sizeof fz_dir_path, "%s/qcfuzz-%d-XXXXXX", tmp, (int)getpid());
        if (mkdtemp(fz_dir_path) == nullptr) fz_fail("cannot make a folder for the run's files");
        std::atexit(fz_remove_dir);
    }
    return fz_dir_path;
}

uint16_t fz_word_sum(const uint8_t *data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += (uint32_t)(data[i] | data[i + 1] << 8);
    if (len & 1) sum += data[len - 1];
    return (uint16_t)sum;
}

bool fz_write_file(const char *name, const uint8_t *data, size_t len, char *out, size_t cap) {
    int n = std::snprintf(out, cap, "%s/%s", fz_dir(), name);
    if (n < 0 || (size_t)n >= cap) return false;
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(fd, data + done, len - done);
        if (w <= 0) break;
        done += (size_t)w;
    }
    close(fd);
    return done == len;
}

void fz_make_image(uint8_t *image) {
    for (size_t i = 0; i < FZ_IMAGE_SIZE; ++i) image[i] = (uint8_t)(i * 7 + (i >> 9));
    const size_t kib[3] = {64, 128, 256};
    size_t at = 0;
    for (int b = 0; b < 3; ++b) {
        uint8_t *blk = image + at;
        put_le16(blk + 2, (uint16_t)kib[b]);
        std::memcpy(blk + 4, "Korvex", 6);
        put_le16(blk, 0);
        size_t n = kib[b] * 1024;
        put_le16(blk, IPX_BlockChecksum(fz_word_sum(blk, n)));
        at += n + (b == 1 ? 8192 : 0);
    }
}

void fz_in_dir(void (*body)(void *ctx), void *ctx) {
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || chdir(fz_dir()) != 0) fz_fail("cannot enter the folder of the run's files");
    body(ctx);
    if (fchdir(here) != 0) fz_fail("cannot go back to the working folder");
    close(here);
}
