#include "audio/VoicePlayout.h"

#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "audio/PlayoutTick.h"

namespace quaverly {

VoicePlayout::VoicePlayout(AudioRing& ring0, AudioRing& ring1) : rings_{&ring0, &ring1} {}

void VoicePlayout::enqueue(AudioPacket packet) {
    // A timeline exists only for real slots and epochs; anything else would break its contract.
    if (packet.slot >= slotCount || packet.epoch == 0) return;
    auto epoch = epochs_.find(packet.slot);
    if (epoch == epochs_.end() || epoch->second != packet.epoch) {
        timelines_.insert_or_assign(packet.slot, PlayoutTimeline(packet.epoch, packet.slot, targetFrames,
                                                                 capacityFrames, maxConcealmentFrames));
        epochs_[packet.slot] = packet.epoch;
    }
    const std::uint32_t slot = packet.slot;
    timelines_.at(slot).accept(std::move(packet));  // the timeline keeps this one copy
}

void VoicePlayout::setVocalGain(float boostDB, std::uint32_t slot) {
    if (slot >= slotCount || !std::isfinite(boostDB)) return;
    processorFor(slot).setBoost(boostDB);
}

VocalGainProcessor& VoicePlayout::processorFor(std::uint32_t slot) {
    auto found = processors_.find(slot);
    if (found == processors_.end())
        found = processors_.emplace(slot, VocalGainProcessor(VocalGainProcessor::defaultBoostDB)).first;
    return found->second;
}

void VoicePlayout::tick() {
    ++ticks_;
    for (std::uint32_t slot = 0; slot < slotCount; ++slot) {
        auto found = timelines_.find(slot);
        if (found != timelines_.end()) tickSlot(slot, found->second);
    }
    if (PlayoutTick::isDiagnosticsTick(ticks_)) reportDiagnostics();
}

void VoicePlayout::tickSlot(std::uint32_t slot, PlayoutTimeline& timeline) {
    const int n = PlayoutTick::pullSize(ticks_, timeline.isStarted(), timeline.bufferedFrames());
    const std::span<float> pulled(pulled_.data(), static_cast<std::size_t>(n));
    timeline.pull(pulled);
    // The timeline has moved on either way: audio that does not fit is dropped, never delayed.
    AudioRing& ring = *rings_[slot];
    if (!PlayoutTick::shouldWrite(paused_, ring.available())) return;
    PlayoutTick::resample(pulled, block_);
    processorFor(slot).processInPlace(block_);
    ring.write(block_.data(), static_cast<std::int64_t>(block_.size()));
}

void VoicePlayout::reportDiagnostics() {
    std::vector<std::pair<std::uint32_t, std::int64_t>> buffered;
    buffered.reserve(timelines_.size());
    for (const auto& [slot, timeline] : timelines_) buffered.emplace_back(slot, timeline.bufferedFrames());
    const std::string text = PlayoutTick::diagnosticsText(buffered);
    if (onDiagnostics) onDiagnostics(text);
}

const PlayoutTimeline* VoicePlayout::timeline(std::uint32_t slot) const {
    auto found = timelines_.find(slot);
    return found == timelines_.end() ? nullptr : &found->second;
}

const VocalGainProcessor* VoicePlayout::processor(std::uint32_t slot) const {
    auto found = processors_.find(slot);
    return found == processors_.end() ? nullptr : &found->second;
}

std::optional<std::uint64_t> VoicePlayout::epoch(std::uint32_t slot) const {
    auto found = epochs_.find(slot);
    if (found == epochs_.end()) return std::nullopt;
    return found->second;
}

}  // namespace quaverly
