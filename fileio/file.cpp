// Buffered binary reading of regular files over POSIX descriptors, with one countdown
// that fails a chosen call for the tests.
#include "fileio/file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct PlatFile {
    int fd;       // -1: the slot is free
    long pos;     // the caller's position
    long size;    // at open
    long buf_at;  // file offset of buf[0]
    size_t buf_len;
    unsigned char buf[64 * 1024];  // an image is read in 1 KB pieces: 64 KB a read
};

namespace {

constexpr int PF_MAX = 4;  // the firmware image and model.dat are all the station opens

struct PfState {
    PlatFile files[PF_MAX];
    int fail_in;  // calls until the injected failure; 0 for none
};
PfState pf;
bool pf_ready;

void pf_init() {
    if (pf_ready) return;
    for (PlatFile &f : pf.files) f.fd = -1;
    pf.fail_in = 0;
    pf_ready = true;
}

// True when this call is the one a test asked to fail.
bool pf_injected_failure() {
    if (pf.fail_in <= 0) return false;
    return --pf.fail_in == 0;
}

}  // namespace

PlatFile *pf_open(const char *path) {
    pf_init();
    if (path == nullptr || pf_injected_failure()) return nullptr;
    PlatFile *f = nullptr;
    for (PlatFile &s : pf.files)
        if (s.fd < 0) {
            f = &s;
            break;
        }
    if (f == nullptr) return nullptr;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > LONG_MAX) {
        close(fd);
        return nullptr;
    }
    f->fd = fd;
    f->pos = 0;
    f->size = (long)st.st_size;
    f->buf_at = 0;
    f->buf_len = 0;
    return f;
}

void pf_close(PlatFile *f) {
    if (f == nullptr || f->fd < 0) return;
    close(f->fd);
    f->fd = -1;
}

size_t pf_read(PlatFile *f, void *out, size_t len) {
    if (f == nullptr || f->fd < 0 || pf_injected_failure()) return 0;
    unsigned char *dst = static_cast<unsigned char *>(out);
    size_t done = 0;
    while (done < len) {
        long in_buf = f->pos - f->buf_at;
        if (in_buf >= 0 && (size_t)in_buf < f->buf_len) {
            size_t n = f->buf_len - (size_t)in_buf;
            if (n > len - done) n = len - done;
            std::memcpy(dst + done, f->buf + in_buf, n);
            done += n;
            f->pos += (long)n;
            continue;
        }
        ssize_t got;
        do got = pread(f->fd, f->buf, sizeof f->buf, f->pos);
        while (got < 0 && errno == EINTR);
        if (got <= 0) break;
        f->buf_at = f->pos;
        f->buf_len = (size_t)got;
    }
    return done;
}

bool pf_seek(PlatFile *f, long offset, PfOrigin origin) {
    if (f == nullptr || f->fd < 0 || pf_injected_failure()) return false;
    long base = origin == PfOrigin::Start ? 0 : origin == PfOrigin::Current ? f->pos : f->size;
    long to;
    if (__builtin_add_overflow(base, offset, &to) || to < 0) return false;
    f->pos = to;
    return true;
}

long pf_tell(PlatFile *f) { return f == nullptr || f->fd < 0 ? -1 : f->pos; }

long pf_read_whole(const char *path, void *buf, size_t cap) {
    PlatFile *f = pf_open(path);
    if (f == nullptr) return -1;
    size_t n = pf_read(f, buf, cap);
    pf_close(f);
    return (long)n;
}

void pf_fail_at(int calls) {
    pf_init();
    pf.fail_in = calls > 0 ? calls : 0;
}

void pf_reset() {
    pf_init();
    for (PlatFile &f : pf.files) pf_close(&f);
    pf.fail_in = 0;
}
