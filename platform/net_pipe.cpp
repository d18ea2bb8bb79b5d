// Chooses the frame pipe back-end from the locator: libvdeplug for anything with "://",
// a raw packet socket on a network interface otherwise.
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "platform/netpipe.h"

static bool netpipe_open_as(const char *locator, bool promisc, NetPipe *out, char *err, size_t errlen) {
    memset(out, 0, sizeof *out);
    if (!locator || !*locator) {
        snprintf(err, errlen, "no network given");
        return false;
    }
    if (strstr(locator, "://")) return netpipe_open_vde(locator, out, err, errlen);
    return promisc ? netpipe_open_raw_promisc(locator, out, err, errlen) : netpipe_open_raw(locator, out, err, errlen);
}

bool netpipe_open(const char *locator, NetPipe *out, char *err, size_t errlen) {
    return netpipe_open_as(locator, false, out, err, errlen);
}

bool netpipe_open_promisc(const char *locator, NetPipe *out, char *err, size_t errlen) {
    return netpipe_open_as(locator, true, out, err, errlen);
}

void netpipe_close(NetPipe *p) {
    if (p && p->close) p->close(p);
    if (p) memset(p, 0, sizeof *p);
}

int netpipe_recv_datagrams(int fd, uint8_t *bufs, size_t cap, ssize_t *lens, int max, void *names,
                           size_t name_len) {
    constexpr int MAX_BATCH = 16;
    if (max > MAX_BATCH) max = MAX_BATCH;
    if (fd < 0 || max < 1) return 0;
    mmsghdr msgs[MAX_BATCH];
    iovec iov[MAX_BATCH];
    memset(msgs, 0, sizeof msgs[0] * (size_t)max);
    for (int i = 0; i < max; i++) {
        iov[i].iov_base = bufs + (size_t)i * cap;
        iov[i].iov_len = cap;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (names) {
            msgs[i].msg_hdr.msg_name = static_cast<uint8_t *>(names) + (size_t)i * name_len;
            msgs[i].msg_hdr.msg_namelen = (socklen_t)name_len;
        }
    }
    int n = recvmmsg(fd, msgs, (unsigned)max, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; i++) lens[i] = (ssize_t)msgs[i].msg_len;
    return n;
}
