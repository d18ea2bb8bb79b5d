// The one place that knows Ethernet framing of IPX: the four NetWare frame types, the
// 60-byte minimum, and the IPX Length field as the packet's true end.
#pragma once
#include <cstddef>
#include <cstdint>
#include "netpipe/config.h"

constexpr size_t ETH_MIN_FRAME = 60;  // without FCS
constexpr size_t ETH_MAX_FRAME = 1514;

struct EthView {
    uint8_t dst[6];
    uint8_t src[6];
    FrameType type;
    const uint8_t *ipx;  // start of the IPX packet inside the frame
    size_t ipx_len;      // bytes of the packet present in the frame (>= 30)
};

// Builds a frame of the given type around an IPX packet; pads to the minimum. Returns
// the frame length, 0 when it does not fit into cap.
size_t eth_build(FrameType type, const uint8_t dst[6], const uint8_t src[6], const uint8_t *ipx, size_t ipx_len,
                 uint8_t *out, size_t cap);
// Recognises an IPX frame of any of the four types. false when the frame is not IPX or
// its payload cannot hold an IPX header. ipx_len is the smaller of the IPX Length field
// and the bytes present (padding is never taken as packet).
[[nodiscard]] bool eth_parse(const uint8_t *frame, size_t len, EthView *v);
