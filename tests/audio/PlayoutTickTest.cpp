/*
 * Checks the calculations behind a playout tick: how many frames to pull, when to write, how to
 * fit the pulled frames into 240, and when and how to report buffer levels. A tick pulls 239, 240
 * or 241 frames, which is why resampling is tested with just these input sizes. Each check passes
 * in all it needs, so no state links the tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "audio/PlayoutTick.h"

namespace quaverly {
namespace {

struct PullCase {
    std::int64_t ticks;
    bool started;
    std::int64_t buffered;
    int expected;
};

// 960 and 240 themselves still give 240 frames; 961 gives 241, which drains the buffer a little,
// and 239 gives 239, which lets it fill. Ticks 7 and 9 are not multiples of 8, and a timeline that
// has not started is left alone at any level.
TEST(PlayoutTick, PullSizeNudgesOnlyEveryEighthTickOfAPlayingTimeline) {
    const PullCase cases[] = {
        {8, true, 961, 241},   {8, true, 960, 240},   {8, true, 240, 240},  {8, true, 239, 239},
        {16, true, 0, 239},    {24, true, 5000, 241}, {7, true, 961, 240},  {9, true, 239, 240},
        {8, false, 961, 240},  {8, false, 0, 240},    {1, true, 100, 240},  {1600, true, 2000, 241},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlayoutTick::pullSize(c.ticks, c.started, c.buffered), c.expected)
            << "tick " << c.ticks << " started " << c.started << " buffered " << c.buffered;
    }
}

// The limit is exclusive: 959 buffered frames still lead to a write, 960 do not.
TEST(PlayoutTick, WritesOnlyBelowTheCushionAndNeverWhilePaused) {
    EXPECT_TRUE(PlayoutTick::shouldWrite(false, 0));
    EXPECT_TRUE(PlayoutTick::shouldWrite(false, 959));
    EXPECT_FALSE(PlayoutTick::shouldWrite(false, 960));
    EXPECT_FALSE(PlayoutTick::shouldWrite(false, 4096));
    EXPECT_FALSE(PlayoutTick::shouldWrite(true, 0));
}

// Each value equals its index, so a resampled value directly shows the input position it was taken
// from.
std::vector<float> ramp(int n) {
    std::vector<float> values(static_cast<std::size_t>(n));
    std::iota(values.begin(), values.end(), 0.0f);
    return values;
}

TEST(PlayoutTick, ResamplingTheSameSizeCopiesExactly) {
    std::vector<float> in(240);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i)) * 0.8f;
    // The sine stays within 0.8 either way, so a sample that was never written would stand out as
    // -7.
    std::vector<float> out(240, -7.0f);
    PlayoutTick::resample(in, out);
    EXPECT_EQ(out, in);
}

TEST(PlayoutTick, ResamplingStretchesAndSqueezesLinearlyKeepingBothEnds) {
    for (int n : {239, 241}) {
        const auto in = ramp(n);  // 0, 1, ..., n-1: linear, so interpolation is exact
        std::vector<float> out(240);
        PlayoutTick::resample(in, out);
        EXPECT_FLOAT_EQ(out.front(), 0.0f);
        EXPECT_FLOAT_EQ(out.back(), static_cast<float>(n - 1));
        for (int i = 0; i < 240; ++i) {
            // Output 0 falls on input 0 and output 239 on input n - 1. With n = 241, output 1 lies
            // at 240 / 239, about 1.004.
            const double position = static_cast<double>(i) * (n - 1) / 239.0;
            // Floats near 240 are about 0.000015 apart, so the tolerance leaves room for rounding
            // only.
            EXPECT_NEAR(out[static_cast<std::size_t>(i)], position, 1e-4) << "n " << n << " i " << i;
        }
    }
}

TEST(PlayoutTick, ResamplingInterpolatesBetweenNeighbours) {
    // 241 frames onto 240: position of output 1 is 240/239, between inputs 1 and 2.
    std::vector<float> in(241, 0.0f);
    // Unequal steps between neighbours show which two inputs are blended: output 1 should be 1 + 2
    // * 0.00418, about 1.0084.
    in[1] = 1.0f;
    in[2] = 3.0f;
    std::vector<float> out(240);
    PlayoutTick::resample(in, out);
    const double position = 240.0 / 239.0;
    const float fraction = static_cast<float>(position - 1.0);
    EXPECT_FLOAT_EQ(out[1], fraction * (3.0f - 1.0f) + 1.0f);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
}

TEST(PlayoutTick, DiagnosticsOnceEveryTwoHundredTicks) {
    EXPECT_FALSE(PlayoutTick::isDiagnosticsTick(1));
    EXPECT_FALSE(PlayoutTick::isDiagnosticsTick(199));
    EXPECT_TRUE(PlayoutTick::isDiagnosticsTick(200));
    EXPECT_TRUE(PlayoutTick::isDiagnosticsTick(400));
    EXPECT_FALSE(PlayoutTick::isDiagnosticsTick(401));
}

TEST(PlayoutTick, DiagnosticsTextNumbersMicsFromOneAndJoinsWithMiddleDot) {
    using Entries = std::vector<std::pair<std::uint32_t, std::int64_t>>;
    EXPECT_EQ(PlayoutTick::diagnosticsText(Entries{}), "");
    EXPECT_EQ(PlayoutTick::diagnosticsText(Entries{{0, 480}}), "Mic 1: 480 buffered frames");
    // The number comes from the entry's own index plus one, not from its place in the list: a lone
    // entry with index 1 is Mic 2.
    EXPECT_EQ(PlayoutTick::diagnosticsText(Entries{{1, 0}}), "Mic 2: 0 buffered frames");
    EXPECT_EQ(PlayoutTick::diagnosticsText(Entries{{0, 480}, {1, 720}}),
              "Mic 1: 480 buffered frames \u00B7 Mic 2: 720 buffered frames");
}

}  // namespace
}  // namespace quaverly
