#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/VoicePlayout.h"

namespace quaverly {
namespace {

AudioPacket packet(std::uint64_t epoch, std::uint32_t slot, std::uint32_t sequence, std::int16_t value = 1000) {
    AudioPacket p;
    p.epoch = epoch;
    p.slot = slot;
    p.sequence = sequence;
    p.firstSampleIndex = static_cast<std::uint64_t>(sequence) * 240;
    p.samples.assign(240, value);
    return p;
}

class VoicePlayoutTest : public ::testing::Test {
protected:
    std::vector<float> drain(AudioRing& ring) {
        std::vector<float> out(static_cast<std::size_t>(ring.available()));
        ring.read(out.data(), static_cast<std::int64_t>(out.size()));
        return out;
    }

    AudioRing ring0{4096};
    AudioRing ring1{4096};
    VoicePlayout playout{ring0, ring1};
};

TEST_F(VoicePlayoutTest, TickMovesTheTimelineThroughTheBoostIntoTheSlotRing) {
    for (std::uint32_t s = 0; s < 4; ++s) playout.enqueue(packet(7, 0, s, static_cast<std::int16_t>(100 + s)));

    // The same path by hand: timeline, then a 12 dB processor.
    PlayoutTimeline timeline(7, 0, 480, 4800, 2400);
    for (std::uint32_t s = 0; s < 4; ++s) timeline.accept(packet(7, 0, s, static_cast<std::int16_t>(100 + s)));
    VocalGainProcessor processor(12.0f);

    for (int t = 0; t < 3; ++t) {
        playout.tick();
        const auto expected = processor.process(timeline.pull(240));
        const auto got = drain(ring0);
        ASSERT_EQ(got.size(), 240u);
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_FLOAT_EQ(got[i], expected[i]) << "tick " << t << " " << i;
    }
    EXPECT_EQ(ring1.available(), 0) << "slot 1 has no timeline and gets nothing";
}

TEST_F(VoicePlayoutTest, AFullCushionGetsNothingMoreWhileTheTimelineAdvances) {
    for (std::uint32_t s = 0; s < 12; ++s) playout.enqueue(packet(3, 0, s));
    for (int t = 0; t < 4; ++t) playout.tick();
    ASSERT_EQ(ring0.available(), 960);
    ASSERT_TRUE(playout.timeline(0)->isStarted());
    const auto before = *playout.timeline(0)->nextSampleIndex();

    playout.tick();
    EXPECT_EQ(ring0.available(), 960) << "nothing is written above the cushion";
    EXPECT_EQ(*playout.timeline(0)->nextSampleIndex(), before + 240) << "the timeline still advances";

    std::vector<float> scratch(240);
    ring0.read(scratch.data(), 240);
    playout.tick();
    EXPECT_EQ(ring0.available(), 960) << "below the cushion again: one block goes in";
}

TEST_F(VoicePlayoutTest, PausedTicksDropTheirAudio) {
    for (std::uint32_t s = 0; s < 4; ++s) playout.enqueue(packet(3, 1, s));
    playout.setPaused(true);
    playout.tick();
    playout.tick();
    EXPECT_EQ(ring1.available(), 0);
    EXPECT_EQ(playout.timeline(1)->nextSampleIndex(), std::optional<std::uint64_t>(480));
    playout.setPaused(false);
    playout.tick();
    EXPECT_EQ(ring1.available(), 240);
}

TEST_F(VoicePlayoutTest, ASilentUnstartedTimelineStillFeedsItsRing) {
    playout.enqueue(packet(3, 0, 0));  // one packet: below the 480-frame target
    playout.tick();
    ASSERT_FALSE(playout.timeline(0)->isStarted());
    const auto block = drain(ring0);
    ASSERT_EQ(block.size(), 240u);
    for (float sample : block) EXPECT_EQ(sample, 0.0f);
    ASSERT_NE(playout.processor(0), nullptr);
}

TEST_F(VoicePlayoutTest, EveryEighthTickFollowsTheBufferLevel) {
    // Keep well over 960 frames buffered: the eighth tick pulls 241.
    for (std::uint32_t s = 0; s < 16; ++s) playout.enqueue(packet(3, 0, s));
    std::vector<float> scratch(4096);
    std::uint64_t previous = 0;
    for (int t = 1; t <= 8; ++t) {
        playout.tick();
        ring0.read(scratch.data(), 4096);
        const auto next = *playout.timeline(0)->nextSampleIndex();
        if (t > 1) {
            EXPECT_EQ(next - previous, t == 8 ? 241u : 240u) << "tick " << t;
        }
        previous = next;
    }
}

TEST_F(VoicePlayoutTest, ANewEpochStartsAFreshTimelineAndKeepsTheBoost) {
    for (std::uint32_t s = 0; s < 4; ++s) playout.enqueue(packet(3, 0, s));
    playout.setVocalGain(0.0f, 0);
    ASSERT_EQ(playout.timeline(0)->bufferedFrames(), 960);

    playout.enqueue(packet(4, 0, 100));
    EXPECT_EQ(playout.epoch(0), std::optional<std::uint64_t>(4));
    EXPECT_EQ(playout.timeline(0)->epoch(), 4u);
    EXPECT_EQ(playout.timeline(0)->bufferedFrames(), 240) << "the old epoch's audio is gone";
    EXPECT_FLOAT_EQ(playout.processor(0)->targetGain(), 1.0f);
}

TEST_F(VoicePlayoutTest, VocalGainIgnoresUnknownSlotsAndNonFiniteValues) {
    playout.setVocalGain(6.0f, 2);
    playout.setVocalGain(std::numeric_limits<float>::quiet_NaN(), 0);
    playout.setVocalGain(std::numeric_limits<float>::infinity(), 1);
    EXPECT_EQ(playout.processor(0), nullptr);
    EXPECT_EQ(playout.processor(1), nullptr);
    EXPECT_EQ(playout.processor(2), nullptr);

    playout.setVocalGain(24.0f, 1);
    ASSERT_NE(playout.processor(1), nullptr);
    EXPECT_FLOAT_EQ(playout.processor(1)->targetGain(), VocalGainProcessor::maximumGain);
}

TEST_F(VoicePlayoutTest, PacketsForOtherSlotsOrEpochZeroAreIgnored) {
    playout.enqueue(packet(3, 2, 0));
    playout.enqueue(packet(0, 0, 0));
    EXPECT_EQ(playout.timeline(0), nullptr);
    EXPECT_EQ(playout.timeline(2), nullptr);
    playout.tick();
    EXPECT_EQ(ring0.available(), 0);
}

TEST_F(VoicePlayoutTest, DiagnosticsEverySecondOfTicks) {
    std::vector<std::string> reports;
    playout.onDiagnostics = [&](const std::string& text) { reports.push_back(text); };
    for (int t = 0; t < 199; ++t) playout.tick();
    EXPECT_TRUE(reports.empty());
    playout.tick();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "") << "no timelines yet";

    playout.enqueue(packet(9, 0, 0));
    for (int t = 0; t < 200; ++t) playout.tick();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], "Mic 1: 240 buffered frames");

    playout.enqueue(packet(9, 1, 0));
    playout.enqueue(packet(9, 1, 1));
    for (int t = 0; t < 199; ++t) playout.tick();
    playout.enqueue(packet(9, 1, 1000));
    playout.tick();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2], "Mic 1: 240 buffered frames \u00B7 Mic 2: 240 buffered frames");
}

}  // namespace
}  // namespace quaverly
