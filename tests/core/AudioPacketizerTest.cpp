/*
 * Checks how a stream of float samples is cut into numbered packets of fixed size. Samples that do
 * not fill a packet wait in a tail and lead the next one, while sequence and sample index count on
 * from packet to packet. A reset begins a new epoch and drops that tail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/AudioPacketizer.h"

using namespace quaverly;

TEST(AudioPacketizer, CutsNumberedPacketsAndKeepsTheTail) {
    AudioPacketizer packetizer(7, 1, 240);
    EXPECT_TRUE(packetizer.accept(std::vector<float>(100, 0.25f)).empty());
    std::vector<float> more(400);
    for (std::size_t i = 0; i < more.size(); ++i) more[i] = float(i) / 1000.0f;
    const auto packets = packetizer.accept(more);
    // 100 + 400 samples make two packets of 240 and leave 20.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].firstSampleIndex, 0u);
    EXPECT_EQ(packets[1].firstSampleIndex, 240u);
    EXPECT_EQ(packets[0].sequence, 0u);
    EXPECT_EQ(packets[1].sequence, 1u);
    EXPECT_EQ(packets[0].epoch, 7u);
    EXPECT_EQ(packets[0].slot, 1u);
    EXPECT_EQ(packets[0].samples[0], AudioPacketizer::toSample(0.25f));
    // The first 100 samples came from the earlier call, so more[0] sits at 100 and more[140] opens
    // the second packet.
    EXPECT_EQ(packets[0].samples[100], AudioPacketizer::toSample(0.0f));
    EXPECT_EQ(packets[1].samples[0], AudioPacketizer::toSample(more[140]));
    EXPECT_EQ(packetizer.tail().size(), 20u);
    EXPECT_EQ(packetizer.sequence(), 2u);
    // Counts only samples already in packets, not the 20 in the tail.
    EXPECT_EQ(packetizer.sampleIndex(), 480u);
}

TEST(AudioPacketizer, ConvertsFloatsAsymmetricallyAndSafely) {
    // Positive values scale by 32767 and negative ones by 32768, cut toward zero: 0.5 gives
    // 16383.5, hence 16383. Finite values out of range are clamped, but NaN and infinities become
    // silence.
    const std::pair<float, std::int16_t> cases[] = {
        {1.0f, 32767}, {-1.0f, -32768}, {0.5f, 16383}, {-0.5f, -16384}, {2.0f, 32767}, {-2.0f, -32768},
        {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 0},
        {-std::numeric_limits<float>::infinity(), 0}, {-0.00001f, 0}, {0.00001f, 0}, {0.0f, 0},
    };
    for (const auto& [x, expected] : cases) EXPECT_EQ(AudioPacketizer::toSample(x), expected) << x;
}

TEST(AudioPacketizer, ResetStartsAFreshEpochWithoutOldSamples) {
    AudioPacketizer packetizer(1, 0, 120);
    (void)packetizer.accept(std::vector<float>(250, 0.5f));  // two packets, 10 left over
    packetizer.reset(9);
    const auto packets = packetizer.accept(std::vector<float>(120, -0.5f));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].epoch, 9u);
    EXPECT_EQ(packets[0].sequence, 0u);
    EXPECT_EQ(packets[0].firstSampleIndex, 0u);
    // Had the 10 old samples survived the reset, the packet would begin with positive values.
    for (auto s : packets[0].samples) ASSERT_EQ(s, -16384);
}

TEST(AudioPacketizer, EveryPacketEncodes) {
    AudioPacketizer packetizer(3, 0, 240);
    for (const auto& p : packetizer.accept(std::vector<float>(2400, 0.1f))) EXPECT_TRUE(p.encoded());
}

TEST(AudioPacketizerDeathTest, BrokenContractsStopTheProcess) {
    // The second argument must match the message that the dying process prints.
    EXPECT_DEATH(AudioPacketizer(0, 0, 240), "non-zero epoch");
    EXPECT_DEATH(AudioPacketizer(1, 2, 240), "slot");
    EXPECT_DEATH(AudioPacketizer(1, 0, 100), "120 or 240");
    EXPECT_DEATH(AudioPacketizer(1, 0, 240).reset(0), "non-zero epoch");
}
