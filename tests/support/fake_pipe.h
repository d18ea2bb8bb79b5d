// A frame pipe for tests: frames pushed in are what the "network" delivers, frames the
// driver sends are recorded, and a send can be made to fail on a countdown.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "netpipe/config.h"
#include "netpipe/netpipe.h"

using Bytes = std::vector<uint8_t>;

struct FakePipe {
    std::deque<Bytes> inbox;       // delivered to recv in this order
    std::vector<Bytes> sent;       // every frame passed to send, failed ones included
    int send_fail_countdown = -1;  // the send that brings it to 0 fails; -1 never
    int wake[2] = {-1, -1};        // readable while the inbox holds frames
    bool closed = false;
};

// Fills out with functions that work on fake. mac, when given, is the interface's address.
void fake_pipe_init(FakePipe *fake, NetPipe *out, const uint8_t *mac = nullptr);
void fake_pipe_release(FakePipe *fake);  // closes the descriptors (after drv_shutdown)
void fake_pipe_push(FakePipe *fake, const Bytes &frame);

// An IPX packet: header with the given Length field, destination and source sockets as
// the two bytes they travel as, then payload. The real size is 30 + payload.size().
Bytes fake_ipx_packet(uint16_t length_field, const uint8_t dst_node[6], const uint8_t dst_sock[2],
                      const uint8_t src_node[6], const uint8_t src_sock[2], const Bytes &payload);
// The same packet in an Ethernet frame of the given type.
Bytes fake_frame(FrameType type, const uint8_t dst[6], const uint8_t src[6], const Bytes &ipx);

// A reply as a device sends it to the station: to the station socket (bytes 98 90) from
// the device socket (bytes 90 98), Length covering header and payload.
Bytes fake_device_frame(FrameType type, const uint8_t station[6], const uint8_t device[6], const Bytes &payload);
