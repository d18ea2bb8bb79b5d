// Ethernet framing of IPX: the four frame types built and recognised, padding, the IPX
// Length as the packet's end, and frames that are not IPX or too short for a header.
#include <gtest/gtest.h>

#include <cstring>

#include "netpipe/ethframe.h"
#include "tests/support/fake_pipe.h"

namespace {

const uint8_t kDst[6] = {0x02, 0x51, 0x43, 0x00, 0x00, 0x01};
const uint8_t kSrc[6] = {0x00, 0x40, 0x01, 0x22, 0x33, 0x44};
const uint8_t kSockA[2] = {0x98, 0x90}, kSockB[2] = {0x90, 0x98};

Bytes packet(size_t payload, uint16_t length_field = 0) {
    Bytes data(payload);
    for (size_t i = 0; i < payload; i++) data[i] = (uint8_t)(i * 7 + 1);
    return fake_ipx_packet(length_field ? length_field : (uint16_t)(30 + payload), kDst, kSockA, kSrc, kSockB, data);
}

struct TypeCase {
    FrameType type;
    Bytes encap;  // bytes 12.. before the IPX packet; "LL" stands for the 802.3 length
};
const TypeCase kTypes[] = {
    {FrameType::EthernetII, {0x81, 0x37}},
    {FrameType::Ieee8023, {0, 0}},
    {FrameType::Ieee8022, {0, 0, 0xE0, 0xE0, 0x03}},
    {FrameType::Snap, {0, 0, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x81, 0x37}},
};

TEST(EthFrame, RoundTripOfEachTypeWithPaddingAndHeaderBytes) {
    for (const TypeCase &tc : kTypes) {
        for (size_t payload : {0u, 2u, 20u, 516u, 1088u}) {
            SCOPED_TRACE(std::string(cfg_frame_name(tc.type)) + " payload " + std::to_string(payload));
            Bytes ipx = packet(payload);
            Bytes f = fake_frame(tc.type, kDst, kSrc, ipx);
            const size_t body = tc.encap.size() - 2 + ipx.size();
            ASSERT_EQ(f.size(), std::max<size_t>(60, 14 + body));
            EXPECT_EQ(0, memcmp(f.data(), kDst, 6));
            EXPECT_EQ(0, memcmp(f.data() + 6, kSrc, 6));
            Bytes want = tc.encap;
            if (tc.type != FrameType::EthernetII) {
                want[0] = (uint8_t)(body >> 8);
                want[1] = (uint8_t)body;
            }
            EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 12 + (long)want.size()), want);
            for (size_t i = 14 + body; i < f.size(); i++) EXPECT_EQ(f[i], 0) << "padding byte " << i;

            EthView v;
            ASSERT_TRUE(eth_parse(f.data(), f.size(), &v));
            EXPECT_EQ(v.type, tc.type);
            EXPECT_EQ(0, memcmp(v.dst, kDst, 6));
            EXPECT_EQ(0, memcmp(v.src, kSrc, 6));
            ASSERT_EQ(v.ipx_len, ipx.size());
            EXPECT_EQ(0, memcmp(v.ipx, ipx.data(), ipx.size()));
        }
    }
}

TEST(EthFrame, IpxLengthFieldEndsThePacket) {
    for (const TypeCase &tc : kTypes) {
        SCOPED_TRACE(cfg_frame_name(tc.type));
        // Length says 32 of 40 bytes: the rest is trailer, never packet.
        Bytes f = fake_frame(tc.type, kDst, kSrc, packet(10, 32));
        EthView v;
        ASSERT_TRUE(eth_parse(f.data(), f.size(), &v));
        EXPECT_EQ(v.ipx_len, 32u);
        // Length claims more than arrived: held to what is there (the 802.3 length
        // bounds the payload; Ethernet II has only the frame size, padding included).
        f = fake_frame(tc.type, kDst, kSrc, packet(10, 900));
        ASSERT_TRUE(eth_parse(f.data(), f.size(), &v));
        EXPECT_EQ(v.ipx_len, tc.type == FrameType::EthernetII ? 46u : 40u);
        // Length below the header: the header that is present is still handed over.
        f = fake_frame(tc.type, kDst, kSrc, packet(10, 5));
        ASSERT_TRUE(eth_parse(f.data(), f.size(), &v));
        EXPECT_EQ(v.ipx_len, 30u);
    }
}

TEST(EthFrame, PayloadTooShortForAnIpxHeaderIsRefused) {
    for (const TypeCase &tc : kTypes) {
        SCOPED_TRACE(cfg_frame_name(tc.type));
        Bytes ipx = packet(0);
        ipx.resize(29);  // one byte short of a header, padded to 60 all the same
        Bytes f = fake_frame(tc.type, kDst, kSrc, ipx);
        EthView v;
        if (tc.type == FrameType::EthernetII) {
            // Without a length of its own the padding counts: cut the frame instead.
            f.resize(14 + 29);
        }
        EXPECT_FALSE(eth_parse(f.data(), f.size(), &v));
    }
}

TEST(EthFrame, FramesThatAreNotIpxAreIgnored) {
    Bytes ipx = packet(20);
    auto with_encap = [&](const Bytes &encap) {
        Bytes f(kDst, kDst + 6);
        f.insert(f.end(), kSrc, kSrc + 6);
        f.insert(f.end(), encap.begin(), encap.end());
        f.insert(f.end(), ipx.begin(), ipx.end());
        return f;
    };
    const uint8_t l = (uint8_t)(ipx.size() + 8);
    const Bytes cases[] = {
        with_encap({0x08, 0x00}),                                               // IPv4
        with_encap({0x06, 0x00}),                                               // type just above the 802.3 range
        with_encap({0x00, l, 0x42, 0x42, 0x03}),                                // 802.2, other SAP
        with_encap({0x00, l, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}),  // SNAP, IPv4
        with_encap({0x00, l, 0x00, 0x00, 0x00}),                                // 802.3 without LLC or FFFF
    };
    for (const Bytes &f : cases) {
        EthView v;
        EXPECT_FALSE(eth_parse(f.data(), f.size(), &v)) << "frame type bytes " << (int)f[12] << " " << (int)f[13];
    }
    EthView v;
    EXPECT_FALSE(eth_parse(ipx.data(), 13, &v));
    EXPECT_FALSE(eth_parse(nullptr, 0, &v));
}

TEST(EthFrame, BuildRefusesWhatDoesNotFit) {
    uint8_t out[ETH_MAX_FRAME];
    Bytes big(1501, 0);
    EXPECT_EQ(eth_build(FrameType::EthernetII, kDst, kSrc, big.data(), 1500, out, sizeof out), 1514u);
    EXPECT_EQ(eth_build(FrameType::EthernetII, kDst, kSrc, big.data(), 1501, out, sizeof out), 0u);
    EXPECT_EQ(eth_build(FrameType::Snap, kDst, kSrc, big.data(), 1493, out, sizeof out), 0u);
    EXPECT_EQ(eth_build(FrameType::Ieee8022, kDst, kSrc, big.data(), 30, out, 59), 0u);
}

}  // namespace
