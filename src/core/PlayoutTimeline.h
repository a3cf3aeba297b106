#pragma once
// The jitter buffer of one singer slot: keeps the current epoch's packets ordered by sample index,
// refuses what cannot be used, and yields a steady stream of float samples with silence in the gaps.
// Playback starts once `targetFrames` are buffered and stops to re-buffer after
// `maxConcealmentFrames` silent frames in a row.
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "core/AudioPacket.h"
#include "core/PlayoutStatistics.h"

namespace quaverly {

class PlayoutTimeline {
public:
    // Contract: epoch != 0, slot <= 1, 1 <= targetFrames <= capacityFrames, maxConcealmentFrames >= 1.
    PlayoutTimeline(std::uint64_t epoch, std::uint32_t slot, std::int64_t targetFrames, std::int64_t capacityFrames,
                    std::int64_t maxConcealmentFrames);

    // True when the packet was buffered; every refusal is counted in `statistics`.
    bool accept(const AudioPacket& packet);
    bool accept(AudioPacket&& packet);
    // Exactly frameCount samples (contract: 1 <= frameCount <= capacityFrames).
    std::vector<float> pull(std::int64_t frameCount);
    // The same into caller storage: out.size() is the frame count. Allocates nothing.
    void pull(std::span<float> out);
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
    const std::deque<AudioPacket>& packets() const { return packets_; }
    std::optional<std::uint64_t> highestAcceptedIndex() const { return highestAcceptedIndex_; }
    std::int64_t consecutiveConcealment() const { return consecutiveConcealment_; }
    // Frames still to be played.
    std::int64_t bufferedFrames() const;

private:
    template <typename P>
    bool acceptPacket(P&& packet);
    void dropPlayed();

    PlayoutStatistics statistics_;
    bool isStarted_ = false;
    std::optional<std::uint64_t> nextSampleIndex_;
    std::uint32_t slot_;
    std::int64_t targetFrames_;
    std::int64_t capacityFrames_;
    std::int64_t maxConcealmentFrames_;
    std::uint64_t epoch_;
    std::deque<AudioPacket> packets_;
    std::optional<std::uint64_t> highestAcceptedIndex_;
    std::int64_t consecutiveConcealment_ = 0;
};

}  // namespace quaverly
