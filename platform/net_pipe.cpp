// Chooses the frame pipe back-end from the locator: libvdeplug for anything with "://",
// a raw packet socket on a network interface otherwise.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/netpipe.h"

// Clears *out before any check, so a refused empty or null locator still leaves a pipe whose close
// callback is null.
static bool netpipe_open_as(const char *locator, bool promisc, NetPipe *out, char *err, size_t errlen) {
    memset(out, 0, sizeof *out);
    if (!locator || !*locator) {
        snprintf(err, errlen, "no network given");
        return false;
    }
    // promisc is not passed on here: it only changes how a raw interface is opened.
    if (strstr(locator, "://")) return netpipe_open_vde(locator, out, err, errlen);
    return promisc ? netpipe_open_raw_promisc(locator, out, err, errlen) : netpipe_open_raw(locator, out, err, errlen);
}

bool netpipe_open(const char *locator, NetPipe *out, char *err, size_t errlen) {
    return netpipe_open_as(locator, false, out, err, errlen);
}

bool netpipe_open_promisc(const char *locator, NetPipe *out, char *err, size_t errlen) {
    return netpipe_open_as(locator, true, out, err, errlen);
}

// Call only after a poll saw the descriptor readable: a back-end's recv_ready may skip its own
// check, as the libvdeplug one does.
ssize_t netpipe_recv_ready(NetPipe *p, uint8_t *buf, size_t cap) {
    return p->recv_ready ? p->recv_ready(p, buf, cap) : p->recv(p, buf, cap);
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
    case EBADF:
        return true;
    default:
        return false;
    }
}

// Wiping the callbacks makes a second close do nothing.
void netpipe_close(NetPipe *p) {
    if (p && p->close) p->close(p);
    if (p) memset(p, 0, sizeof *p);
}
