// The voice engine's steps without a sound card: what the callback produces for a given stream of
// packets, boosts and level.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/VoiceEngine.h"

namespace quaverly {
namespace {

constexpr std::size_t step = 240;

// A clock that stands still: every packet has just arrived, so the steps do not depend on how fast
// the machine runs the test.
std::int64_t stillClock() noexcept { return 0; }

// The engine under test, on the still clock.
struct Engine : VoiceEngine {
    Engine() : VoiceEngine(VoiceEngine::standardTargetFrames, &stillClock) {}
};

AudioPacket packet(std::uint64_t epoch, std::uint32_t slot, std::uint32_t sequence, std::int16_t value = 1000) {
    AudioPacket p;
    p.epoch = epoch;
    p.slot = slot;
    p.sequence = sequence;
    p.firstSampleIndex = static_cast<std::uint64_t>(sequence) * 240;
    p.samples.assign(240, value);
    return p;
}

AudioPacket tone(std::uint64_t epoch, std::uint32_t slot, std::uint32_t sequence, double amplitude, double hertz) {
    AudioPacket p = packet(epoch, slot, sequence);
    for (std::size_t i = 0; i < 240; ++i) {
        const double t = double(p.firstSampleIndex + i) / 48000.0;
        p.samples[i] = std::int16_t(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * hertz * t)));
    }
    return p;
}

std::vector<float> steps(VoiceEngine& engine, int count) {
    std::vector<float> out;
    std::array<float, step> block{};
    for (int i = 0; i < count; ++i) {
        engine.step(block);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

TEST(VoiceEngine, AStepIsTheTimelineThroughTheBoost) {
    Engine engine;
    PlayoutTimeline timeline(7, 0, 480, 4800, 2400);
    VocalGainProcessor processor(12.0f);
    // The first step of a stream takes exactly 240 frames (steering starts with the second).
    auto send = [&](std::uint32_t s) {
        engine.enqueue(packet(7, 0, s, std::int16_t(100 + s)));
        timeline.accept(packet(7, 0, s, std::int16_t(100 + s)));
    };
    send(0);
    send(1);
    for (std::uint32_t t = 0; t < 1; ++t) {
        const auto got = steps(engine, 1);
        const auto expected = processor.process(timeline.pull(240));
        for (std::size_t i = 0; i < step; ++i) ASSERT_FLOAT_EQ(got[i], expected[i]) << "step " << t << " " << i;
    }
    EXPECT_FALSE(engine.figures(1).active) << "slot 1 has no packets and no buffer";
}

TEST(VoiceEngine, RenderProducesExactlyWhatIsAskedAcrossStepBoundaries) {
    Engine engine, reference;
    for (std::uint32_t s = 0; s < 8; ++s) {
        engine.enqueue(tone(3, 0, s, 0.1, 440));
        reference.enqueue(tone(3, 0, s, 0.1, 440));
    }
    // 100 stereo frames, then 500: three steps in all, the second request spanning two.
    std::vector<float> out(2 * 600, -1.0f);
    engine.render(out.data(), 100, 2);
    engine.render(out.data() + 200, 500, 2);
    EXPECT_EQ(engine.steps(), 3u);
    const auto expected = steps(reference, 3);
    for (std::size_t i = 0; i < 600; ++i) {
        ASSERT_EQ(out[2 * i], out[2 * i + 1]) << "both channels carry the mix";
        ASSERT_EQ(out[2 * i], expected[i]) << i;
    }
}

TEST(VoiceEngine, TwoLoudVoicesStayUnderTheCeilingTogether) {
    Engine engine;
    for (std::uint32_t s = 0; s < 400; ++s) {
        engine.enqueue(tone(5, 0, s, 0.5, 440));
        engine.enqueue(tone(6, 1, s, 0.5, 660));
        if (s % 32 == 31) steps(engine, 32);  // keep the queues from filling
    }
    const auto out = steps(engine, 60);
    float peak = 0;
    for (float x : out) peak = std::max(peak, std::abs(x));
    EXPECT_LE(peak, VocalGainProcessor::ceiling + 1e-6f);
    EXPECT_GT(peak, 0.8f) << "the voices are there";
}

TEST(VoiceEngine, LevelScalesTheMix) {
    Engine full, quarter;
    for (std::uint32_t s = 0; s < 3; ++s) {
        full.enqueue(tone(3, 0, s, 0.05, 440));
        quarter.enqueue(tone(3, 0, s, 0.05, 440));
    }
    quarter.setLevel(0.25f);
    EXPECT_FLOAT_EQ(quarter.level(), 0.25f);
    const auto loud = steps(full, 2);
    const auto soft = steps(quarter, 2);
    for (std::size_t i = 0; i < loud.size(); ++i) ASSERT_FLOAT_EQ(soft[i], 0.25f * loud[i]) << i;

    quarter.setLevel(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ(quarter.level(), 1.0f);
    quarter.setLevel(7.0f);
    EXPECT_FLOAT_EQ(quarter.level(), 1.0f);
    quarter.setLevel(0.0f);
    for (float x : steps(quarter, 1)) ASSERT_EQ(x, 0.0f);
}

TEST(VoiceEngine, ANewEpochStartsAFreshBufferAndKeepsTheBoost) {
    Engine engine;
    engine.setVocalGain(0.0f, 0);
    for (std::uint32_t s = 0; s < 3; ++s) engine.enqueue(packet(3, 0, s, 1000));
    steps(engine, 3);  // the gain settles at 0 dB meanwhile
    engine.enqueue(packet(4, 0, 100, 2000));
    const auto buffering = steps(engine, 1);
    EXPECT_EQ(engine.figures(0).bufferedFrames, 240) << "the old epoch's audio is gone";
    for (float x : buffering) ASSERT_EQ(x, 0.0f) << "the new stream buffers to its target first";
    engine.enqueue(packet(4, 0, 101, 2000));
    const auto playing = steps(engine, 1);
    // Near 0 dB (the default 12 dB would be four times as loud), still settling from it.
    EXPECT_NEAR(playing[239], 2000.0f / 32768.0f, 0.01) << "the boost stayed";
}

TEST(VoiceEngine, IgnoresWhatCannotBePlayed) {
    Engine engine;
    engine.enqueue(packet(3, 2, 0));
    engine.enqueue(packet(0, 0, 0));
    AudioPacket big = packet(3, 0, 0);
    big.samples.resize(480);
    engine.enqueue(big);
    engine.setVocalGain(std::numeric_limits<float>::quiet_NaN(), 0);
    engine.setVocalGain(6.0f, 2);
    steps(engine, 2);
    EXPECT_FALSE(engine.figures(0).active);
    EXPECT_FALSE(engine.figures(1).active);
}

TEST(VoiceEngine, AFullQueueDropsAndCounts) {
    Engine engine;
    for (std::uint32_t s = 0; s < VoiceEngine::queuedPackets + 5; ++s) engine.enqueue(packet(3, 0, s));
    EXPECT_EQ(engine.figures(0).droppedPackets, 5u);
}

TEST(VoiceEngine, StarvationCountsHolesWhileStreamingButNotASingerWhoStopped) {
    Engine engine;
    std::uint32_t sequence = 0;
    auto feed = [&](int packets) {
        for (int i = 0; i < packets; ++i) engine.enqueue(packet(3, 0, sequence++));
    };
    feed(2);
    steps(engine, 1);  // starts playing with 480 buffered
    for (int i = 0; i < 20; ++i) {
        feed(1);
        steps(engine, 1);
    }
    EXPECT_EQ(engine.starvedFrames(), 0u) << "steady flow";

    // The network holds the packets back for three steps, then they arrive together (too late for
    // what was already played) and the stream goes on.
    steps(engine, 3);
    feed(3);
    for (int i = 0; i < 5; ++i) {
        feed(1);
        steps(engine, 1);
    }
    EXPECT_GT(engine.starvedFrames(), 0u) << "the output had a hole while the singer was still singing";
    const auto starved = engine.starvedFrames();

    // The singer stops: the buffer runs dry for good and gives up; that is not starvation.
    steps(engine, 30);
    EXPECT_EQ(engine.starvedFrames(), starved);
}

TEST(VoiceEngine, APacketAMomentLateAfterAShortStepStillPlaysWhole) {
    Engine engine;
    engine.enqueue(packet(3, 0, 0));
    engine.enqueue(packet(3, 0, 1));
    steps(engine, 1);  // starts playing: 240 of the 480 frames are left
    steps(engine, 1);  // far below the aim, the step takes 239: one frame is left
    // The next packet is a moment late: this step finds one frame and has a hole of 238.
    const auto short_ = steps(engine, 1);
    EXPECT_NE(short_[0], 0.0f);
    EXPECT_EQ(short_[step - 1], 0.0f);
    // Then it comes, and plays whole: the hole did not reach into it.
    engine.enqueue(packet(3, 0, 2));
    const auto next = steps(engine, 1);
    for (std::size_t i = 0; i < step; ++i) ASSERT_NE(next[i], 0.0f) << "sample " << i;
    EXPECT_EQ(engine.starvedFrames(), 238u) << "the hole is counted once audio flows again";
    EXPECT_EQ(engine.figures(0).concealedFrames, 0u);
}

}  // namespace
}  // namespace quaverly
