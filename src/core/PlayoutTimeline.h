#pragma once
// The jitter buffer of one singer slot: keeps the current epoch's packets ordered by sample index,
// refuses what cannot be used, and yields a steady stream of float samples with silence in the gaps.
// Playback starts once `targetFrames` are buffered and stops to re-buffer after
// `maxConcealmentFrames` silent frames in a row.
//
// Fixed capacity: packets live in storage made with the timeline, so accepting, pulling and
// resetting never allocate (the sound card's callback runs them).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/AudioPacket.h"
#include "core/PlayoutStatistics.h"
#include "core/VoicePacket.h"

namespace quaverly {

class PlayoutTimeline {
public:
    // Enough for the capacity in the smallest packets (120 samples).
    static constexpr std::size_t maximumPackets = 64;
    static constexpr std::int64_t maximumCapacityFrames = std::int64_t(maximumPackets) * 120;

    // Contract: epoch != 0, slot <= 1, 1 <= targetFrames <= capacityFrames <= maximumCapacityFrames,
    // maxConcealmentFrames >= 1.
    PlayoutTimeline(std::uint64_t epoch, std::uint32_t slot, std::int64_t targetFrames, std::int64_t capacityFrames,
                    std::int64_t maxConcealmentFrames);

    // What becomes of a packet that starts before the play point but reaches past it.
    enum class LatePackets { refuse, trim };

    // True when the packet was buffered; every refusal is counted in `statistics`. Allocates nothing.
    // With LatePackets::trim a packet that is partly past keeps its frames from the play point on
    // (counted as accepted and trimmed): a reordered or late packet still fills what it can.
    bool accept(const VoicePacket& packet, LatePackets late = LatePackets::refuse) noexcept;
    // The same for a decoded packet (its samples are copied in).
    bool accept(const AudioPacket& packet);
    // Exactly frameCount samples (contract: 1 <= frameCount <= capacityFrames).
    std::vector<float> pull(std::int64_t frameCount);
    // The same into caller storage: out.size() is the frame count. Allocates nothing.
    void pull(std::span<float> out);
    // Drops the next `frames` frames of a playing timeline unplayed: a backlog that would only add
    // latency. Does nothing while buffering. Allocates nothing.
    void skip(std::int64_t frames) noexcept;
    // For a player that drives the timeline itself (start, gaps, holding still while empty):
    // frames buffered from the play point on without a gap (0 while buffering or when a gap or
    // nothing comes next).
    std::int64_t contiguousFrames() const noexcept;
    // Frames from the play point to the first buffered packet: 0 when one covers the play point,
    // -1 when nothing is buffered or the timeline is buffering.
    std::int64_t gapFrames() const noexcept;
    // Copies the next out.size() frames and moves the play point past them. Contract: playing and
    // out.size() <= contiguousFrames().
    void read(std::span<float> out) noexcept;
    // Starts playing at the first buffered packet. Contract: a packet is buffered.
    void begin() noexcept;
    // Goes back to buffering; the play point stays, so what was already passed stays late.
    void rebuffer() noexcept { isStarted_ = false; }
    // The first buffered packet's start, when one is buffered.
    std::optional<std::uint64_t> firstBufferedStart() const noexcept;

    // Starts over under a new epoch (contract: not 0): empty, buffering, statistics cleared.
    void reset(std::uint64_t epoch);

    const PlayoutStatistics& statistics() const { return statistics_; }
    bool isStarted() const { return isStarted_; }
    std::optional<std::uint64_t> nextSampleIndex() const { return nextSampleIndex_; }
    std::uint32_t slot() const { return slot_; }
    std::int64_t targetFrames() const { return targetFrames_; }
    std::int64_t capacityFrames() const { return capacityFrames_; }
    std::int64_t maxConcealmentFrames() const { return maxConcealmentFrames_; }
    std::uint64_t epoch() const { return epoch_; }
    // The buffered packets in order (a copy, for inspection).
    std::vector<AudioPacket> packets() const;
    std::size_t packetCount() const { return count_; }
    std::optional<std::uint64_t> highestAcceptedIndex() const { return highestAcceptedIndex_; }
    std::int64_t consecutiveConcealment() const { return consecutiveConcealment_; }
    // Frames still to be played.
    std::int64_t bufferedFrames() const noexcept;

private:
    const VoicePacket& at(std::size_t position) const noexcept { return storage_[order_[position]]; }
    void popFront() noexcept;
    void clear() noexcept;
    void insert(std::size_t position, const VoicePacket& packet) noexcept;
    void dropPlayed() noexcept;

    PlayoutStatistics statistics_;
    bool isStarted_ = false;
    std::optional<std::uint64_t> nextSampleIndex_;
    std::uint32_t slot_;
    std::int64_t targetFrames_;
    std::int64_t capacityFrames_;
    std::int64_t maxConcealmentFrames_;
    std::uint64_t epoch_;
    std::optional<std::uint64_t> highestAcceptedIndex_;
    std::int64_t consecutiveConcealment_ = 0;

    // order_[0, count_) index storage_ in ascending start; free_[0, freeCount_) are unused entries.
    std::array<VoicePacket, maximumPackets> storage_{};
    std::array<std::uint8_t, maximumPackets> order_{};
    std::array<std::uint8_t, maximumPackets> free_{};
    std::size_t count_ = 0;
    std::size_t freeCount_ = 0;
    std::uint64_t heldSamples_ = 0;
};

}  // namespace quaverly
