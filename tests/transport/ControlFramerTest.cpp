/*
 * Checks how payloads are framed for a byte stream and recovered from it. Encoding puts a
 * four-byte big-endian length before a payload of at most 8192 bytes; append() takes chunks cut at
 * any point, returns the payloads they complete and keeps the unfinished rest in pending(). That
 * rest carries over between calls, so chunks must be fed in stream order.
 */
#include <gtest/gtest.h>

#include "transport/ControlFramer.h"

using namespace quaverly;

namespace {
Bytes payloadOf(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    // The step of 31 is odd, so values repeat only after 256 bytes and a lost or shifted byte
    // shows up in a comparison.
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 31);
    return b;
}
Bytes frameOf(const Bytes& payload) { return ControlFramer::encode(payload).value(); }
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
}  // namespace

TEST(ControlFramer, EncodesALengthPrefix) {
    EXPECT_EQ(frameOf({}), (Bytes{0, 0, 0, 0}));
    const Bytes big = frameOf(payloadOf(8192));
    EXPECT_EQ(big.size(), 8196u);
    // 0x2000 is 8192, most significant byte first.
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 4), (Bytes{0, 0, 0x20, 0}));
    auto over = ControlFramer::encode(payloadOf(8193));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), ControlFramer::Failure::oversized);
}

TEST(ControlFramer, AFrameFedByteByByteArrivesOnceComplete) {
    const Bytes payload = payloadOf(300);
    const Bytes frame = frameOf(payload);
    ControlFramer framer;
    // Feeds 303 of the 304 bytes, none of which may yield a payload; the last byte completes the
    // frame.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i)
        ASSERT_TRUE(framer.append(std::span(&frame[i], 1)).value().empty()) << i;
    EXPECT_EQ(framer.append(std::span(&frame.back(), 1)).value(), std::vector<Bytes>{payload});
    EXPECT_TRUE(framer.pending().empty());
}

TEST(ControlFramer, SeveralFramesAndAHalfInOneChunk) {
    const Bytes a = payloadOf(10, 1), b = payloadOf(0), c = payloadOf(50, 9);
    const Bytes third = frameOf(c);
    // The third frame is 54 bytes long, and the 20 taken here are its header and 16 payload bytes.
    // The empty second frame still counts as a payload.
    const Bytes chunk = concat({frameOf(a), frameOf(b), Bytes(third.begin(), third.begin() + 20)});
    ControlFramer framer;
    EXPECT_EQ(framer.append(chunk).value(), (std::vector<Bytes>{a, b}));
    EXPECT_EQ(framer.pending().size(), 20u);
    EXPECT_EQ(framer.append(std::span(third).subspan(20)).value(), std::vector<Bytes>{c});
}

TEST(ControlFramer, AnOversizedHeaderFailsAtOnceAndDropsTheCall) {
    ControlFramer framer;
    // The valid frame in front is not delivered either: the call returns only the failure, and
    // nothing stays pending.
    const Bytes chunk = concat({frameOf(payloadOf(5)), Bytes{0, 0, 0x20, 0x01}});  // announces 8193 bytes
    auto result = framer.append(chunk);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ControlFramer::Failure::oversized);
    EXPECT_TRUE(framer.pending().empty());
}

TEST(ControlFramer, AnOversizedChunkIsRefusedWithoutTouchingPending) {
    ControlFramer framer;
    ASSERT_TRUE(framer.append(Bytes{0, 0}).value().empty());
    Bytes chunk;
    while (chunk.size() <= 16384) {
        const Bytes f = frameOf(payloadOf(10));
        chunk.insert(chunk.end(), f.begin(), f.end());
    }
    // Frames of 14 bytes first pass 16384 at 16394, so this cuts the chunk to one byte over the
    // limit.
    chunk.resize(16385);
    auto result = framer.append(chunk);
    ASSERT_FALSE(result);
    EXPECT_EQ(framer.pending(), (Bytes{0, 0}));
    // A chunk of exactly 16384 bytes is fine.
    ControlFramer other;
    // Zeros parse as 4096 empty frames.
    EXPECT_TRUE(other.append(Bytes(16384, 0)));
}

TEST(ControlFramer, AMaximalFrameAcrossChunks) {
    const Bytes payload = payloadOf(8192, 3);
    const Bytes frame = frameOf(payload);
    ControlFramer framer;
    EXPECT_TRUE(framer.append(std::span(frame).first(5000)).value().empty());
    EXPECT_EQ(framer.append(std::span(frame).subspan(5000)).value(), std::vector<Bytes>{payload});
}
