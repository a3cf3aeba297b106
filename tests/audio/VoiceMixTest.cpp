/*
 * Checks how two mono sample rings become interleaved output: slots are summed, clamped to ±1,
 * scaled by the level and copied to both channels. Each test fills the fixture's rings, calls
 * render with a frame and a channel count, then inspects the output and often what the rings still
 * hold. Where silence is expected, the output starts out nonzero, so samples left unwritten would
 * fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/VoiceMix.h"

namespace quaverly {
namespace {

class VoiceMixTest : public ::testing::Test {
protected:
    // A failed ASSERT returns from this helper only; the calling test carries on.
    void fill(AudioRing& ring, float value, std::int64_t count) {
        std::vector<float> samples(static_cast<std::size_t>(count), value);
        ASSERT_EQ(ring.write(samples.data(), count), count);
    }

    AudioRing ring0{4096};
    AudioRing ring1{4096};
    // Declared after the rings because members are built in this order and the mix reads from
    // both.
    VoiceMix mix{ring0, ring1};
};

TEST_F(VoiceMixTest, EveryChannelCarriesTheClampedSumOfBothSlots) {
    const float slot0[] = {0.25f, 0.9f, -0.9f, 0.0f, 0.5f};
    const float slot1[] = {0.25f, 0.9f, -0.9f, 0.0f};  // one short: the last frame is slot 0 alone
    ring0.write(slot0, 5);
    ring1.write(slot1, 4);
    std::vector<float> out(5 * 2, -5.0f);
    mix.render(out.data(), 5, 2);
    const float expected[] = {0.5f, 1.0f, -1.0f, 0.0f, 0.5f};
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(2 * i)], expected[i]) << i;
        EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(2 * i + 1)], expected[i]) << i;
    }
    EXPECT_EQ(ring0.available(), 0);
    EXPECT_EQ(ring1.available(), 0);
}

TEST_F(VoiceMixTest, EmptyRingsPlaySilence) {
    std::vector<float> out(256 * 2, 3.0f);
    mix.render(out.data(), 256, 2);
    for (float sample : out) EXPECT_EQ(sample, 0.0f);
}

TEST_F(VoiceMixTest, LevelScalesAfterTheClampAndZeroSilences) {
    mix.setLevel(0.5f);
    fill(ring0, 0.8f, 4);
    fill(ring1, 0.8f, 4);
    std::vector<float> out(4 * 2);
    mix.render(out.data(), 4, 2);
    // 0.8 + 0.8 = 1.6, clamped to 1, then halved. Scaling before the clamp would give 0.8.
    for (float sample : out) EXPECT_FLOAT_EQ(sample, 0.5f);

    mix.setLevel(0.0f);
    fill(ring0, 0.8f, 4);
    mix.render(out.data(), 4, 2);
    for (float sample : out) EXPECT_EQ(sample, 0.0f);
}

TEST_F(VoiceMixTest, LevelIsClampedAndNaNMeansFull) {
    mix.setLevel(2.0f);
    EXPECT_EQ(mix.level(), 1.0f);
    mix.setLevel(-1.0f);
    EXPECT_EQ(mix.level(), 0.0f);
    mix.setLevel(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(mix.level(), 1.0f);
}

TEST_F(VoiceMixTest, RequestsAboveTheScratchSizePlaySilenceAndLeaveTheRings) {
    fill(ring0, 0.5f, 1000);
    fill(ring1, 0.25f, 1000);
    std::vector<float> out(8193 * 2, 9.0f);
    mix.render(out.data(), 8193, 2);
    for (float sample : out) ASSERT_EQ(sample, 0.0f);
    EXPECT_EQ(ring0.available(), 1000);
    EXPECT_EQ(ring1.available(), 1000);

    std::vector<float> exact(8192 * 2, 9.0f);
    mix.render(exact.data(), 8192, 2);
    EXPECT_FLOAT_EQ(exact[0], 0.75f);
    // Frame 999, second channel, is the last buffered sample; frame 1000 is already silence.
    EXPECT_FLOAT_EQ(exact[2 * 999 + 1], 0.75f);
    EXPECT_EQ(exact[2 * 1000], 0.0f);
    EXPECT_EQ(ring0.available(), 0);
}

}  // namespace
}  // namespace quaverly
