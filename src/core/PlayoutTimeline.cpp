#include "core/PlayoutTimeline.h"

#include <algorithm>
#include <limits>

#include "core/Contract.h"

namespace quaverly {

namespace {
std::uint64_t startOf(const AudioPacket& p) { return p.firstSampleIndex; }
std::uint64_t endOf(const AudioPacket& p) { return p.firstSampleIndex + p.samples.size(); }
}  // namespace

PlayoutTimeline::PlayoutTimeline(std::uint64_t epoch, std::uint32_t slot, std::int64_t targetFrames,
                                 std::int64_t capacityFrames, std::int64_t maxConcealmentFrames)
    : slot_(slot),
      targetFrames_(targetFrames),
      capacityFrames_(capacityFrames),
      maxConcealmentFrames_(maxConcealmentFrames),
      epoch_(epoch) {
    QUAVERLY_REQUIRE(epoch != 0, "a timeline needs a non-zero epoch");
    QUAVERLY_REQUIRE(slot <= 1, "a timeline's slot is 0 or 1");
    QUAVERLY_REQUIRE(targetFrames >= 1, "targetFrames must be at least 1");
    QUAVERLY_REQUIRE(capacityFrames >= targetFrames, "capacityFrames must be at least targetFrames");
    QUAVERLY_REQUIRE(maxConcealmentFrames >= 1, "maxConcealmentFrames must be at least 1");
}

std::int64_t PlayoutTimeline::bufferedFrames() const {
    std::int64_t total = 0;
    for (const auto& p : packets_) {
        const std::uint64_t from = nextSampleIndex_ ? std::max(startOf(p), *nextSampleIndex_) : startOf(p);
        if (endOf(p) > from) total += static_cast<std::int64_t>(endOf(p) - from);
    }
    return total;
}

bool PlayoutTimeline::accept(const AudioPacket& packet) { return acceptPacket(packet); }
bool PlayoutTimeline::accept(AudioPacket&& packet) { return acceptPacket(std::move(packet)); }

template <typename P>
bool PlayoutTimeline::acceptPacket(P&& packet) {
    if (packet.epoch != epoch_) {
        ++statistics_.wrongEpoch;
        return false;
    }
    const std::size_t count = packet.samples.size();
    if (packet.slot != slot_ || !AudioPacket::isValidSampleCount(count) ||
        packet.firstSampleIndex > std::numeric_limits<std::uint64_t>::max() - count) {
        ++statistics_.rejected;
        return false;
    }
    const std::uint64_t start = startOf(packet), end = endOf(packet);
    if (nextSampleIndex_ && start < *nextSampleIndex_) {
        ++statistics_.late;
        return false;
    }
    for (const auto& p : packets_) {
        if (p.sequence == packet.sequence || (startOf(p) < end && start < endOf(p))) {
            ++statistics_.duplicate;
            return false;
        }
    }

    // While buffering, a packet too far ahead of a stale buffer re-anchors instead of being refused:
    // the stream has moved on (a sender restart or a long gap) and the old packets can never fill in.
    if (!isStarted_ && bufferedFrames() < targetFrames_ && !packets_.empty() && startOf(packets_.front()) < start &&
        end - startOf(packets_.front()) > static_cast<std::uint64_t>(capacityFrames_)) {
        const std::uint64_t lastEnd = endOf(packets_.back());
        if (!nextSampleIndex_ || *nextSampleIndex_ < lastEnd) nextSampleIndex_ = lastEnd;
        packets_.clear();
    }

    const std::uint64_t windowStart =
        isStarted_ ? *nextSampleIndex_ : (packets_.empty() ? start : std::min(start, startOf(packets_.front())));
    const std::uint64_t windowEnd = packets_.empty() ? end : std::max(end, endOf(packets_.back()));
    std::uint64_t heldSamples = count;
    for (const auto& p : packets_) heldSamples += p.samples.size();
    if (windowEnd - windowStart > static_cast<std::uint64_t>(capacityFrames_) ||
        heldSamples > static_cast<std::uint64_t>(capacityFrames_)) {
        ++statistics_.rejected;
        return false;
    }

    if (highestAcceptedIndex_ && start < *highestAcceptedIndex_) ++statistics_.outOfOrder;
    highestAcceptedIndex_ = highestAcceptedIndex_ ? std::max(*highestAcceptedIndex_, start) : start;
    const auto at = std::upper_bound(packets_.begin(), packets_.end(), start,
                                     [](std::uint64_t s, const AudioPacket& p) { return s < startOf(p); });
    packets_.insert(at, std::forward<P>(packet));
    ++statistics_.accepted;
    return true;
}

std::vector<float> PlayoutTimeline::pull(std::int64_t frameCount) {
    QUAVERLY_REQUIRE(frameCount >= 1 && frameCount <= capacityFrames_, "pull needs 1...capacityFrames frames");
    std::vector<float> out(static_cast<std::size_t>(frameCount), 0.0f);
    pull(out);
    return out;
}

void PlayoutTimeline::dropPlayed() {
    if (!nextSampleIndex_) return;
    while (!packets_.empty() && endOf(packets_.front()) <= *nextSampleIndex_) packets_.pop_front();
}

void PlayoutTimeline::pull(std::span<float> out) {
    QUAVERLY_REQUIRE(!out.empty() && static_cast<std::int64_t>(out.size()) <= capacityFrames_,
                     "pull needs 1...capacityFrames frames");
    std::fill(out.begin(), out.end(), 0.0f);
    if (!isStarted_) {
        if (bufferedFrames() < targetFrames_ || packets_.empty()) return;
        nextSampleIndex_ = startOf(packets_.front());
        consecutiveConcealment_ = 0;
        isStarted_ = true;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!nextSampleIndex_ || *nextSampleIndex_ == std::numeric_limits<std::uint64_t>::max()) {
            isStarted_ = false;
            break;
        }
        const std::uint64_t k = *nextSampleIndex_;
        while (!packets_.empty() && endOf(packets_.front()) <= k) packets_.pop_front();
        if (!packets_.empty() && startOf(packets_.front()) <= k) {
            out[i] = static_cast<float>(packets_.front().samples[k - startOf(packets_.front())]) / 32768.0f;
            consecutiveConcealment_ = 0;
        } else {
            ++statistics_.concealedFrames;
            ++consecutiveConcealment_;
        }
        nextSampleIndex_ = k + 1;
        if (consecutiveConcealment_ >= maxConcealmentFrames_) {
            isStarted_ = false;
            break;
        }
    }
    dropPlayed();
}

void PlayoutTimeline::reset(std::uint64_t epoch) {
    QUAVERLY_REQUIRE(epoch != 0, "a timeline needs a non-zero epoch");
    epoch_ = epoch;
    packets_.clear();
    nextSampleIndex_.reset();
    highestAcceptedIndex_.reset();
    consecutiveConcealment_ = 0;
    isStarted_ = false;
    statistics_ = PlayoutStatistics{};
}

}  // namespace quaverly
