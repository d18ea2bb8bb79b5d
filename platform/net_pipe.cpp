// Chooses the frame pipe back-end from the locator: libvdeplug for anything with "://",
// a raw packet socket on a network interface otherwise.
#include <cstdio>
#include <cstring>

#include "platform/netpipe.h"

bool netpipe_open(const char *locator, NetPipe *out, char *err, size_t errlen) {
    memset(out, 0, sizeof *out);
    if (!locator || !*locator) {
        snprintf(err, errlen, "no network given");
        return false;
    }
    if (strstr(locator, "://")) return netpipe_open_vde(locator, out, err, errlen);
    return netpipe_open_raw(locator, out, err, errlen);
}

void netpipe_close(NetPipe *p) {
    if (p && p->close) p->close(p);
    if (p) memset(p, 0, sizeof *p);
}
