#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "audio/PlayoutStep.h"
#include <algorithm>

namespace quaverly {
namespace {

struct PullCase {
    std::int64_t steps;
    bool started;
    double level;
    int expected;
};

TEST(PlayoutStep, PullSizeSteersTowardTheTargetFromBothSidesMoreOftenTheFurtherOff) {
    // Target 480. Within 120 frames: left alone. Within 240: every 8th step. Within 480: every 2nd.
    // Beyond: every step. Above the target one frame more, below one less.
    const PullCase cases[] = {
        {8, true, 480, 240},   {8, true, 600, 240},   {8, true, 360, 240},   {8, false, 4000, 240},
        {8, true, 601, 241},   {8, true, 359, 239},   {7, true, 601, 240},   {9, true, 359, 240},
        {8, true, 720, 241},   {8, true, 240, 239},   {2, true, 721, 241},   {3, true, 721, 240},
        {2, true, 239, 239},   {1, true, 239, 240},   {4, true, 0, 239},     {1, true, 961, 241},
        {3, true, 4800, 241},  {16, false, 0, 240},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlayoutStep::pullSize(c.steps, c.started, c.level, 480), c.expected)
            << "step " << c.steps << " started " << c.started << " level " << c.level;
    }
    // A low-latency target of 240 moves the whole band.
    EXPECT_EQ(PlayoutStep::pullSize(8, true, 480, 240), 241);
    EXPECT_EQ(PlayoutStep::pullSize(8, true, 240, 240), 240);
    EXPECT_EQ(PlayoutStep::pullSize(8, true, 100, 240), 239);
}

TEST(PlayoutStep, TheLevelIsSmoothedOverAboutSixteenSteps) {
    EXPECT_DOUBLE_EQ(PlayoutStep::smoothLevel(480, 480), 480);
    EXPECT_DOUBLE_EQ(PlayoutStep::smoothLevel(480, 720), 495);
    // A packet that arrives alternately just before and just after a step reads as a steady level.
    double level = 480;
    for (int i = 0; i < 400; ++i) level = PlayoutStep::smoothLevel(level, i % 2 ? 240 : 720);
    EXPECT_NEAR(level, 480, 16);
    // A lasting change is followed within a few dozen steps.
    for (int i = 0; i < 64; ++i) level = PlayoutStep::smoothLevel(level, 1440);
    EXPECT_GT(level, 1400);
}

TEST(PlayoutStep, SteeringHoldsASenderWhoseClockIsOff) {
    // A sender 0.1 % fast or slow: 48 frames a second more or fewer than the card plays. Simulate
    // packets arriving at that rate against steps, and check the buffer stays within 5 ms of target.
    for (double rate : {1.001, 0.999}) {
        double arrived = 0, consumed = 0, level = 480;
        double worst = 0;
        for (std::int64_t step = 1; step <= 200 * 120; ++step) {  // two minutes
            arrived += 240 * rate;
            const double buffered = 480 + arrived - consumed;
            level = PlayoutStep::smoothLevel(level, std::int64_t(buffered));
            consumed += PlayoutStep::pullSize(step, true, level, 480);
            if (step > 200 * 10) worst = std::max(worst, std::abs(buffered - 480));
        }
        EXPECT_LE(worst, 240 + 240) << "rate " << rate << ": within a packet of jitter plus 5 ms";
    }
}

std::vector<float> ramp(int n) {
    std::vector<float> values(static_cast<std::size_t>(n));
    std::iota(values.begin(), values.end(), 0.0f);
    return values;
}

TEST(PlayoutStep, ResamplingTheSameSizeCopiesExactly) {
    std::vector<float> in(240);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i)) * 0.8f;
    std::vector<float> out(240, -7.0f);
    PlayoutStep::resample(in, out);
    EXPECT_EQ(out, in);
}

TEST(PlayoutStep, ResamplingStretchesAndSqueezesLinearlyKeepingBothEnds) {
    for (int n : {239, 241}) {
        const auto in = ramp(n);  // 0, 1, ..., n-1: linear, so interpolation is exact
        std::vector<float> out(240);
        PlayoutStep::resample(in, out);
        EXPECT_FLOAT_EQ(out.front(), 0.0f);
        EXPECT_FLOAT_EQ(out.back(), static_cast<float>(n - 1));
        for (int i = 0; i < 240; ++i) {
            const double position = static_cast<double>(i) * (n - 1) / 239.0;
            EXPECT_NEAR(out[static_cast<std::size_t>(i)], position, 1e-4) << "n " << n << " i " << i;
        }
    }
}

TEST(PlayoutStep, ResamplingInterpolatesBetweenNeighbours) {
    // 241 frames onto 240: position of output 1 is 240/239, between inputs 1 and 2.
    std::vector<float> in(241, 0.0f);
    in[1] = 1.0f;
    in[2] = 3.0f;
    std::vector<float> out(240);
    PlayoutStep::resample(in, out);
    const double position = 240.0 / 239.0;
    const float fraction = static_cast<float>(position - 1.0);
    EXPECT_FLOAT_EQ(out[1], fraction * (3.0f - 1.0f) + 1.0f);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
}

TEST(PlayoutStep, DiagnosticsOnceEveryTwoHundredSteps) {
    EXPECT_FALSE(PlayoutStep::isDiagnosticsStep(1));
    EXPECT_FALSE(PlayoutStep::isDiagnosticsStep(199));
    EXPECT_TRUE(PlayoutStep::isDiagnosticsStep(200));
    EXPECT_TRUE(PlayoutStep::isDiagnosticsStep(400));
    EXPECT_FALSE(PlayoutStep::isDiagnosticsStep(401));
}

TEST(PlayoutStep, DiagnosticsTextNumbersMicsFromOneAndJoinsWithMiddleDot) {
    using Entries = std::vector<std::pair<std::uint32_t, std::int64_t>>;
    EXPECT_EQ(PlayoutStep::diagnosticsText(Entries{}), "");
    EXPECT_EQ(PlayoutStep::diagnosticsText(Entries{{0, 480}}), "Mic 1: 480 buffered frames");
    EXPECT_EQ(PlayoutStep::diagnosticsText(Entries{{1, 0}}), "Mic 2: 0 buffered frames");
    EXPECT_EQ(PlayoutStep::diagnosticsText(Entries{{0, 480}, {1, 720}}),
              "Mic 1: 480 buffered frames \u00B7 Mic 2: 720 buffered frames");
}

}  // namespace
}  // namespace quaverly
