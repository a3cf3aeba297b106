#pragma once
// Cuts captured float samples into numbered 16-bit packets of one epoch and slot.
#include <span>
#include <vector>

#include "core/AudioPacket.h"

namespace quaverly {

class AudioPacketizer {
public:
    // Contract: epoch != 0, slot <= 1, packetFrameCount is 120 or 240.
    AudioPacketizer(std::uint64_t epoch, std::uint32_t slot, int packetFrameCount);

    // Converts and appends the samples; returns every packet completed, in order. Leftovers wait.
    std::vector<AudioPacket> accept(std::span<const float> samples);
    // Leaves a stretch out: samples waiting for a packet are dropped and the next packet starts
    // `frames` frames after everything accepted so far, so the receiver sees the gap where the
    // audio was lost on the way here instead of later audio pulled forward.
    void skip(std::uint64_t frames);
    // Starts over in a new epoch (contract: not 0); samples not yet sent are discarded.
    void reset(std::uint64_t epoch);

    // Full scale maps asymmetrically: negatives scale by 32768, the rest by 32767; NaN/inf give 0.
    static std::int16_t toSample(float x);

    std::uint64_t epoch() const { return epoch_; }
    std::uint32_t slot() const { return slot_; }
    int packetFrameCount() const { return packetFrameCount_; }
    std::uint32_t sequence() const { return sequence_; }
    std::uint64_t sampleIndex() const { return sampleIndex_; }
    const std::vector<std::int16_t>& tail() const { return tail_; }

private:
    std::uint64_t epoch_;
    std::uint32_t slot_;
    int packetFrameCount_;
    std::uint32_t sequence_ = 0;
    std::uint64_t sampleIndex_ = 0;
    std::vector<std::int16_t> tail_;
};

}  // namespace quaverly
