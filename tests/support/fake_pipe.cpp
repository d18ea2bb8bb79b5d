// The test frame pipe: an in-memory inbox and a record of sent frames, with a pipe(2)
// descriptor that polls readable while frames wait, like a real pipe's.
#include "tests/support/fake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "netpipe/ethframe.h"

// Backs a NetPipe with the in-memory FakePipe: fake_pipe_init installs the callbacks, and each
// finds its data again through p->state, so the FakePipe must outlive the NetPipe. fake_pipe_push
// queues a frame and writes one byte to the wake pipe; fake_recv takes one of each, which keeps
// the descriptor readable while frames wait. The remaining helpers build IPX packets and Ethernet
// frames to push.
static FakePipe *fake_of(NetPipe *p) { return static_cast<FakePipe *>(p->state); }

static int fake_fd(NetPipe *p) { return fake_of(p)->wake[0]; }

static ssize_t fake_recv(NetPipe *p, uint8_t *buf, size_t cap) {
    FakePipe *f = fake_of(p);
    if (f->closed || f->inbox.empty()) return -1;
    Bytes fr = std::move(f->inbox.front());
    f->inbox.pop_front();
    char c;
    if (read(f->wake[0], &c, 1) != 1) return -1;
    // A frame longer than cap is cut, and its tail is lost because the frame has already left the
    // inbox.
    size_t n = fr.size() < cap ? fr.size() : cap;
    if (n) memcpy(buf, fr.data(), n);  // an empty frame has no data pointer
    return (ssize_t)n;
}

static ssize_t fake_send(NetPipe *p, const uint8_t *frame, size_t len) {
    FakePipe *f = fake_of(p);
    f->sent.emplace_back(frame, frame + len);
    // With a countdown of 2, two sends pass, the third finds 0 and fails, and the decrement leaves
    // -1, so later sends work again.
    if (f->send_fail_countdown >= 0 && f->send_fail_countdown-- == 0) return -1;
    return f->closed ? -1 : (ssize_t)len;
}

static void fake_close(NetPipe *p) { fake_of(p)->closed = true; }

void fake_pipe_init(FakePipe *fake, NetPipe *out, const uint8_t *mac) {
    // An existing pipe is kept on a second init, together with the wake bytes of frames still
    // queued.
    if (fake->wake[0] < 0 && pipe2(fake->wake, O_NONBLOCK | O_CLOEXEC) != 0) fake->wake[0] = fake->wake[1] = -1;
    memset(out, 0, sizeof *out);
    out->fd = fake_fd;
    out->recv = fake_recv;
    out->send = fake_send;
    out->close = fake_close;
    out->state = fake;
    if (mac) {
        memcpy(out->mac, mac, 6);
        out->has_mac = true;
    }
}

void fake_pipe_release(FakePipe *fake) {
    for (int &fd : fake->wake)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
}

void fake_pipe_push(FakePipe *fake, const Bytes &frame) {
    fake->inbox.push_back(frame);
    char c = 1;
    // When the pipe takes no more bytes the frame is dropped again, so that frames and wake bytes
    // stay equal in number.
    if (fake->wake[1] >= 0 && write(fake->wake[1], &c, 1) != 1) fake->inbox.pop_back();
}

Bytes fake_ipx_packet(uint16_t length_field, const uint8_t dst_node[6], const uint8_t dst_sock[2],
                      const uint8_t src_node[6], const uint8_t src_sock[2], const Bytes &payload) {
    // The size comes from the payload alone; length_field is only written into the header, so a
    // test can make the two disagree.
    Bytes p(30 + payload.size(), 0);
    p[0] = p[1] = 0xFF;
    p[2] = (uint8_t)(length_field >> 8);
    p[3] = (uint8_t)length_field;
    p[5] = 4;
    memcpy(&p[10], dst_node, 6);
    memcpy(&p[16], dst_sock, 2);
    memcpy(&p[22], src_node, 6);
    memcpy(&p[28], src_sock, 2);
    if (!payload.empty()) memcpy(&p[30], payload.data(), payload.size());
    return p;
}

Bytes fake_frame(FrameType type, const uint8_t dst[6], const uint8_t src[6], const Bytes &ipx) {
    Bytes f(ETH_MAX_FRAME + 64);
    size_t n = eth_build(type, dst, src, ipx.data(), ipx.size(), f.data(), f.size());
    f.resize(n);
    return f;
}

Bytes fake_device_frame(FrameType type, const uint8_t station[6], const uint8_t device[6], const Bytes &payload) {
    static constexpr uint8_t kStationSock[2] = {0x98, 0x90}, kDeviceSock[2] = {0x90, 0x98};
    Bytes ipx = fake_ipx_packet((uint16_t)(30 + payload.size()), station, kStationSock, device, kDeviceSock, payload);
    return fake_frame(type, station, device, ipx);
}
