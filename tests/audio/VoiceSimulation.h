#pragma once
// The real voice engine on an injected clock: a singer whose packets leave on its own clock (a
// little fast or slow) and reach the engine as a lateness pattern says, and an output whose
// callback asks for 240 frames every 5 ms of our clock (or another request size as often as it
// plays, or once more, when a test makes it). Runs as
// fast as the machine can; nothing here sleeps.
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "audio/VoiceEngine.h"

namespace quaverly::test {

class VoiceSimulation {
public:
    static constexpr std::int64_t millisecond = 1'000'000;
    static constexpr std::int64_t period = 5 * millisecond;

    // Lateness of packet `sequence` (ns) beyond the network's own 1 ms.
    using Lateness = std::function<std::int64_t(std::uint64_t sequence)>;
    // The value of frame `index` of the singer's voice.
    using Voice = std::function<float(std::uint64_t index)>;

    struct Singer {
        std::uint32_t slot = 0;
        std::uint64_t epoch = 7;
        double rate = 1.0;          // the singer's frames per frame of ours (1.001: 0.1 % fast)
        Lateness lateness = [](std::uint64_t) { return std::int64_t(0); };
        Voice voice = [](std::uint64_t index) { return float(0.05 * std::sin(2 * M_PI * 440.0 * double(index) / 48000.0)); };
        bool sending = true;
        // When its sequence 0 was complete (a singer who starts over sets it to now).
        std::int64_t startNs = 0;
        // Whether a packet may overtake the one before (UDP may reorder; a phone's pairs do not).
        bool inOrder = true;
        // Packets that leave together (a phone browser sends two every 10 ms).
        int packetsPerSend = 1;
        std::uint64_t nextSequence = 0;
        std::int64_t lastArrival = 0;
    };

    static std::int64_t now;
    static std::int64_t clock() noexcept { return now; }

    explicit VoiceSimulation(JitterLimits limits = {}) : engine(limits, &VoiceSimulation::clock) { now = 1; }

    // Runs `nanoseconds` of time: packets arrive when due, the callback runs every period.
    // `record` keeps every output frame when set.
    void run(std::int64_t nanoseconds, std::vector<float>* record = nullptr);
    // Time passes and packets arrive, but the output asks for nothing (a stalled sound server).
    void stallOutput(std::int64_t nanoseconds);
    // Makes the next callback ask for this many frames more (an output that grew its buffer).
    void burst(std::int64_t extraFrames) { extra_ = extraFrames; }

    VoiceEngine engine;
    std::vector<Singer> singers;
    std::int64_t callbackPhase = 0;  // where the callbacks fall between packets
    // What each callback asks for, every as long as that plays (PipeWire asks for its graph's
    // period: 256 frames with Debian's settings, 1024 in a virtual machine).
    std::int64_t requestFrames = 240;
    // Counts what the engine's own calls (enqueue, render) allocate.
    bool countAllocations = false;
    std::uint64_t allocations = 0;

private:
    struct Pending {
        std::int64_t arrival;
        AudioPacket packet;
    };
    void sendDue(Singer& singer, std::int64_t until);
    void deliverUntil(std::int64_t until);

    std::vector<Pending> inFlight_;
    std::int64_t nextCallback_ = 0;
    std::int64_t extra_ = 0;
    std::vector<float> output_;
};

// Seeded lateness patterns.
inline VoiceSimulation::Lateness steady() { return [](std::uint64_t) { return std::int64_t(0); }; }
// One packet in 200 (once a second) this late.
inline VoiceSimulation::Lateness oneASecond(std::int64_t late) {
    return [late](std::uint64_t s) { return s % 200 == 100 ? late : std::int64_t(0); };
}
// Random lateness up to `most`, uniform, fixed seed.
inline VoiceSimulation::Lateness uniformUpTo(std::int64_t most, unsigned seed = 1) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine, most](std::uint64_t) {
        return std::uniform_int_distribution<std::int64_t>(0, most)(*engine);
    };
}

}  // namespace quaverly::test
