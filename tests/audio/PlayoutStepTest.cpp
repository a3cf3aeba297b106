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
    std::int64_t floor;
    int expected;
};

TEST(PlayoutStep, PullSizeSteersTheFloorTowardItsAimFromBothSidesMoreOftenTheFurtherOffAndSoonerBelow) {
    // Target 480: the fill's floor is aimed at 600. Above it, within 30 frames: left alone; within
    // 60: every 8th step; within 120: every 2nd; beyond: every step, one frame more. Below it there is
    // no dead band: within 30 every 4th step, within 120 every 2nd, beyond every step, one frame less.
    const PullCase cases[] = {
        {8, true, 600, 240},  {8, true, 630, 240},  {8, true, 631, 241},  {7, true, 631, 240},
        {8, true, 660, 241},  {2, true, 661, 241},  {3, true, 661, 240},  {1, true, 719, 240},
        {1, true, 721, 241},  {3, true, 4800, 241}, {8, true, 599, 239},  {8, true, 570, 239},
        {6, true, 570, 240},  {2, true, 569, 239},  {3, true, 569, 240},  {2, true, 480, 239},
        {3, true, 479, 239},  {3, true, 0, 239},    {8, false, 4000, 240}, {16, false, 0, 240},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlayoutStep::pullSize(c.steps, c.started, c.floor, 480), c.expected)
            << "step " << c.steps << " started " << c.started << " floor " << c.floor;
    }
    // A low-latency target of 240 cannot go below 540: a step takes a packet now and the next one
    // a packet more before the next packet is due.
    EXPECT_EQ(PlayoutStep::aim(480), 600);
    EXPECT_EQ(PlayoutStep::aim(240), 540);
    EXPECT_EQ(PlayoutStep::pullSize(8, true, 600, 240), 241);
    EXPECT_EQ(PlayoutStep::pullSize(8, true, 540, 240), 240);
    EXPECT_EQ(PlayoutStep::pullSize(8, true, 400, 240), 239);
}

TEST(PlayoutStep, TheFillAddsTheNewestPacketsAgeAndTheFloorIsTheLowestOfSixteen) {
    EXPECT_EQ(PlayoutStep::fill(480, 0), 480);
    EXPECT_EQ(PlayoutStep::fill(240, 200), 440) << "a packet due 40 frames after this step";
    EXPECT_EQ(PlayoutStep::fill(480, 5000), 720) << "a packet ages at most one packet";
    EXPECT_EQ(PlayoutStep::fill(480, -5), 480);

    PlayoutStep::FloorTracker floor;
    EXPECT_EQ(floor.add(480), 480);
    EXPECT_EQ(floor.add(240), 240);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(floor.add(480), 240) << i;
    EXPECT_EQ(floor.add(480), 480) << "the low reading is 16 steps old";
    floor.reset();
    EXPECT_EQ(floor.add(900), 900);
}

TEST(PlayoutStep, SteeringHoldsAnySenderWithoutHolesWhereverItsPacketsFallBetweenSteps) {
    // Packets of 240 frames from a sender on time, 0.1 % fast or slow, each up to 1 ms late, at any
    // offset from the steps, against a sound server that asks for a fixed number of frames at a time:
    // one step's worth (240), two (480), or amounts that are not a multiple of a step (250, 262: a
    // server whose own period does not fit the step), so that now and then a callback has to run two
    // steps at once. Two minutes each, in both modes, steered the way the engine does.
    for (const std::int64_t target : {std::int64_t(480), std::int64_t(240)})
        for (double rate : {1.0, 1.001, 0.999})
            for (double offset : {0.0, 1.0, 2.5, 4.0, 4.9})
                for (const std::int64_t request : {240, 480, 250, 262}) {
                    std::uint32_t seed = 7;
                    auto jitter = [&] {
                        seed = seed * 1103515245u + 12345u;
                        return double((seed >> 16) % 1000) / 1000.0;  // 0...1 ms
                    };
                    PlayoutStep::FloorTracker floor;
                    double due = offset, arrival = offset + jitter(), newest = 0;
                    std::int64_t buffered = target, holes = 0, counted = 0, staged = 0, step = 0;
                    double sum = 0;
                    for (std::int64_t callback = 0; callback * request < 48000 * 120; ++callback) {
                        // The callback comes when the frames it asks for start to be due.
                        const double now = double(callback * request) / 48.0;
                        for (std::int64_t wanted = request; wanted > staged;) {
                            while (arrival <= now) {
                                buffered += 240;
                                newest = arrival;
                                due += 5.0 / rate;
                                arrival = std::max(arrival, due + jitter());
                            }
                            ++step;
                            const auto age = std::int64_t((now - newest) * 48.0);
                            const int n =
                                PlayoutStep::pullSize(step, true, floor.add(PlayoutStep::fill(buffered, age)), target);
                            if (now > 10'000) {
                                if (buffered < n) ++holes;
                                sum += double(buffered);
                                ++counted;
                            }
                            buffered = std::max<std::int64_t>(0, buffered - n);
                            staged += 240;
                        }
                        staged -= request;
                    }
                    const std::string run = "target " + std::to_string(target) + " rate " + std::to_string(rate) +
                                            " offset " + std::to_string(offset) + " ms, requests of " +
                                            std::to_string(request) + " frames";
                    EXPECT_EQ(holes, 0) << run;
                    // The floor is aimed half a packet over the target (in standard mode), and a
                    // packet's age averages half a packet: the buffer holds about the target on
                    // average. A server asking for two steps at once needs the second step's packet
                    // at hand as well: half a packet more on average.
                    const double expected =
                        double(PlayoutStep::aim(target) - 120 + (request >= 480 ? 120 : 0));
                    EXPECT_NEAR(sum / double(counted), expected, 240) << run << ": within 5 ms of its aim on average";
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
