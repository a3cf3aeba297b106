#pragma once
// The voice path on the sound card's clock. The output stream's write callback asks for frames;
// the engine produces them in 5 ms steps, each exactly: per slot take the packets that arrived,
// pull 240 frames from the slot's jitter buffer (239 or 241 to steer it toward its target), resample
// to 240, apply the slot's boost; mix, limit the sum, apply the output level.
//
// Threads: enqueue is for one producing thread at a time (the room's audio thread); render for the
// output's callback thread; boosts, the level and the counters are atomics any thread may use.
// render takes no lock, allocates nothing, makes no system call and never waits.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "audio/PlayoutStep.h"
#include "core/AudioPacket.h"
#include "core/PlayoutTimeline.h"
#include "core/SpscQueue.h"
#include "core/VocalGainProcessor.h"
#include "core/VoicePacket.h"

namespace quaverly {

class VoiceEngine {
public:
    static constexpr std::uint32_t slotCount = 2;
    static constexpr std::int64_t standardTargetFrames = 480;
    static constexpr std::int64_t lowLatencyTargetFrames = 240;
    static constexpr std::int64_t capacityFrames = 4800;
    static constexpr std::int64_t maxConcealmentFrames = 2400;
    // A backlog this far above the target (after a stall of the output, or a burst of packets
    // held back by the network) is dropped at once rather than steered away over many seconds.
    static constexpr std::int64_t backlogFrames = 960;
    // Packets waiting for the callback per slot: 2.5 s of 5 ms packets, so that an output that
    // stalls (a sound server that takes its time to start a stream) loses the oldest audio, not
    // the newest: the callback keeps only the last jitter buffer's worth of a backlog.
    static constexpr std::size_t queuedPackets = 512;

    // Monotonic nanoseconds; the engine reads it once a step per slot (tests fix it).
    using Clock = std::int64_t (*)() noexcept;
    static std::int64_t monotonicNow() noexcept;

    explicit VoiceEngine(std::int64_t targetFrames = standardTargetFrames, Clock clock = &monotonicNow);
    VoiceEngine(const VoiceEngine&) = delete;
    VoiceEngine& operator=(const VoiceEngine&) = delete;

    // Producer side. Packets for slots other than 0 and 1, with epoch 0, or more samples than a
    // packet holds are ignored; a full queue drops the packet (counted).
    void enqueue(const AudioPacket& packet) noexcept;
    // Any thread. Slots above 1 and values that are not finite are ignored.
    void setVocalGain(float boostDB, std::uint32_t slot) noexcept;
    // Any thread. Clamped to 0...1; NaN counts as 1.
    void setLevel(float level) noexcept;
    float level() const noexcept { return level_.load(std::memory_order_relaxed); }

    // Callback side: fills `frames` interleaved frames of `channels` samples each, every channel
    // carrying the same mix.
    void render(float* out, std::int64_t frames, int channels) noexcept;
    // Exactly one step: 240 mono frames. For tests and measurements; same thread as render.
    void step(std::span<float, PlayoutStep::framesPerStep> out) noexcept;

    // Figures the callback publishes; any thread.
    struct SlotFigures {
        bool active = false;             // a jitter buffer exists (packets have come)
        std::int64_t bufferedFrames = 0;
        std::uint64_t starvedFrames = 0;  // zero-filled while playing and packets kept coming
        std::uint64_t droppedPackets = 0; // the queue to the callback was full
        std::uint64_t concealedFrames = 0;
        std::uint64_t skippedFrames = 0;  // backlog dropped to get back to the target
    };
    SlotFigures figures(std::uint32_t slot) const noexcept;
    std::uint64_t steps() const noexcept { return steps_.load(std::memory_order_relaxed); }
    std::uint64_t starvedFrames() const noexcept;
    std::int64_t targetFrames() const noexcept { return target_; }

private:
    struct Slot {
        SpscQueue<VoicePacket, queuedPackets> queue;
        std::atomic<float> boostDB{VocalGainProcessor::defaultBoostDB};
        std::atomic<std::uint64_t> dropped{0};
        // Published by the callback.
        std::atomic<bool> active{false};
        std::atomic<std::int64_t> buffered{0};
        std::atomic<std::uint64_t> starved{0};
        std::atomic<std::uint64_t> concealed{0};
        std::atomic<std::uint64_t> skipped{0};
        // Callback thread only.
        std::optional<PlayoutTimeline> timeline;
        VocalGainProcessor processor{VocalGainProcessor::defaultBoostDB};
        float appliedBoostDB = VocalGainProcessor::defaultBoostDB;
        PlayoutStep::FloorTracker floor;
        std::int64_t newestArrival = 0;  // of the newest packet accepted
        std::int64_t pendingStarvation = 0;
        std::uint64_t concealedBefore = 0;
    };

    void stepSlot(Slot& slot, std::uint32_t index, std::span<float> mix) noexcept;

    const std::int64_t target_;
    const Clock clock_;
    std::array<Slot, slotCount> slots_;
    std::atomic<float> level_{1.0f};
    std::atomic<std::uint64_t> steps_{0};
    static_assert(std::atomic<float>::is_always_lock_free);
    // Callback thread only.
    VocalGainProcessor sumLimiter_{0.0f};
    std::array<float, PlayoutStep::framesPerStep + 1> pulled_{};
    std::array<float, PlayoutStep::framesPerStep> block_{};
    std::array<float, PlayoutStep::framesPerStep> staged_{};
    std::size_t stagedOffset_ = PlayoutStep::framesPerStep;  // nothing staged yet
};

}  // namespace quaverly
