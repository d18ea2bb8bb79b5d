// Ethernet framing of IPX: builds a frame of the configured NetWare frame type and
// recognises all four on receipt. The IPX Length field, not the frame size, ends a packet.
#include "netpipe/ethframe.h"

#include <cstddef>
#include <cstring>

#include "wire/wire.h"

namespace {

constexpr size_t ETH_HDR = 14;
constexpr uint16_t ETHERTYPE_IPX = 0x8137;
constexpr size_t ETH_MAX_8023_LEN = 1500;  // above this the field is an EtherType
constexpr uint8_t LLC_IPX[3] = {0xE0, 0xE0, 0x03};
constexpr uint8_t SNAP_IPX[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x81, 0x37};

// Bytes between the Ethernet header and the IPX packet for each frame type.
size_t eth_encap_len(FrameType t) {
    switch (t) {
    case FrameType::EthernetII: return 0;
    case FrameType::Ieee8023: return 0;
    case FrameType::Ieee8022: return sizeof LLC_IPX;
    case FrameType::Snap: return sizeof SNAP_IPX;
    }
    return 0;
}

}  // namespace

size_t eth_build(FrameType type, const uint8_t dst[6], const uint8_t src[6], const uint8_t *ipx, size_t ipx_len,
                 uint8_t *out, size_t cap) {
    const size_t encap = eth_encap_len(type);
    const size_t body = encap + ipx_len;
    if (ipx_len > ETH_MAX_FRAME || body > ETH_MAX_FRAME - ETH_HDR) return 0;
    size_t total = ETH_HDR + body;
    if (total < ETH_MIN_FRAME) total = ETH_MIN_FRAME;
    if (total > cap) return 0;

    memcpy(out, dst, 6);
    memcpy(out + 6, src, 6);
    if (type == FrameType::EthernetII) put_be16(out + 12, ETHERTYPE_IPX);
    else  // the 802.3 length counts what follows the header, padding excluded
        put_be16(out + 12, (uint16_t)body);
    if (type == FrameType::Ieee8022) memcpy(out + ETH_HDR, LLC_IPX, sizeof LLC_IPX);
    if (type == FrameType::Snap) memcpy(out + ETH_HDR, SNAP_IPX, sizeof SNAP_IPX);
    if (ipx_len) memcpy(out + ETH_HDR + encap, ipx, ipx_len);
    memset(out + ETH_HDR + body, 0, total - ETH_HDR - body);
    return total;
}

bool eth_parse(const uint8_t *frame, size_t len, EthView *v) {
    if (!frame || len < ETH_HDR) return false;
    const uint16_t tl = be16(frame + 12);
    const uint8_t *p = frame + ETH_HDR;
    size_t avail = len - ETH_HDR;
    FrameType type;

    if (tl == ETHERTYPE_IPX) {
        type = FrameType::EthernetII;
    } else if (tl <= ETH_MAX_8023_LEN) {
        // The length field bounds the payload (padding follows it); a field that claims
        // more than arrived is held to what arrived.
        if (tl < avail) avail = tl;
        if (avail >= 2 && p[0] == 0xFF && p[1] == 0xFF) {
            type = FrameType::Ieee8023;
        } else if (avail >= sizeof SNAP_IPX && memcmp(p, SNAP_IPX, sizeof SNAP_IPX) == 0) {
            type = FrameType::Snap;
            p += sizeof SNAP_IPX;
            avail -= sizeof SNAP_IPX;
        } else if (avail >= sizeof LLC_IPX && memcmp(p, LLC_IPX, sizeof LLC_IPX) == 0) {
            type = FrameType::Ieee8022;
            p += sizeof LLC_IPX;
            avail -= sizeof LLC_IPX;
        } else {
            return false;
        }
    } else {
        return false;
    }
    if (avail < (size_t)IPX_HEADER_LEN) return false;

    // A Length below the header size still hands over the header that is present;
    // whoever reads the packet sees the Length it claims.
    size_t plen = be16(p + offsetof(IPXHeader, Length));
    if (plen < (size_t)IPX_HEADER_LEN) plen = (size_t)IPX_HEADER_LEN;
    if (plen > avail) plen = avail;

    memcpy(v->dst, frame, 6);
    memcpy(v->src, frame + 6, 6);
    v->type = type;
    v->ipx = p;
    v->ipx_len = plen;
    return true;
}
