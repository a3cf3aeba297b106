/*
 * Pins down the byte format of an audio packet and what its encoder and decoder refuse. A helper
 * builds one valid packet; the tests encode it, compare bytes or decode it again, and the refusal
 * tests spoil one aspect of it at a time. Encoding and decoding report malformed input as an error
 * value, and the decoder that fills an existing packet must leave it alone when it fails.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/AudioPacket.h"

using namespace quaverly;

namespace {
AudioPacket packet(std::size_t count = 240) {
    AudioPacket p;
    // Every byte in these wide fields differs from its neighbours, so a swapped byte order shows
    // up.
    p.epoch = 0x0102030405060708ull;
    p.slot = 1;
    p.sequence = 0xA0B0C0D0u;
    p.firstSampleIndex = 0x1112131415161718ull;
    p.samples.resize(count);
    // For i below 117 the subtraction wraps in size_t, and the cast to 16 bits brings the negative
    // value back: i = 0 gives -16000, i = 239 gives 16743.
    for (std::size_t i = 0; i < count; ++i) p.samples[i] = static_cast<std::int16_t>(i * 137 - 16000);
    return p;
}
}  // namespace

TEST(AudioPacket, WireLayout) {
    AudioPacket p = packet();
    p.samples[0] = 0x1234;
    p.samples[1] = -2;
    const Bytes bytes = p.encoded().value();
    // 28 header bytes and 240 samples of 2 bytes.
    ASSERT_EQ(bytes.size(), 508u);
    // Header fields are big-endian, unlike the samples. 0x01E0 is 480, the payload length in
    // bytes, not the number of samples.
    const Bytes header = {0x01, 0x01, 0x01, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1,
                          0xA0, 0xB0, 0xC0, 0xD0, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 28), header);
    EXPECT_EQ(bytes[28], 0x34);  // samples are little-endian
    EXPECT_EQ(bytes[29], 0x12);
    // -2 is 0xFFFE, low byte first.
    EXPECT_EQ(bytes[30], 0xFE);
    EXPECT_EQ(bytes[31], 0xFF);

    const Bytes shortOne = packet(120).encoded().value();
    // 28 + 120 * 2; the length field then reads 0x00F0, or 240.
    ASSERT_EQ(shortOne.size(), 268u);
    EXPECT_EQ(Bytes(shortOne.begin(), shortOne.begin() + 4), (Bytes{0x01, 0x01, 0x00, 0xF0}));
}

TEST(AudioPacket, RoundTripsBothSizes) {
    for (std::size_t count : {240u, 120u}) {
        const AudioPacket p = packet(count);
        auto decoded = AudioPacket::decode(p.encoded().value());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, p);
    }
    AudioPacket extremes = packet();
    extremes.samples[0] = -32768;
    extremes.samples[1] = 32767;
    // Adding 240 frames lands exactly on the largest 64-bit value, so the end still fits.
    extremes.firstSampleIndex = std::numeric_limits<std::uint64_t>::max() - 240;
    extremes.epoch = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(AudioPacket::decode(extremes.encoded().value()).value(), extremes);
}

TEST(AudioPacket, DecodeRefusesWhatIsNotAPacket) {
    const Bytes good = packet().encoded().value();
    auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    // Where a case changes the length field it also fixes the total (28 + 200 = 228), so that only
    // the unsupported size is left to refuse. Byte 15 is the low byte of the slot.
    const std::pair<const char*, Bytes> cases[] = {
        {"27 bytes", Bytes(27, 1)},
        {"1201 bytes", with([](Bytes& b) { b.resize(1201); })},
        {"first byte 2", with([](Bytes& b) { b[0] = 0x02; })},
        {"second byte 0", with([](Bytes& b) { b[1] = 0x00; })},
        {"length 480, total 507", with([](Bytes& b) { b.pop_back(); })},
        {"length 480, total 509", with([](Bytes& b) { b.push_back(0); })},
        {"length 200 with matching total", with([](Bytes& b) { b[2] = 0; b[3] = 200; b.resize(228); })},
        {"epoch 0", with([](Bytes& b) { std::fill(b.begin() + 4, b.begin() + 12, 0); })},
        {"slot 2", with([](Bytes& b) { b[15] = 2; })},
        {"index overflows", with([](Bytes& b) { std::fill(b.begin() + 20, b.begin() + 28, 0xFF); })},
        {"empty", Bytes{}},
    };
    for (const auto& [name, bytes] : cases) {
        auto decoded = AudioPacket::decode(bytes);
        ASSERT_FALSE(decoded) << name;
        EXPECT_EQ(decoded.error(), PacketError::malformed) << name;
    }
}

TEST(AudioPacket, EncodeRefusesWhatCannotTravel) {
    auto with = [](auto change) {
        AudioPacket p = packet();
        change(p);
        return p;
    };
    // The same limits as on decoding, so a packet that could not be read back is never produced.
    const std::pair<const char*, AudioPacket> cases[] = {
        {"239 samples", with([](AudioPacket& p) { p.samples.resize(239); })},
        {"no samples", with([](AudioPacket& p) { p.samples.clear(); })},
        {"epoch 0", with([](AudioPacket& p) { p.epoch = 0; })},
        {"slot 2", with([](AudioPacket& p) { p.slot = 2; })},
        {"end overflows", with([](AudioPacket& p) { p.firstSampleIndex = std::numeric_limits<std::uint64_t>::max(); })},
    };
    for (const auto& [name, p] : cases) {
        auto encoded = p.encoded();
        ASSERT_FALSE(encoded) << name;
        EXPECT_EQ(encoded.error(), PacketError::malformed) << name;
    }
}

TEST(AudioPacket, DecodeIntoReusesStorageAndLeavesTheTargetOnFailure) {
    AudioPacket target = packet(120);
    const AudioPacket before = target;
    EXPECT_FALSE(AudioPacket::decode(Bytes(100, 1), target));
    // A failed decode must not leave a half-written packet.
    EXPECT_EQ(target, before);
    const AudioPacket p = packet(240);
    EXPECT_TRUE(AudioPacket::decode(p.encoded().value(), target));
    // The target held 120 samples and must grow to 240, with every field replaced.
    EXPECT_EQ(target, p);
}
