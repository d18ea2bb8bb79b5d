// Frame pipe through libvdeplug: vde://, hub://, switch://, tap:// and the other plugins.
// A process that opens hub:// is the hub itself, so it must keep calling vde_recv.
#include <dlfcn.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {  // the library header has no C++ guard
#include <libvdeplug.h>
}

#include "platform/netpipe.h"

#if defined(__SANITIZE_ADDRESS__)
#define NET_VDE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NET_VDE_ASAN 1
#endif
#endif
#if defined(NET_VDE_ASAN)
// libvdeplug loads its plugins with RTLD_DEEPBIND, which the address sanitizer refuses.
// In sanitizer builds the executable's own dlopen (which the library binds to) drops
// that flag and hands on to the next dlopen; the plugins do not depend on it.
extern "C" void *dlopen(const char *file, int mode) {
    using DlopenFn = void *(*)(const char *, int);
    static DlopenFn next = reinterpret_cast<DlopenFn>(dlsym(RTLD_NEXT, "dlopen"));
    if (!next) return nullptr;
    return next(file, mode & ~RTLD_DEEPBIND);
}
#endif

static VDECONN *vde_conn(NetPipe *p) { return static_cast<VDECONN *>(p->state); }

static int vde_pipe_fd(NetPipe *p) { return p->state ? vde_datafd(vde_conn(p)) : -1; }

// vde_recv blocks on most plugins, so it is only called when poll says data is there.
static ssize_t vde_pipe_recv(NetPipe *p, uint8_t *buf, size_t cap) {
    if (!p->state) return -1;
    pollfd pfd{vde_datafd(vde_conn(p)), POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & (POLLIN | POLLERR | POLLHUP))) return -1;
    ssize_t n = vde_recv(vde_conn(p), buf, cap, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return n;
}

static ssize_t vde_pipe_send(NetPipe *p, const uint8_t *frame, size_t len) {
    if (!p->state) return -1;
    return vde_send(vde_conn(p), frame, len, 0);
}

static void vde_pipe_close(NetPipe *p) {
    if (p->state) vde_close(vde_conn(p));
    p->state = nullptr;
}

bool netpipe_open_vde(const char *locator, NetPipe *out, char *err, size_t errlen) {
    char url[512];
    if (strlen(locator) >= sizeof url) {
        snprintf(err, errlen, "network locator too long");
        return false;
    }
    strcpy(url, locator);
    char descr[] = "qcstation";
    VDECONN *c = vde_open(url, descr, nullptr);
    if (!c) {
        snprintf(err, errlen, "cannot open %s: %s", locator, strerror(errno));
        return false;
    }
    memset(out, 0, sizeof *out);
    out->fd = vde_pipe_fd;
    out->recv = vde_pipe_recv;
    out->send = vde_pipe_send;
    out->close = vde_pipe_close;
    out->state = c;
    out->has_mac = false;
    return true;
}
