// Frame pipe through libvdeplug: vde://, hub://, switch://, tap:// and the other plugins.
// A process that opens hub:// is the hub itself, so it must keep calling vde_recv.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {  // the library header has no C++ guard
#include <libvdeplug.h>
}

#include "netpipe/netpipe.h"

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

namespace {

// How long a send waits for room in a full peer queue before the frame counts as lost:
// a blocking descriptor would wait for ever, a hung hub must not hang the station.
constexpr int VDE_SEND_WAIT_MS = 1000;

constexpr int VDE_STUCK_MAX = 8;
struct VdeStuck {
    int fd, count;
};

struct VdeState {
    VDECONN *conn;
    int fd;
    // The vde:// plugin reads one datagram from its data socket per vde_recv, so with that
    // socket non-blocking every receive is a single system call that says "nothing" by
    // itself. Other plugins may block inside vde_recv (hub:// waits on its epoll set), so
    // they are only read after poll has said there is something.
    bool nonblocking;
    bool hub;  // hub://: the descriptor is the plugin's epoll set
    // Control connections at end of file after an empty wake-up, and how many in a row.
    VdeStuck stuck[VDE_STUCK_MAX];
};

VdeState *vde_state(NetPipe *p) { return static_cast<VdeState *>(p->state); }

int vde_pipe_fd(NetPipe *p) { return p->state ? vde_state(p)->fd : -1; }

// libvdeplug's hub plugin leaves a control connection that closed before it said anything
// (a probe: "is a hub running here?") in its epoll set for ever, reading its end of file
// again at every wake-up, so the hub spun. The plugin takes one event a wake-up, in turn,
// so an entry still at end of file after more empty wake-ups in a row than there are
// entries ready has been handed to it and left: it is taken out of the set (not closed,
// since the plugin keeps the number).
void vde_hub_sweep(VdeState *s) {
    epoll_event ev[VDE_STUCK_MAX];
    int n = epoll_wait(s->fd, ev, VDE_STUCK_MAX, 0);
    VdeStuck seen[VDE_STUCK_MAX] = {};
    int nseen = 0;
    for (int i = 0; i < n; i++) {
        int fd = (int)(ev[i].data.u64 & 0xFFFFFFFFu);
        char c;
        if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0) continue;
        int count = 1;
        for (const VdeStuck &k : s->stuck)
            if (k.count > 0 && k.fd == fd) count = k.count + 1;
        if (count > n + 1) {
            epoll_ctl(s->fd, EPOLL_CTL_DEL, fd, nullptr);
            continue;
        }
        seen[nseen++] = VdeStuck{fd, count};
    }
    memcpy(s->stuck, seen, sizeof seen);
}

// One vde_recv; EAGAIN on the non-blocking socket is "nothing waiting".
ssize_t vde_pipe_read(NetPipe *p, uint8_t *buf, size_t cap) {
    VdeState *s = vde_state(p);
    ssize_t n = vde_recv(s->conn, buf, cap, 0);
    // The plugin says 1 for a wake-up that carried no frame.
    if (s->hub) {
        if (n < 14) vde_hub_sweep(s);
        else memset(s->stuck, 0, sizeof s->stuck);
    }
    if (n >= 0) return n;
    if (errno == EINTR) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return s->nonblocking ? -1 : 0;
    if (netpipe_errno_is_fatal(errno)) p->broken = true;
    return n;
}

ssize_t vde_pipe_recv(NetPipe *p, uint8_t *buf, size_t cap) {
    if (!p->state) return -1;
    VdeState *s = vde_state(p);
    if (!s->nonblocking) {
        pollfd pfd{s->fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & (POLLIN | POLLERR | POLLHUP))) return -1;
    }
    return vde_pipe_read(p, buf, cap);
}

// The caller's own poll has just seen the descriptor readable, so vde_recv returns at once.
ssize_t vde_pipe_recv_ready(NetPipe *p, uint8_t *buf, size_t cap) {
    if (!p->state) return -1;
    return vde_pipe_read(p, buf, cap);
}

// The vde:// plugin's vde_recv is one recv on its data socket, so the frames waiting
// there are read straight from it, in one call.
int vde_pipe_recv_burst(NetPipe *p, uint8_t *bufs, size_t cap, ssize_t *lens, int max) {
    if (!p->state) return -1;
    int n = netpipe_recv_many(vde_state(p)->fd, bufs, cap, lens, max, nullptr, 0);
    if (n < 0 && netpipe_errno_is_fatal(errno)) p->broken = true;
    return n;
}

ssize_t vde_pipe_send(NetPipe *p, const uint8_t *frame, size_t len) {
    if (!p->state) return -1;
    VdeState *s = vde_state(p);
    for (;;) {
        ssize_t n = vde_send(s->conn, frame, len, 0);
        // A switch that went away refuses the datagram: the connection must be made anew.
        if (n < 0 && netpipe_errno_is_fatal(errno)) p->broken = true;
        if (n >= 0 || !s->nonblocking || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        // The peer's queue is full: wait for room as the blocking socket would have.
        pollfd pfd{s->fd, POLLOUT, 0};
        if (poll(&pfd, 1, VDE_SEND_WAIT_MS) <= 0) return -1;
    }
}

void vde_pipe_close(NetPipe *p) {
    if (p->state) {
        vde_close(vde_state(p)->conn);
        free(p->state);
    }
    p->state = nullptr;
}

}  // namespace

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
    auto *s = static_cast<VdeState *>(calloc(1, sizeof(VdeState)));
    if (!s) {
        vde_close(c);
        snprintf(err, errlen, "out of memory");
        return false;
    }
    s->conn = c;
    s->fd = vde_datafd(c);
    s->hub = strncmp(locator, "hub://", 6) == 0;
    if (strncmp(locator, "vde://", 6) == 0 && s->fd >= 0) {
        int fl = fcntl(s->fd, F_GETFL);
        s->nonblocking = fl >= 0 && fcntl(s->fd, F_SETFL, fl | O_NONBLOCK) == 0;
    }
    memset(out, 0, sizeof *out);
    out->fd = vde_pipe_fd;
    out->recv = vde_pipe_recv;
    out->recv_ready = vde_pipe_recv_ready;
    if (s->nonblocking) out->recv_burst = vde_pipe_recv_burst;
    out->send = vde_pipe_send;
    out->close = vde_pipe_close;
    out->state = s;
    out->has_mac = false;
    return true;
}
