// Buffered binary reading of regular files over POSIX descriptors, with one countdown
// that fails a chosen call for the tests.
#include "fileio/file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct PlatFile {
    int fd;         // -1: the slot is free
    long pos;       // the caller's position
    long size;      // at open
    PfIdentity id;  // at open
    long buf_at;    // file offset of buf[0]
    size_t buf_len;
    unsigned char buf[64 * 1024];  // an image is read in 1 KB pieces: 64 KB a read
};

namespace {

PfIdentity pf_identity_of(const struct stat &st) {
    constexpr int64_t kSettleNs = 1000000000;
    timespec now{0, 0};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t now_ns = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
    PfIdentity id{(uint64_t)st.st_dev,
                  (uint64_t)st.st_ino,
                  (long)st.st_size,
                  (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
                  (int64_t)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec,
                  false};
    id.settled = id.mtime_ns <= now_ns - kSettleNs && id.ctime_ns <= now_ns - kSettleNs;
    return id;
}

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
    f->id = pf_identity_of(st);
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

bool pf_identity_equal(const PfIdentity &a, const PfIdentity &b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

PfIdentity pf_identity(const PlatFile *f) { return f == nullptr || f->fd < 0 ? PfIdentity{} : f->id; }

bool pf_identity_at(const char *path, PfIdentity *out) {
    pf_init();
    struct stat st;
    if (path == nullptr || pf_injected_failure() || stat(path, &st) != 0 || st.st_size > LONG_MAX) return false;
    *out = pf_identity_of(st);
    return true;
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
