// The voice engine's callback side without a sound card: what render produces for the packets,
// boosts and level it was given, on an injected clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/VoiceEngine.h"

namespace quaverly {
namespace {

constexpr std::int64_t ms = 1'000'000;

std::int64_t fakeNow = 1;
std::int64_t fakeClock() noexcept { return fakeNow; }

struct Engine : VoiceEngine {
    Engine() : VoiceEngine(JitterLimits{}, &fakeClock) {}
};

AudioPacket tone(std::uint64_t epoch, std::uint32_t slot, std::uint32_t sequence, double amplitude, double hertz) {
    AudioPacket p;
    p.epoch = epoch;
    p.slot = slot;
    p.sequence = sequence;
    p.firstSampleIndex = std::uint64_t(sequence) * 240;
    p.samples.resize(240);
    for (std::size_t i = 0; i < 240; ++i) {
        const double t = double(p.firstSampleIndex + i) / 48000.0;
        p.samples[i] = std::int16_t(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * hertz * t)));
    }
    return p;
}

// Feeds each engine the same steady singer and runs `callbacks` callbacks of `frames` (mono),
// 5 ms of clock apart; returns the last callback's output of each.
void playTogether(std::vector<Engine*> engines, int callbacks, std::uint32_t& sequence, double amplitude = 0.05) {
    std::vector<float> out(240);
    for (int c = 0; c < callbacks; ++c) {
        fakeNow += 5 * ms;
        for (Engine* e : engines) e->enqueue(tone(3, 0, sequence, amplitude, 440));
        ++sequence;
        for (Engine* e : engines) e->render(out.data(), 240, 1);
    }
}

TEST(VoiceEngine, RenderProducesExactlyWhatIsAskedAcrossStepBoundaries) {
    Engine split, whole;
    std::uint32_t sequence = 0;
    playTogether({&split, &whole}, 200, sequence);  // both playing
    ASSERT_GT(split.figures(0).bufferedFrames, 0);
    // The same 600 stereo frames asked for as 100 then 500, or at once.
    std::vector<float> a(2 * 600, -1.0f), b(2 * 600, -2.0f);
    fakeNow += 5 * ms;
    split.render(a.data(), 100, 2);
    split.render(a.data() + 200, 500, 2);
    whole.render(b.data(), 600, 2);
    for (std::size_t i = 0; i < 600; ++i) {
        ASSERT_EQ(a[2 * i], a[2 * i + 1]) << "both channels carry the mix";
        ASSERT_EQ(a[2 * i], b[2 * i]) << i;
    }
    EXPECT_NE(a[1000], 0.0f) << "the voice is there";
}

TEST(VoiceEngine, LevelScalesTheMix) {
    Engine full, quarter;
    quarter.setLevel(0.25f);
    EXPECT_FLOAT_EQ(quarter.level(), 0.25f);
    std::uint32_t sequence = 0;
    playTogether({&full, &quarter}, 100, sequence);
    std::vector<float> loud(240), soft(240);
    fakeNow += 5 * ms;
    full.render(loud.data(), 240, 1);
    quarter.render(soft.data(), 240, 1);
    for (std::size_t i = 0; i < loud.size(); ++i) ASSERT_FLOAT_EQ(soft[i], 0.25f * loud[i]) << i;

    quarter.setLevel(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ(quarter.level(), 1.0f);
    quarter.setLevel(7.0f);
    EXPECT_FLOAT_EQ(quarter.level(), 1.0f);
    quarter.setLevel(0.0f);
    quarter.render(soft.data(), 240, 1);
    for (float x : soft) ASSERT_EQ(x, 0.0f);
}

TEST(VoiceEngine, ANewEpochStartsAFreshStreamAndKeepsTheBoost) {
    Engine engine;
    engine.setVocalGain(0.0f, 0);
    std::uint32_t sequence = 0;
    playTogether({&engine}, 100, sequence);  // the boost settles at 0 dB meanwhile
    std::vector<float> out(240);
    // A constant-level stream of a new epoch, starting over at index 0.
    float peak = 0;
    for (std::uint32_t s = 0; s < 100; ++s) {
        fakeNow += 5 * ms;
        AudioPacket p = tone(4, 0, s, 0.0, 440);
        p.samples.assign(240, 2000);
        engine.enqueue(p);
        engine.render(out.data(), 240, 1);
        for (float x : out) peak = std::max(peak, std::fabs(x));
    }
    EXPECT_EQ(engine.figures(0).holeEvents, 0u) << "a new stream is no hole";
    // Near 0 dB (the default 12 dB would be four times as loud).
    EXPECT_NEAR(peak, 2000.0f / 32768.0f, 0.005);
}

TEST(VoiceEngine, IgnoresWhatCannotBePlayed) {
    Engine engine;
    engine.enqueue(tone(3, 2, 0, 0.1, 440));
    engine.enqueue(tone(0, 0, 0, 0.1, 440));
    AudioPacket big = tone(3, 0, 0, 0.1, 440);
    big.samples.resize(480);
    engine.enqueue(big);
    engine.setVocalGain(std::numeric_limits<float>::quiet_NaN(), 0);
    engine.setVocalGain(6.0f, 2);
    std::vector<float> out(480);
    engine.render(out.data(), 480, 1);
    EXPECT_FALSE(engine.figures(0).active);
    EXPECT_FALSE(engine.figures(1).active);
    for (float x : out) ASSERT_EQ(x, 0.0f);
}

TEST(VoiceEngine, AFullQueueDropsAndCounts) {
    Engine engine;
    for (std::uint32_t s = 0; s < VoiceEngine::queuedPackets + 5; ++s) engine.enqueue(tone(3, 0, s, 0.1, 440));
    EXPECT_EQ(engine.figures(0).droppedPackets, 5u);
}

}  // namespace
}  // namespace quaverly
