// The screen dump for tests and tools: the whole virtual screen after every redraw, in
// the format of QCSTATION_SCREEN_DUMP, written to a temporary file and renamed over the
// target so that a reader never sees half a screen.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "cp437/cp437.h"
#include "platform/plat_internal.h"

namespace plat {

int dump_format(const VScreen &vs, char *buf) {
    static const char hex[] = "0123456789ABCDEF";
    int row = vs.cur_row < 0 ? 0 : vs.cur_row >= VID_ROWS ? VID_ROWS - 1 : vs.cur_row;
    int col = vs.cur_col < 0 ? 0 : vs.cur_col >= VID_COLS ? VID_COLS - 1 : vs.cur_col;
    int n = std::snprintf(buf, 64, "QCSCREEN 1\ncursor %d %d\n", row, col);
    for (int r = 0; r < VID_ROWS; ++r) {
        for (int c = 0; c < VID_COLS; ++c) n += (int)cp437_utf8(cp437_unicode[vs.cells[r][c].ch], buf + n);
        buf[n++] = '\n';
    }
    for (int r = 0; r < VID_ROWS; ++r) {
        for (int c = 0; c < VID_COLS; ++c) {
            buf[n++] = hex[vs.cells[r][c].attr >> 4];
            buf[n++] = hex[vs.cells[r][c].attr & 15];
        }
        buf[n++] = '\n';
    }
    return n;
}

// A new file of our own at `tmp`: never through a link planted there (a station may run
// as root, and the dump's folder may be one that others can write to). What stands at
// the name (a link, a file a killed station left) is removed once and the name taken
// afresh; -1 when that does not give a file of our own either.
static int dump_create(const char *tmp) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tmp, flags, 0644);
    if (fd < 0 && errno == EEXIST && unlink(tmp) == 0) fd = open(tmp, flags, 0644);
    return fd;
}

void dump_write(const char *path, const VScreen &vs) {
    static char buf[DUMP_MAX];
    char tmp[1100];
    if (std::snprintf(tmp, sizeof tmp, "%s.tmp%d", path, (int)getpid()) >= (int)sizeof tmp) return;
    int len = dump_format(vs, buf);
    int fd = dump_create(tmp);
    if (fd < 0) return;  // a dump is a help for tests, never a reason to stop the station
    bool ok = true;
    for (int off = 0; ok && off < len;) {
        ssize_t w = write(fd, buf + off, (size_t)(len - off));
        if (w <= 0) ok = false;
        else off += (int)w;
    }
    if (close(fd) != 0) ok = false;
    if (!ok || rename(tmp, path) != 0) unlink(tmp);
}

}  // namespace plat
