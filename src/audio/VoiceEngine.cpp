#include "audio/VoiceEngine.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <time.h>

namespace quaverly {

// clock_gettime of the monotonic clock is answered in user space (vDSO): no system call on the
// callback's thread.
std::int64_t VoiceEngine::monotonicNow() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

VoiceEngine::VoiceEngine(std::int64_t targetFrames, Clock clock)
    : target_(std::clamp<std::int64_t>(targetFrames, 1, capacityFrames)), clock_(clock) {}

void VoiceEngine::enqueue(const AudioPacket& packet) noexcept {
    if (packet.slot >= slotCount || packet.epoch == 0) return;
    VoicePacket copy;
    if (!VoicePacket::from(packet, copy)) return;
    copy.arrival = clock_();
    Slot& slot = slots_[packet.slot];
    if (!slot.queue.tryPush(copy)) slot.dropped.fetch_add(1, std::memory_order_relaxed);
}

void VoiceEngine::setVocalGain(float boostDB, std::uint32_t slot) noexcept {
    if (slot >= slotCount || !std::isfinite(boostDB)) return;
    slots_[slot].boostDB.store(boostDB, std::memory_order_relaxed);
}

void VoiceEngine::setLevel(float level) noexcept {
    const float clamped = std::isnan(level) ? 1.0f : std::clamp(level, 0.0f, 1.0f);
    level_.store(clamped, std::memory_order_relaxed);
}

void VoiceEngine::render(float* out, std::int64_t frames, int channels) noexcept {
    if (out == nullptr || frames <= 0 || channels <= 0) return;
    while (frames > 0) {
        if (stagedOffset_ == staged_.size()) {
            step(staged_);
            stagedOffset_ = 0;
        }
        const std::int64_t take = std::min<std::int64_t>(frames, std::int64_t(staged_.size() - stagedOffset_));
        for (std::int64_t i = 0; i < take; ++i) {
            const float sample = staged_[stagedOffset_ + std::size_t(i)];
            for (int c = 0; c < channels; ++c) out[c] = sample;
            out += channels;
        }
        stagedOffset_ += std::size_t(take);
        frames -= take;
    }
}

void VoiceEngine::step(std::span<float, PlayoutStep::framesPerStep> out) noexcept {
    const std::uint64_t steps = steps_.load(std::memory_order_relaxed) + 1;
    steps_.store(steps, std::memory_order_relaxed);
    std::fill(out.begin(), out.end(), 0.0f);
    for (std::uint32_t i = 0; i < slotCount; ++i) stepSlot(slots_[i], i, out);
    // Two voices each under the ceiling can still add up past it: the sum is limited the same way.
    sumLimiter_.processInPlace(out);
    const float level = level_.load(std::memory_order_relaxed);
    for (float& sample : out) sample *= level;
}

void VoiceEngine::stepSlot(Slot& slot, std::uint32_t index, std::span<float> mix) noexcept {
    // After a stall only the newest audio is worth playing: what a jitter buffer holds at most.
    constexpr std::size_t keep = std::size_t(capacityFrames / PlayoutStep::framesPerStep);
    for (std::size_t backlog = slot.queue.size(); backlog > keep; --backlog) {
        slot.queue.pop();
        slot.dropped.fetch_add(1, std::memory_order_relaxed);
    }
    while (const VoicePacket* packet = slot.queue.front()) {
        // A new epoch is a new stream: it starts a fresh jitter buffer (the boost stays).
        if (!slot.timeline) {
            slot.timeline.emplace(packet->epoch, index, target_, capacityFrames, maxConcealmentFrames);
            slot.active.store(true, std::memory_order_relaxed);
            slot.concealedBefore = 0;
        } else if (slot.timeline->epoch() != packet->epoch) {
            slot.timeline->reset(packet->epoch);
            slot.floor.reset();
            slot.pendingStarvation = 0;
            slot.concealedBefore = 0;
        }
        if (slot.timeline->accept(*packet)) slot.newestArrival = std::max(slot.newestArrival, packet->arrival);
        slot.queue.pop();
    }
    const float boost = slot.boostDB.load(std::memory_order_relaxed);
    if (boost != slot.appliedBoostDB) {
        slot.processor.setBoost(boost);
        slot.appliedBoostDB = boost;
    }
    if (!slot.timeline) return;
    PlayoutTimeline& timeline = *slot.timeline;

    std::int64_t buffered = timeline.bufferedFrames();
    const bool started = timeline.isStarted();
    if (started && buffered > target_ + backlogFrames) {
        timeline.skip(buffered - target_);
        slot.skipped.fetch_add(std::uint64_t(buffered - target_), std::memory_order_relaxed);
        buffered = timeline.bufferedFrames();
        slot.floor.reset();
    }
    if (!started) slot.floor.reset();
    const std::int64_t ageFrames = (clock_() - slot.newestArrival) * 48 / 1'000'000;
    const std::int64_t floor = slot.floor.add(PlayoutStep::fill(buffered, ageFrames));
    const int n = PlayoutStep::pullSize(std::int64_t(steps_.load(std::memory_order_relaxed)), started, floor, target_);
    // Starvation: a playing slot whose buffer runs dry. It counts once audio flows again; a singer
    // who stopped sending (the buffer gives up and re-buffers) is not starving the output.
    if (started && buffered < n) slot.pendingStarvation += n - buffered;
    else if (started && slot.pendingStarvation > 0) {
        slot.starved.fetch_add(std::uint64_t(slot.pendingStarvation), std::memory_order_relaxed);
        slot.pendingStarvation = 0;
    }

    // A step that finds less than it needs plays what there is and leaves the rest of its share as
    // a hole of its own, without moving the timeline past the audio it holds. Pulled through, the
    // timeline would conceal the first samples of the packet due next, which, arriving a moment
    // later, would be refused whole as late: a short hole would cost a packet of singing. An empty
    // buffer is pulled through as before, so that a singer who stopped sending ends in the
    // timeline's give-up.
    const std::span<float> pulled(pulled_.data(), std::size_t(n));
    const std::int64_t take = started && buffered > 0 && buffered < n ? buffered : n;
    timeline.pull(pulled.first(std::size_t(take)));
    std::fill(pulled.begin() + take, pulled.end(), 0.0f);
    if (!timeline.isStarted()) slot.pendingStarvation = 0;
    PlayoutStep::resample(pulled, block_);
    slot.processor.processInPlace(block_);
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += block_[i];

    slot.buffered.store(timeline.bufferedFrames(), std::memory_order_relaxed);
    const auto concealed = std::uint64_t(timeline.statistics().concealedFrames);
    if (concealed >= slot.concealedBefore) {
        slot.concealed.fetch_add(concealed - slot.concealedBefore, std::memory_order_relaxed);
    }
    slot.concealedBefore = concealed;
}

VoiceEngine::SlotFigures VoiceEngine::figures(std::uint32_t slot) const noexcept {
    if (slot >= slotCount) return {};
    const Slot& s = slots_[slot];
    return SlotFigures{s.active.load(std::memory_order_relaxed), s.buffered.load(std::memory_order_relaxed),
                       s.starved.load(std::memory_order_relaxed), s.dropped.load(std::memory_order_relaxed),
                       s.concealed.load(std::memory_order_relaxed), s.skipped.load(std::memory_order_relaxed)};
}

std::uint64_t VoiceEngine::starvedFrames() const noexcept {
    std::uint64_t total = 0;
    for (const auto& slot : slots_) total += slot.starved.load(std::memory_order_relaxed);
    return total;
}

}  // namespace quaverly
