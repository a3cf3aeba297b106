// The adaptive jitter buffer through the real engine on an injected clock: which senders and
// networks it plays without holes once it has adapted, how it rides an output that suddenly asks
// for more, what it counts as a hole, and that none of its paths allocates.
#include <gtest/gtest.h>

#include <string>

#include "audio/AllocationCounter.h"
#include "audio/VoiceSimulation.h"

namespace quaverly {
namespace {

using test::VoiceSimulation;
constexpr std::int64_t ms = VoiceSimulation::millisecond;
constexpr std::int64_t second = 1000 * ms;

VoiceSimulation::Singer singer(double rate, VoiceSimulation::Lateness lateness, int together = 1) {
    VoiceSimulation::Singer s;
    s.rate = rate;
    s.lateness = std::move(lateness);
    s.packetsPerSend = together;
    return s;
}

struct MarginCase {
    const char* network;
    VoiceSimulation::Lateness lateness;
    int together;
};

// Every sender clock × every lateness pattern: after 20 s to learn the network, a minute without a
// single hole, and the delay no higher than the pattern needs.
TEST(VoicePlayout, NoHoleOnceAdaptedForAnySenderClockAndLatenessPattern) {
    const double rates[] = {1.0, 1.001, 0.999, 1.002, 0.998};
    for (const double rate : rates) {
        const MarginCase cases[] = {
            {"steady", test::steady(), 1},
            {"one packet 3 ms late a second", test::oneASecond(3 * ms), 1},
            {"one packet 8 ms late a second", test::oneASecond(8 * ms), 1},
            {"pairs every 10 ms, up to 15 ms late", test::uniformUpTo(15 * ms), 2},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.network) + ", sender rate " + std::to_string(rate));
            VoiceSimulation sim;
            sim.singers.push_back(singer(rate, c.lateness, c.together));
            sim.run(20 * second);
            const auto learned = sim.engine.figures(0);
            sim.run(60 * second);
            const auto after = sim.engine.figures(0);
            EXPECT_EQ(after.holeEvents, learned.holeEvents) << "holes after adapting: "
                                                            << after.holeEvents - learned.holeEvents;
            EXPECT_EQ(after.skippedFrames, learned.skippedFrames);
            EXPECT_GT(after.bufferedFrames, 0);
            // The delay follows the lateness: about one step over it, never the ceiling.
            EXPECT_LT(after.targetMicros, 30'000) << "target " << after.targetMicros << " µs";
            if (c.together == 1 && c.lateness(100) == 0) {
                EXPECT_LT(after.targetMicros, 8'000) << "a steady network needs no more than the floor";
            }
            EXPECT_NEAR(double(after.delayMicros), double(after.targetMicros), 2000.0) << "drift is followed";
        }
    }
}

// An output that grows its buffer asks for the difference at once. Whatever the phase of the
// packets, that is at most one hole (the buffer runs dry once and holds until the delay is back),
// never a give-up, and the stream plays on without more.
TEST(VoicePlayout, AnOutputBurstCostsAtMostOneHoleAndNeverAGiveUp) {
    for (const std::int64_t extra : {240, 480, 720}) {
        for (const std::int64_t phase : {0 * ms, 1 * ms + ms / 3, 2 * ms + 2 * ms / 3, 4 * ms}) {
            SCOPED_TRACE("extra " + std::to_string(extra) + " frames, phase " + std::to_string(phase / 1000) + " µs");
            VoiceSimulation sim;
            sim.callbackPhase = phase;
            sim.singers.push_back(singer(1.0, test::steady()));
            sim.run(5 * second);
            const auto before = sim.engine.figures(0);
            sim.burst(extra);
            sim.run(10 * second);
            const auto after = sim.engine.figures(0);
            EXPECT_LE(after.holeEvents - before.holeEvents, 1u);
            EXPECT_LE(after.concealedFrames - before.concealedFrames, std::uint64_t(extra + 480));
            EXPECT_EQ(after.giveUps, 0u);
            EXPECT_EQ(after.latePackets, 0u) << "nothing is refused after a burst";
        }
    }
}

// An output that asks for other than one step at a time: PipeWire's graph period (256 frames, or
// 1024 in a virtual machine) now and then takes two steps (or more) at once, the second one early.
// From the singer's first packet on, whatever the phase, no hole, and no more delay than that needs.
TEST(VoicePlayout, AnOutputAskingForOtherThanWholeStepsPlaysWithoutAHoleFromTheStart) {
    struct Case {
        std::int64_t request;
        std::int64_t mostTargetMicros;
    };
    for (const Case c : {Case{240, 8'000}, Case{256, 13'000}, Case{1024, 30'000}}) {
        for (const std::int64_t phase : {0 * ms, 1 * ms + ms / 3, 2 * ms + 2 * ms / 3, 4 * ms}) {
            SCOPED_TRACE(std::to_string(c.request) + " frames a callback, phase " + std::to_string(phase / 1000) + " µs");
            VoiceSimulation sim;
            sim.requestFrames = c.request;
            sim.callbackPhase = phase;
            sim.run(second);  // the output runs before anybody sings
            sim.singers.push_back(singer(1.0, test::steady()));
            sim.singers.back().startNs = VoiceSimulation::now;
            sim.run(30 * second);
            const auto after = sim.engine.figures(0);
            EXPECT_EQ(after.holeEvents, 0u);
            EXPECT_EQ(after.starvedFrames, 0u);
            EXPECT_GT(after.bufferedFrames, 0);
            EXPECT_LT(after.targetMicros, c.mostTargetMicros) << "target " << after.targetMicros << " µs";
        }
    }
}

TEST(VoicePlayout, CountsEveryHoleOfALiveSingerButNotASingerWhoStops) {
    // A singer who stops: the buffer runs dry and gives up, and that is no hole.
    {
        VoiceSimulation sim;
        sim.singers.push_back(singer(1.0, test::steady()));
        sim.run(3 * second);
        sim.singers[0].sending = false;
        sim.run(2 * second);
        const auto f = sim.engine.figures(0);
        EXPECT_EQ(f.holeEvents, 0u);
        EXPECT_EQ(f.giveUps, 1u);
        EXPECT_EQ(f.starvedFrames, 0u);
    }
    // One packet held back 15 ms while the next ones come in time: its frames are passed over as
    // lost, it comes late and is counted late, and the gap is one hole of about one packet.
    {
        VoiceSimulation sim;
        sim.singers.push_back(singer(1.0, [](std::uint64_t s) { return s == 800 ? 15 * ms : std::int64_t(0); }));
        sim.singers[0].inOrder = false;
        sim.run(8 * second);
        const auto f = sim.engine.figures(0);
        EXPECT_EQ(f.latePackets, 1u);
        EXPECT_EQ(f.holeEvents, 1u);
        EXPECT_GE(f.holeFrames, 200u);
        EXPECT_LE(f.holeFrames, 480u) << "passed over once the packet after it came";
    }
    // The whole stream held back 20 ms once (a network stall): the buffer runs dry, the hole is
    // counted when the audio plays again, and nothing of it is refused or lost.
    {
        VoiceSimulation sim;
        sim.singers.push_back(singer(1.0, [](std::uint64_t s) { return s >= 800 && s < 804 ? 20 * ms : std::int64_t(0); }));
        sim.run(8 * second);
        const auto f = sim.engine.figures(0);
        EXPECT_EQ(f.holeEvents, 1u);
        EXPECT_GT(f.starvedFrames, 0u);
        EXPECT_EQ(f.latePackets, 0u);
        EXPECT_EQ(f.giveUps, 0u);
        EXPECT_EQ(f.skippedFrames, 0u);
    }
    // A new epoch (the singer muted and sang again) is a new stream, not a hole of the old one.
    {
        VoiceSimulation sim;
        sim.singers.push_back(singer(1.0, test::steady()));
        sim.run(2 * second);
        sim.singers[0].sending = false;
        sim.run(20 * ms);
        sim.singers[0].sending = true;
        sim.singers[0].epoch = 8;
        sim.singers[0].nextSequence = 0;
        sim.singers[0].startNs = VoiceSimulation::now;
        sim.run(2 * second);
        EXPECT_EQ(sim.engine.figures(0).holeEvents, 0u);
    }
}

// A backlog far over the target (the output stalled while packets kept coming) is skipped with a
// crossfade and counted, instead of being played 150 ms late or stretched away for half a minute.
TEST(VoicePlayout, ABacklogFarOverTheTargetIsSkippedAndCounted) {
    VoiceSimulation sim;
    sim.singers.push_back(singer(1.0, test::steady()));
    sim.run(3 * second);
    // Sixty milliseconds of packets arrive while no callback runs.
    sim.stallOutput(60 * ms);
    sim.run(5 * ms);
    const auto f = sim.engine.figures(0);
    EXPECT_GT(f.skippedFrames, 1000u);
    EXPECT_EQ(f.holeEvents, 1u);
}

// Every path of the callback (first packet, playing, concealment, a gap passed, a late packet, a
// skip, a give-up, a new epoch) runs without a single allocation.
TEST(VoicePlayout, NoCallbackPathAllocates) {
    VoiceSimulation sim;
    sim.singers.push_back(singer(0.998, [](std::uint64_t s) {
        if (s == 300) return 15 * ms;                 // a late packet past a gap
        if (s >= 500 && s < 510) return 30 * ms;      // starvation and holding
        return std::int64_t(0);
    }));
    sim.singers[0].inOrder = false;
    sim.countAllocations = true;
    sim.run(6 * second);
    sim.burst(1200);  // an output that grew its buffer
    sim.run(1 * second);
    // A new epoch whose first 100 ms come at once: far over the target, skipped; then nothing more,
    // so the buffer runs dry and gives up.
    AudioPacket packet;
    packet.epoch = 9;
    packet.slot = 0;
    packet.samples.assign(240, 1000);
    VoicePacket voice;
    ASSERT_TRUE(VoicePacket::from(packet, voice));
    sim.singers[0].sending = false;
    std::vector<float> out(240);
    std::uint64_t allocations = 0;
    {
        test::AllocationScope scope;
        for (std::uint32_t s = 0; s < 20; ++s) {
            voice.sequence = s;
            voice.firstSampleIndex = s * 240;
            sim.engine.enqueue(voice);
        }
        for (int i = 0; i < 60; ++i) {
            VoiceSimulation::now += 5 * ms;
            sim.engine.render(out.data(), 240, 1);
        }
        allocations = scope.count();
    }
    const auto f = sim.engine.figures(0);
    EXPECT_GT(f.holeEvents, 0u);
    EXPECT_GT(f.latePackets, 0u);
    EXPECT_GT(f.skippedFrames, 0u);
    EXPECT_GT(f.giveUps, 0u);
    EXPECT_EQ(sim.allocations, 0u);
    EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace quaverly
