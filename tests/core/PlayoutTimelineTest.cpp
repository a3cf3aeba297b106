#include <gtest/gtest.h>

#include "core/PlayoutTimeline.h"

using namespace quaverly;

namespace {
AudioPacket packetAt(std::uint64_t start, std::size_t count = 240, std::uint32_t sequence = ~0u, std::uint64_t epoch = 1,
                     std::uint32_t slot = 0, std::int16_t value = 1000) {
    AudioPacket p;
    p.epoch = epoch;
    p.slot = slot;
    p.sequence = sequence == ~0u ? static_cast<std::uint32_t>(start / 240) : sequence;
    p.firstSampleIndex = start;
    p.samples.assign(count, value);
    return p;
}

struct Timeline : ::testing::Test {
    PlayoutTimeline timeline{1, 0, 480, 4800, 2400};

    bool allZero(const std::vector<float>& v) {
        return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
    }
};
}  // namespace

TEST_F(Timeline, BuffersUntilTheTargetThenPlaysFromTheFirstPacket) {
    EXPECT_TRUE(allZero(timeline.pull(240)));
    EXPECT_TRUE(timeline.accept(packetAt(240, 240, 1, 1, 0, 2000)));
    EXPECT_TRUE(allZero(timeline.pull(240)));
    EXPECT_FALSE(timeline.isStarted());
    EXPECT_TRUE(timeline.accept(packetAt(0, 240, 0, 1, 0, 1000)));  // arrives second: out of order
    EXPECT_EQ(timeline.statistics().outOfOrder, 1);
    EXPECT_EQ(timeline.bufferedFrames(), 480);

    auto first = timeline.pull(240);
    EXPECT_TRUE(timeline.isStarted());
    EXPECT_FLOAT_EQ(first[0], 1000.0f / 32768.0f);
    EXPECT_FLOAT_EQ(first[239], 1000.0f / 32768.0f);
    auto second = timeline.pull(240);
    EXPECT_FLOAT_EQ(second[0], 2000.0f / 32768.0f);
    EXPECT_EQ(timeline.nextSampleIndex(), 480u);
    EXPECT_EQ(timeline.statistics().accepted, 2);
    EXPECT_EQ(timeline.statistics().concealedFrames, 0);
}

TEST_F(Timeline, DuplicatesWhileBuffering) {
    ASSERT_TRUE(timeline.accept(packetAt(0, 240, 5)));
    EXPECT_FALSE(timeline.accept(packetAt(0, 240, 6)));    // same start
    EXPECT_FALSE(timeline.accept(packetAt(960, 240, 5)));  // same sequence
    EXPECT_FALSE(timeline.accept(packetAt(120, 240, 7)));  // overlaps half
    EXPECT_EQ(timeline.statistics().duplicate, 3);
    EXPECT_TRUE(timeline.accept(packetAt(240, 240, 8)));   // touching is not overlapping
}

TEST_F(Timeline, PacketsBeforeThePlayPointAreLate) {
    timeline.accept(packetAt(0));
    timeline.accept(packetAt(240));
    timeline.pull(240);
    EXPECT_FALSE(timeline.accept(packetAt(0, 240, 10)));
    EXPECT_FALSE(timeline.accept(packetAt(120, 240, 11)));  // reaches past the play point, still late
    EXPECT_EQ(timeline.statistics().late, 2);
}

TEST_F(Timeline, WindowIsCapacityFramesPastThePlayPoint) {
    timeline.accept(packetAt(0));
    timeline.accept(packetAt(240));
    timeline.pull(240);
    ASSERT_EQ(timeline.nextSampleIndex(), 240u);
    EXPECT_FALSE(timeline.accept(packetAt(5040)));  // ends 5040 past the play point
    EXPECT_EQ(timeline.statistics().rejected, 1);
    EXPECT_TRUE(timeline.accept(packetAt(4800)));   // exactly 4800
}

TEST_F(Timeline, ReanchorsWhileBufferingWhenTheStreamJumpsAhead) {
    timeline.accept(packetAt(0));
    EXPECT_TRUE(timeline.accept(packetAt(4800)));
    EXPECT_EQ(timeline.nextSampleIndex(), 240u);
    ASSERT_EQ(timeline.packets().size(), 1u);
    EXPECT_EQ(timeline.packets()[0].firstSampleIndex, 4800u);
    EXPECT_FALSE(timeline.accept(packetAt(0, 240, 100)));
    EXPECT_EQ(timeline.statistics().late, 1);
    EXPECT_TRUE(timeline.accept(packetAt(240)));

    PlayoutTimeline other{1, 0, 480, 4800, 2400};
    other.accept(packetAt(0));
    EXPECT_TRUE(other.accept(packetAt(4560)));  // ends at 4800: fits beside the first
    EXPECT_EQ(other.packets().size(), 2u);
    EXPECT_FALSE(other.nextSampleIndex());
}

TEST_F(Timeline, RefusedPacketsAreCountedAndChangeNothingElse) {
    timeline.accept(packetAt(0));
    const auto packetsBefore = timeline.packets();
    EXPECT_FALSE(timeline.accept(packetAt(240, 100)));
    EXPECT_FALSE(timeline.accept(packetAt(240, 240, ~0u, 1, 1)));
    EXPECT_FALSE(timeline.accept(packetAt(240, 240, ~0u, 2)));
    EXPECT_FALSE(timeline.accept(packetAt(std::numeric_limits<std::uint64_t>::max() - 100)));
    EXPECT_EQ(timeline.statistics().rejected, 3);
    EXPECT_EQ(timeline.statistics().wrongEpoch, 1);
    EXPECT_EQ(timeline.statistics().accepted, 1);
    EXPECT_EQ(timeline.packets(), packetsBefore);
}

TEST_F(Timeline, GapsAreFilledWithSilence) {
    timeline.accept(packetAt(0, 240));
    timeline.accept(packetAt(240, 120));
    timeline.accept(packetAt(600, 240));  // frames 360...599 never arrive
    timeline.pull(240);
    const auto out = timeline.pull(240);
    for (int i = 0; i < 120; ++i) ASSERT_NE(out[i], 0.0f);
    for (int i = 120; i < 240; ++i) ASSERT_EQ(out[i], 0.0f);
    EXPECT_EQ(timeline.statistics().concealedFrames, 120);
}

TEST_F(Timeline, StopsAfterTheLongestConcealmentAndRebuffers) {
    timeline.accept(packetAt(0));
    timeline.accept(packetAt(240));
    timeline.pull(480);
    for (int i = 0; i < 10; ++i) timeline.pull(240);  // 2400 silent frames
    EXPECT_FALSE(timeline.isStarted());
    EXPECT_EQ(timeline.statistics().concealedFrames, 2400);
    const auto played = *timeline.nextSampleIndex();

    timeline.accept(packetAt(played + 960));
    EXPECT_TRUE(allZero(timeline.pull(240)));  // one packet is below the target
    EXPECT_EQ(timeline.statistics().concealedFrames, 2400);
    timeline.accept(packetAt(played + 1200));
    const auto out = timeline.pull(240);  // restarts at the first buffered packet, skipping the gap
    EXPECT_NE(out[0], 0.0f);
    EXPECT_EQ(timeline.nextSampleIndex(), played + 1200);
}

TEST_F(Timeline, SampleScaling) {
    AudioPacket p = packetAt(0);
    p.samples[0] = -32768;
    p.samples[1] = 32767;
    timeline.accept(p);
    timeline.accept(packetAt(240));
    const auto out = timeline.pull(2);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 32767.0f / 32768.0f);
}

TEST_F(Timeline, ResetStartsOverUnderANewEpoch) {
    timeline.accept(packetAt(0));
    timeline.accept(packetAt(240));
    timeline.pull(240);
    timeline.reset(2);
    EXPECT_EQ(timeline.epoch(), 2u);
    EXPECT_FALSE(timeline.isStarted());
    EXPECT_FALSE(timeline.nextSampleIndex());
    EXPECT_EQ(timeline.statistics(), PlayoutStatistics{});
    EXPECT_TRUE(timeline.packets().empty());
    EXPECT_TRUE(timeline.accept(packetAt(0, 240, 0, 2)));
}

TEST_F(Timeline, PullIntoCallerStorageMatchesPull) {
    PlayoutTimeline copy = timeline;
    for (auto* t : {&timeline, &copy}) {
        t->accept(packetAt(0, 240, 0, 1, 0, 300));
        t->accept(packetAt(240, 240, 1, 1, 0, -300));
    }
    std::vector<float> into(241, 5.0f);
    copy.pull(into);
    EXPECT_EQ(timeline.pull(241), into);
}

TEST(TimelineDeathTest, BrokenContractsStopTheProcess) {
    EXPECT_DEATH(PlayoutTimeline(0, 0, 480, 4800, 2400), "epoch");
    EXPECT_DEATH(PlayoutTimeline(1, 2, 480, 4800, 2400), "slot");
    EXPECT_DEATH(PlayoutTimeline(1, 0, 0, 4800, 2400), "targetFrames");
    EXPECT_DEATH(PlayoutTimeline(1, 0, 480, 479, 2400), "capacityFrames");
    EXPECT_DEATH(PlayoutTimeline(1, 0, 480, 4800, 0), "maxConcealmentFrames");
    PlayoutTimeline t(1, 0, 480, 4800, 2400);
    EXPECT_DEATH(t.pull(0), "pull");
    EXPECT_DEATH(t.pull(4801), "pull");
    EXPECT_DEATH(t.reset(0), "epoch");
}
