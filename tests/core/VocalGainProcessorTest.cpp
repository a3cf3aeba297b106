#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/VocalGainProcessor.h"

using namespace quaverly;

TEST(VocalGain, ZeroDecibelsPassesQuietSignalUnchanged) {
    VocalGainProcessor p(0);
    std::vector<float> in(480);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.9f * std::sin(float(i) * 0.1f);
    EXPECT_EQ(p.process(in), in);
}

TEST(VocalGain, TwelveDecibelsScalesByFourAndLimitsFullScale) {
    VocalGainProcessor quiet(12);
    const auto out = quiet.process(std::vector<float>(240, 0.01f));
    for (float y : out) EXPECT_NEAR(y, 0.01 * 3.981072, 1e-6);

    VocalGainProcessor loud(12);
    const auto limited = loud.process(std::vector<float>{1.0f});
    EXPECT_NEAR(loud.limiterGain(), 0.95 / 3.981072, 1e-5);  // instant attack, about 0.2386
    EXPECT_NEAR(limited[0], 0.95f, 1e-6);
    for (float y : loud.process(std::vector<float>(4800, -1.0f))) ASSERT_LE(std::fabs(y), 0.95f);
}

TEST(VocalGain, LimiterReleasesSlowlyInSilence) {
    VocalGainProcessor p(12);
    p.process(std::vector<float>{1.0f});
    const float before = p.limiterGain();
    p.process(std::vector<float>{0.0f});
    const float expected = before + (1.0f - before) * p.release();
    EXPECT_FLOAT_EQ(p.limiterGain(), expected);
    EXPECT_NEAR((p.limiterGain() - before) / (1.0f - before), 0.00026, 0.00001);
}

TEST(VocalGain, BoostChangesAreSmoothed) {
    VocalGainProcessor p(0);
    p.setBoost(24);
    EXPECT_EQ(p.targetGain(), 15.848933f);
    EXPECT_EQ(p.gain(), 1.0f);
    p.process(std::vector<float>{0.0f});
    EXPECT_NEAR((p.gain() - 1.0f) / (15.848933f - 1.0f), 0.00416, 0.00002);
    p.process(std::vector<float>(48000, 0.0f));
    EXPECT_NEAR(p.gain(), 15.848933f, 1e-3);
}

TEST(VocalGain, BoostClampingAndNonFiniteValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_NEAR(VocalGainProcessor(nan).gain(), 3.981072f, 1e-5);
    EXPECT_NEAR(VocalGainProcessor(inf).gain(), 3.981072f, 1e-5);
    EXPECT_EQ(VocalGainProcessor(-5).gain(), 1.0f);
    EXPECT_NEAR(VocalGainProcessor(30).gain(), 15.848933f, 1e-4);

    VocalGainProcessor p(6);
    const float target = p.targetGain();
    p.setBoost(nan);
    p.setBoost(-inf);
    EXPECT_EQ(p.targetGain(), target);
    p.setBoost(-5);
    EXPECT_EQ(p.targetGain(), 1.0f);
    p.setBoost(30);
    EXPECT_EQ(p.targetGain(), 15.848933f);
}

TEST(VocalGain, NonFiniteInputIsSilenceAndLetsTheLimiterRelease) {
    VocalGainProcessor p(12);
    p.process(std::vector<float>{1.0f});
    const float before = p.limiterGain();
    const auto out = p.process(std::vector<float>{std::numeric_limits<float>::quiet_NaN(),
                                                  std::numeric_limits<float>::infinity()});
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_GT(p.limiterGain(), before);
}

TEST(VocalGain, InPlaceMatchesCopying) {
    VocalGainProcessor a(18), b(18);
    std::vector<float> in(960);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(float(i) * 0.05f);
    const auto copied = a.process(in);
    b.processInPlace(in);
    EXPECT_EQ(copied, in);
}

namespace {
// The algorithm written out plainly, sample by sample, as a reference for the optimised block loop.
struct ReferenceGain {
    float gain, target, limiter = 1.0f, smoothing, release;
    float step(float x) {
        gain = gain + (target - gain) * smoothing;
        double y = 0;
        float w = 1.0f;
        if (std::isfinite(x)) {
            y = double(gain) * double(x);
            if (std::fabs(y) > 0.95) w = float(0.95 / std::fabs(y));
        }
        limiter = limiter > w ? w : limiter + (w - limiter) * release;
        return float(std::clamp(y * double(limiter), -0.95, 0.95));
    }
};
}  // namespace

TEST(VocalGain, BlockProcessingIsBitExactWithThePlainAlgorithm) {
    VocalGainProcessor p(12);
    ReferenceGain ref{p.gain(), p.targetGain(), 1.0f, p.smoothing(), p.release()};
    std::uint32_t seed = 12345;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(int(seed >> 8) - (1 << 23)) / float(1 << 23);
    };
    for (int block = 0; block < 2000; ++block) {
        if (block == 300) { p.setBoost(0); ref.target = p.targetGain(); }
        if (block == 900) { p.setBoost(24); ref.target = p.targetGain(); }
        const float level = (block / 50) % 3 == 0 ? 0.5f : 0.02f;  // loud stretches trigger the limiter
        std::vector<float> in(240);
        for (auto& x : in) x = level * noise();
        if (block == 1500) in[17] = std::numeric_limits<float>::quiet_NaN();
        std::vector<float> out = in;
        p.processInPlace(out);
        for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], ref.step(in[i])) << block << ":" << i;
    }
    EXPECT_EQ(p.gain(), ref.gain);
    EXPECT_EQ(p.limiterGain(), ref.limiter);
}
