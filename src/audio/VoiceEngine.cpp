#include "audio/VoiceEngine.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <time.h>

namespace quaverly {

namespace {
// The sum's safety stage: untouched up to 0.7, then bent smoothly toward 1. Each voice is already
// kept near -6 dBFS, so only two loud singers at once reach it, and neither ducks the other.
constexpr float knee = 0.7f;
inline float softClip(float x) noexcept {
    const float magnitude = std::fabs(x);
    // The comparison is negated so that NaN, which fails every comparison, lands here and becomes
    // 0. Infinity passes it and is caught by the next test.
    if (!(magnitude > knee)) return std::isfinite(x) ? x : 0.0f;
    if (!std::isfinite(magnitude)) return 0.0f;
    const float bent = knee + (1.0f - knee) * std::tanh((magnitude - knee) / (1.0f - knee));
    return std::copysign(bent, x);
}
}  // namespace

// clock_gettime of the monotonic clock is answered in user space (vDSO): no system call on the
// callback's thread.
std::int64_t VoiceEngine::monotonicNow() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened to 64 bits before the multiplication, so the product cannot overflow a narrower
    // time_t.
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

VoiceEngine::VoiceEngine(JitterTarget::Limits limits, Clock clock) : limits_(limits), clock_(clock) {
    for (std::uint32_t i = 0; i < slotCount; ++i) slots_[i] = std::make_unique<Slot>(i, limits);
}

void VoiceEngine::enqueue(const VoicePacket& packet) noexcept {
    // The slot must be checked before it is used as an index below.
    if (packet.slot >= slotCount || packet.epoch == 0 || packet.count > VoicePacket::maximumSamples) return;
    Slot& slot = *slots_[packet.slot];
    VoicePacket stamped = packet;
    // Stamped here, not when the callback takes the packet out, so time spent in the queue does
    // not count as network lateness.
    stamped.arrival = clock_();
    // An atomic add, because the callback raises this counter too when it discards a backlog.
    if (!slot.queue.tryPush(stamped)) slot.dropped.fetch_add(1, std::memory_order_relaxed);
}

void VoiceEngine::enqueue(const AudioPacket& packet) noexcept {
    if (packet.slot >= slotCount || packet.epoch == 0) return;
    VoicePacket copy;
    if (!VoicePacket::from(packet, copy)) return;
    enqueue(copy);
}

void VoiceEngine::setVocalGain(float boostDB, std::uint32_t slot) noexcept {
    if (slot >= slotCount || !std::isfinite(boostDB)) return;
    // Only stored here; the callback hands it to the slot's dynamics at its next step.
    slots_[slot]->boostDB.store(boostDB, std::memory_order_relaxed);
}

void VoiceEngine::setLevel(float level) noexcept {
    // NaN is tested first because std::clamp would let it through.
    const float clamped = std::isnan(level) ? 1.0f : std::clamp(level, 0.0f, 1.0f);
    level_.store(clamped, std::memory_order_relaxed);
}

void VoiceEngine::render(float* out, std::int64_t frames, int channels) noexcept {
    if (out == nullptr || frames <= 0 || channels <= 0) return;
    renderNow_ = clock_();
    // How much the output asks for at a time, from the least of its recent requests (the first of a
    // new stream, and one after a larger buffer, ask for more once): a request that is no whole
    // number of steps makes two steps at once now and then.
    requestSizes_[requestNext_] = frames;
    requestNext_ = (requestNext_ + 1) % requestSizes_.size();
    requestsSeen_ = std::min(requestsSeen_ + 1, requestSizes_.size());
    std::int64_t request = requestSizes_[0];
    for (std::size_t i = 1; i < requestsSeen_; ++i) request = std::min(request, requestSizes_[i]);
    const int stepsPerCallback = int(std::max<std::int64_t>(1, (request + framesPerStep - 1) / framesPerStep));
    // The output's own jitter, as each voice's stream sees it.
    for (auto& slot : slots_) {
        slot->playout.setStepsPerCallback(stepsPerCallback);  // known before a voice's first step
        if (slot->playout.isActive()) slot->playout.callbackRan(renderedFrames_, renderNow_);
    }
    renderedFrames_ += std::uint64_t(frames);
    while (frames > 0) {
        if (stagedOffset_ == staged_.size()) {
            // Steps made for one callback share its time.
            stepAt(staged_, renderNow_);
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

// Writes straight to the caller and leaves staged_ alone, so frames left over from render are
// still played by its next call.
void VoiceEngine::step(std::span<float, framesPerStep> out) noexcept { stepAt(out, clock_()); }

void VoiceEngine::stepAt(std::span<float, framesPerStep> out, std::int64_t now) noexcept {
    steps_.fetch_add(1, std::memory_order_relaxed);
    // The slots add into this buffer, so it has to start at zero.
    std::fill(out.begin(), out.end(), 0.0f);
    for (auto& slot : slots_) stepSlot(*slot, now, out);
    const float level = level_.load(std::memory_order_relaxed);
    // Clipped before scaling, so the level does not change how hard the sum is bent, and the
    // result stays within plus or minus the level.
    for (float& sample : out) sample = softClip(sample) * level;
}

void VoiceEngine::stepSlot(Slot& slot, std::int64_t now, std::span<float, framesPerStep> mix) noexcept {
    // After a stall only the newest audio is worth playing: what a jitter buffer holds at most.
    constexpr std::size_t keep = std::size_t(VoicePlayout::capacityFrames / framesPerStep);
    // The size is read once, so the loop ends even if the producer keeps pushing meanwhile.
    for (std::size_t backlog = slot.queue.size(); backlog > keep; --backlog) {
        slot.queue.pop();
        slot.dropped.fetch_add(1, std::memory_order_relaxed);
    }
    // Runs before the isActive check, because accepting the first packet is what creates the
    // slot's timeline. The packet is popped only after accept has finished reading it in place.
    while (const VoicePacket* packet = slot.queue.front()) {
        slot.playout.accept(*packet, packet->arrival);
        slot.queue.pop();
    }
    const float boost = slot.boostDB.load(std::memory_order_relaxed);
    // setVocalGain refuses NaN, which would compare unequal here on every step.
    if (boost != slot.appliedBoostDB) {
        slot.dynamics.setBoost(boost);
        slot.appliedBoostDB = boost;
    }
    if (!slot.playout.isActive()) return;
    slot.playout.setExtraDelayNs(double(extraDelayNs_.load(std::memory_order_relaxed)));
    // block_ is shared by the slots in turn; the playout's step zeroes it first, so nothing of the
    // previous voice leaks in.
    slot.playout.step(block_, now);
    slot.dynamics.process(block_);
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += block_[i];
    publish(slot);
}

// Each figure is stored separately, so a reader may see values from two neighbouring steps.
// Nanoseconds lose their fraction: 1,500,900 becomes 1,500 microseconds.
void VoiceEngine::publish(Slot& slot) noexcept {
    const auto& f = slot.playout.figures();
    slot.active.store(true, std::memory_order_relaxed);
    slot.buffered.store(slot.playout.bufferedFrames(), std::memory_order_relaxed);
    slot.delayMicros.store(std::int64_t(slot.playout.delayNs() / 1000), std::memory_order_relaxed);
    slot.targetMicros.store(std::int64_t(slot.playout.targetNs() / 1000), std::memory_order_relaxed);
    const auto& target = slot.playout.jitterTarget();
    slot.networkMicros.store(std::int64_t(target.networkQuantileNs() / 1000), std::memory_order_relaxed);
    slot.callbackMicros.store(std::int64_t(target.callbackJitterNs() / 1000), std::memory_order_relaxed);
    slot.holeMicros.store(std::int64_t(target.holePeakNs() / 1000), std::memory_order_relaxed);
    slot.holeEvents.store(f.holeEvents, std::memory_order_relaxed);
    slot.holeFrames.store(f.holeFrames, std::memory_order_relaxed);
    slot.starved.store(f.starvedFrames, std::memory_order_relaxed);
    slot.concealed.store(f.concealedFrames, std::memory_order_relaxed);
    slot.skipped.store(f.skippedFrames, std::memory_order_relaxed);
    slot.late.store(f.latePackets, std::memory_order_relaxed);
    slot.giveUps.store(f.giveUps, std::memory_order_relaxed);
}

VoiceEngine::SlotFigures VoiceEngine::figures(std::uint32_t slot) const noexcept {
    // An unknown slot reads as inactive with every figure zero.
    if (slot >= slotCount) return {};
    const Slot& s = *slots_[slot];
    constexpr auto relaxed = std::memory_order_relaxed;
    SlotFigures f;
    f.active = s.active.load(relaxed);
    f.bufferedFrames = s.buffered.load(relaxed);
    f.delayMicros = s.delayMicros.load(relaxed);
    f.targetMicros = s.targetMicros.load(relaxed);
    f.networkMicros = s.networkMicros.load(relaxed);
    f.callbackMicros = s.callbackMicros.load(relaxed);
    f.holeMicros = s.holeMicros.load(relaxed);
    f.holeEvents = s.holeEvents.load(relaxed);
    f.holeFrames = s.holeFrames.load(relaxed);
    f.starvedFrames = s.starved.load(relaxed);
    f.droppedPackets = s.dropped.load(relaxed);
    f.concealedFrames = s.concealed.load(relaxed);
    f.skippedFrames = s.skipped.load(relaxed);
    f.latePackets = s.late.load(relaxed);
    f.giveUps = s.giveUps.load(relaxed);
    return f;
}

std::uint64_t VoiceEngine::starvedFrames() const noexcept {
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < slotCount; ++i) total += figures(i).starvedFrames;
    return total;
}

std::uint64_t VoiceEngine::holeEvents() const noexcept {
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < slotCount; ++i) total += figures(i).holeEvents;
    return total;
}

std::uint64_t VoiceEngine::holeFrames() const noexcept {
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < slotCount; ++i) total += figures(i).holeFrames;
    return total;
}

}  // namespace quaverly
