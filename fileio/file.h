// File access for the station: open for binary reading, read, seek, length, close. Every
// call goes through here, so a test can make one of them fail at a chosen point, as the
// frame pipes can fail a send. Only regular files open, and an open never blocks (a FIFO
// or a device named as a file is refused instead of hanging the station).
#pragma once
#include <cstddef>
#include <cstdint>

struct PlatFile;

enum class PfOrigin : uint8_t { Start, Current, End };

// nullptr when the path cannot be opened or is not a regular file.
[[nodiscard]] PlatFile *pf_open(const char *path);
void pf_close(PlatFile *f);  // nullptr is fine
// Bytes read into buf, fewer than len at the end of the file or on an error.
[[nodiscard]] size_t pf_read(PlatFile *f, void *buf, size_t len);
// false when the position would be negative or the call fails; the position is then
// unchanged.
[[nodiscard]] bool pf_seek(PlatFile *f, long offset, PfOrigin origin);
[[nodiscard]] long pf_tell(PlatFile *f);  // -1 on an error
// The whole file into buf, at most cap bytes: the count read, -1 when it cannot be opened.
[[nodiscard]] long pf_read_whole(const char *path, void *buf, size_t cap);

// What tells one state of a file from another without reading it: which file the name
// leads to (device and inode), its length and its change times. A file changed within
// a second of being looked at may change again with the same times (they are taken from
// a coarse clock), so only a settled identity proves that nothing changed since.
struct PfIdentity {
    uint64_t dev, ino;
    long size;
    int64_t mtime_ns, ctime_ns;
    bool settled;  // both times lay a second or more in the past when it was taken
};
[[nodiscard]] bool pf_identity_equal(const PfIdentity &a, const PfIdentity &b);
// The open file's identity as it was at open.
[[nodiscard]] PfIdentity pf_identity(const PlatFile *f);
// The identity of what `path` names now; false when it cannot be looked at (a call the
// injected failure counts, as an open).
[[nodiscard]] bool pf_identity_at(const char *path, PfIdentity *out);

// Tests: the `calls`-th file call from now (1 is the next one: open, read or seek) fails;
// 0 disarms it. Counted over every file.
void pf_fail_at(int calls);
void pf_reset();  // closes every file and disarms the failure
