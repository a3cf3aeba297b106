#pragma once
// The voice path on the sound card's clock. The output stream's write callback asks for frames;
// the engine produces them in 5 ms steps: per slot take the packets that arrived, play the slot's
// voice (adaptive jitter buffer, drift-following resampler, concealment), boost and compress it;
// mix, soft-clip the sum, apply the output level.
//
// Threads: enqueue is for one producing thread at a time (the voice receive thread); render for
// the output's callback thread; boosts, the level and the figures are atomics any thread may use.
// render takes no lock, allocates nothing, makes no system call and never waits.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/JitterTarget.h"
#include "audio/VoiceDynamics.h"
#include "audio/VoicePlayout.h"
#include "core/AudioPacket.h"
#include "core/SpscQueue.h"
#include "core/VocalGainProcessor.h"
#include "core/VoicePacket.h"

namespace quaverly {

class VoiceEngine {
public:
    static constexpr std::uint32_t slotCount = 2;
    static constexpr int framesPerStep = VoicePlayout::framesPerStep;
    // Packets waiting for the callback per slot: 2.5 s of 5 ms packets, so that an output that
    // stalls (a sound server that takes its time to start a stream) loses the oldest audio, not
    // the newest: the callback keeps only what a jitter buffer can hold of a backlog.
    static constexpr std::size_t queuedPackets = 512;

    // Monotonic nanoseconds; the engine reads it once per callback and per packet (tests fix it).
    using Clock = std::int64_t (*)() noexcept;
    static std::int64_t monotonicNow() noexcept;

    explicit VoiceEngine(JitterTarget::Limits limits = {}, Clock clock = &monotonicNow);
    VoiceEngine(const VoiceEngine&) = delete;
    VoiceEngine& operator=(const VoiceEngine&) = delete;

    // Producer side. Packets for slots other than 0 and 1, with epoch 0, or more samples than a
    // packet holds are ignored; a full queue drops the packet (counted). Allocates nothing.
    void enqueue(const VoicePacket& packet) noexcept;
    void enqueue(const AudioPacket& packet) noexcept;
    // Any thread. Slots above 1 and values that are not finite are ignored.
    void setVocalGain(float boostDB, std::uint32_t slot) noexcept;
    // Any thread. Clamped to 0...1; NaN counts as 1.
    void setLevel(float level) noexcept;
    float level() const noexcept { return level_.load(std::memory_order_relaxed); }

    // Any thread: more delay for every voice (the output is about to take this much more into its
    // own buffer at once); 0 to end it.
    void setExtraDelay(std::int64_t nanoseconds) noexcept { extraDelayNs_.store(nanoseconds, std::memory_order_relaxed); }

    // Callback side: fills `frames` interleaved frames of `channels` samples each, every channel
    // carrying the same mix.
    void render(float* out, std::int64_t frames, int channels) noexcept;
    // Exactly one step: 240 mono frames at the clock's current time. Same thread as render.
    void step(std::span<float, framesPerStep> out) noexcept;

    // Figures the callback publishes; any thread.
    struct SlotFigures {
        bool active = false;               // a jitter buffer exists (packets have come)
        std::int64_t bufferedFrames = 0;
        std::int64_t delayMicros = 0;      // how long the audio now playing waited
        std::int64_t targetMicros = 0;     // what the delay is steered to
        // What the target is made of: the packets' lateness quantile, the output callback's
        // jitter, and the lateness of the last hole (while it holds).
        std::int64_t networkMicros = 0;
        std::int64_t callbackMicros = 0;
        std::int64_t holeMicros = 0;
        std::uint64_t holeEvents = 0;
        std::uint64_t holeFrames = 0;
        std::uint64_t starvedFrames = 0;   // concealed while nothing was buffered
        std::uint64_t droppedPackets = 0;  // the queue to the callback was full
        std::uint64_t concealedFrames = 0;
        std::uint64_t skippedFrames = 0;   // backlog dropped to get back to the target
        std::uint64_t latePackets = 0;
        std::uint64_t giveUps = 0;         // went back to buffering: nothing came for 50 ms
    };
    SlotFigures figures(std::uint32_t slot) const noexcept;
    std::uint64_t steps() const noexcept { return steps_.load(std::memory_order_relaxed); }
    std::uint64_t starvedFrames() const noexcept;
    std::uint64_t holeEvents() const noexcept;
    std::uint64_t holeFrames() const noexcept;
    const JitterTarget::Limits& limits() const noexcept { return limits_; }

private:
    struct Slot {
        Slot(std::uint32_t index, JitterTarget::Limits limits) : playout(index, limits) {}
        SpscQueue<VoicePacket, queuedPackets> queue;
        std::atomic<float> boostDB{VocalGainProcessor::defaultBoostDB};
        std::atomic<std::uint64_t> dropped{0};
        // Published by the callback.
        std::atomic<bool> active{false};
        std::atomic<std::int64_t> buffered{0};
        std::atomic<std::int64_t> delayMicros{0};
        std::atomic<std::int64_t> targetMicros{0};
        std::atomic<std::int64_t> networkMicros{0};
        std::atomic<std::int64_t> callbackMicros{0};
        std::atomic<std::int64_t> holeMicros{0};
        std::atomic<std::uint64_t> holeEvents{0};
        std::atomic<std::uint64_t> holeFrames{0};
        std::atomic<std::uint64_t> starved{0};
        std::atomic<std::uint64_t> concealed{0};
        std::atomic<std::uint64_t> skipped{0};
        std::atomic<std::uint64_t> late{0};
        std::atomic<std::uint64_t> giveUps{0};
        // Callback thread only.
        VoicePlayout playout;
        VoiceDynamics dynamics{VocalGainProcessor::defaultBoostDB};
        float appliedBoostDB = VocalGainProcessor::defaultBoostDB;
    };

    void stepAt(std::span<float, framesPerStep> out, std::int64_t now) noexcept;
    void stepSlot(Slot& slot, std::int64_t now, std::span<float, framesPerStep> mix) noexcept;
    void publish(Slot& slot) noexcept;

    const JitterTarget::Limits limits_;
    const Clock clock_;
    std::array<std::unique_ptr<Slot>, slotCount> slots_;
    std::atomic<float> level_{1.0f};
    std::atomic<std::int64_t> extraDelayNs_{0};
    std::atomic<std::uint64_t> steps_{0};
    static_assert(std::atomic<float>::is_always_lock_free);
    // Callback thread only.
    std::uint64_t renderedFrames_ = 0;
    std::array<std::int64_t, 16> requestSizes_{};  // the last callbacks' frames
    std::size_t requestNext_ = 0, requestsSeen_ = 0;
    std::int64_t renderNow_ = 0;
    std::array<float, framesPerStep> block_{};
    std::array<float, framesPerStep> staged_{};
    std::size_t stagedOffset_ = framesPerStep;  // nothing staged yet
};

}  // namespace quaverly
