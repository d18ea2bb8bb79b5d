// Chooses the frame pipe back-end from the locator: libvdeplug for anything with "://",
// a raw packet socket on a network interface otherwise.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "netpipe/netpipe.h"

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

ssize_t netpipe_recv_ready(NetPipe *p, uint8_t *buf, size_t cap) {
    return p->recv_ready ? p->recv_ready(p, buf, cap) : p->recv(p, buf, cap);
}

int netpipe_recv_many(int fd, uint8_t *bufs, size_t cap, ssize_t *lens, int max, void *names, size_t name_len) {
    if (max < 1) return -1;
    if (max > NETPIPE_MANY_MAX) max = NETPIPE_MANY_MAX;
    iovec iov[NETPIPE_MANY_MAX];
    mmsghdr msgs[NETPIPE_MANY_MAX];
    memset(msgs, 0, sizeof(msgs[0]) * (size_t)max);
    for (int i = 0; i < max; i++) {
        iov[i] = iovec{bufs + (size_t)i * cap, cap};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (names) {
            msgs[i].msg_hdr.msg_name = static_cast<uint8_t *>(names) + (size_t)i * name_len;
            msgs[i].msg_hdr.msg_namelen = (socklen_t)name_len;
        }
    }
    // MSG_DONTWAIT ends the call at the first read that finds nothing.
    int n = recvmmsg(fd, msgs, (unsigned)max, MSG_DONTWAIT, nullptr);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; i++) lens[i] = (ssize_t)msgs[i].msg_len;
    return n;
}

bool netpipe_errno_is_fatal(int err) {
    switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN:
    case EPIPE:
    case ENOENT:
    case ENETDOWN:
    case ENXIO:
    case ENODEV:
    case EBADF: return true;
    default: return false;
    }
}

void netpipe_close(NetPipe *p) {
    if (p && p->close) p->close(p);
    if (p) memset(p, 0, sizeof *p);
}
