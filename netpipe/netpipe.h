// Frame pipes: one record of functions per back-end (libvdeplug, raw packet socket), so
// the driver and qcsim move Ethernet frames without knowing which one they have.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct NetPipe {
    int (*fd)(NetPipe *p);                                  // pollable descriptor
    ssize_t (*recv)(NetPipe *p, uint8_t *buf, size_t cap);  // one frame, <0 nothing
    ssize_t (*send)(NetPipe *p, const uint8_t *frame, size_t len);
    void (*close)(NetPipe *p);
    void *state;
    // Optional (null: use recv): one frame right after the caller's own poll saw fd()
    // readable, without recv's own check for something waiting; may block otherwise.
    ssize_t (*recv_ready)(NetPipe *p, uint8_t *buf, size_t cap);
    // Optional (null: recv_ready, one frame at a time): right after the caller's poll saw
    // fd() readable, the frames waiting, up to `max`, in one call: frame i at bufs + i*cap
    // with its length in lens[i] (below 14: skip it). Returns how many were read; fewer
    // than max means the pipe held no more. Below 0 on an error.
    int (*recv_burst)(NetPipe *p, uint8_t *bufs, size_t cap, ssize_t *lens, int max);
    uint8_t mac[6];  // the interface's own address (raw sockets); zero for VDE
    bool has_mac;
    // Set by the back-end when the connection has died for good (the switch went away,
    // the interface went down): the pipe must be closed and opened again.
    bool broken;
};

// Whether an errno of a send or receive means the connection is gone, not just busy.
[[nodiscard]] bool netpipe_errno_is_fatal(int err);

// Opens a pipe: a locator containing "://" goes to libvdeplug, anything else is an
// interface name for a raw packet socket. false with a message in err on failure.
// recv never blocks: it returns <0 when nothing is waiting, and may return a length
// below 14 (a libvdeplug control read) that the caller skips while it keeps reading.
[[nodiscard]] bool netpipe_open(const char *locator, NetPipe *out, char *err, size_t errlen);
void netpipe_close(NetPipe *p);
// One frame right after the caller's poll saw p->fd() readable: recv_ready where the
// pipe has it, recv otherwise.
ssize_t netpipe_recv_ready(NetPipe *p, uint8_t *buf, size_t cap);
// For the back-ends' recv_burst: up to `max` (at most NETPIPE_MANY_MAX) datagrams waiting
// on a socket, in one non-blocking recvmmsg; frame i at bufs + i*cap, its length in
// lens[i], its sender in names + i*name_len when names is given. How many were read (0:
// none waited), below 0 on an error.
constexpr int NETPIPE_MANY_MAX = 16;
int netpipe_recv_many(int fd, uint8_t *bufs, size_t cap, ssize_t *lens, int max, void *names, size_t name_len);
// As netpipe_open, but a raw packet socket also puts its interface into promiscuous
// mode for as long as it is open, so frames for other addresses than the interface's
// own reach it (a simulator that plays several nodes on one card). A VDE hub delivers
// every frame anyway.
[[nodiscard]] bool netpipe_open_promisc(const char *locator, NetPipe *out, char *err, size_t errlen);

// The back-ends behind netpipe_open.
[[nodiscard]] bool netpipe_open_vde(const char *locator, NetPipe *out, char *err, size_t errlen);
[[nodiscard]] bool netpipe_open_raw(const char *ifname, NetPipe *out, char *err, size_t errlen);
[[nodiscard]] bool netpipe_open_raw_promisc(const char *ifname, NetPipe *out, char *err, size_t errlen);
