/*
 * Puts one slot's packets in order and plays them from a moving play point, nextSampleIndex_.
 * accept sorts packets in and refuses what is already past. Playback then goes through pull, which
 * waits for targetFrames_ and fills gaps with silence, or through begin, contiguousFrames,
 * gapFrames, read and skip, where the caller decides when to start and how to treat a gap. Nothing
 * here locks, so calls on one timeline must not overlap.
 */
#include "core/PlayoutTimeline.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/Contract.h"

namespace quaverly {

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
    QUAVERLY_REQUIRE(capacityFrames <= maximumCapacityFrames, "capacityFrames must fit the timeline's storage");
    QUAVERLY_REQUIRE(maxConcealmentFrames >= 1, "maxConcealmentFrames must be at least 1");
    // Fills the free list, from which insert takes its storage places.
    clear();
}

// Packets stay put in storage_ while order_ lists their places by start index and free_ is a stack
// of unused places. Filling it downwards makes place 0 the first one handed out. The play point is
// left alone.
void PlayoutTimeline::clear() noexcept {
    count_ = 0;
    heldSamples_ = 0;
    freeCount_ = maximumPackets;
    for (std::size_t i = 0; i < maximumPackets; ++i) free_[i] = std::uint8_t(maximumPackets - 1 - i);
}

// Needs a held packet, since count_ - 1 would wrap at zero. The memmove length is a number of
// entries, so order_ must keep one-byte entries.
void PlayoutTimeline::popFront() noexcept {
    heldSamples_ -= at(0).count;
    free_[freeCount_++] = order_[0];
    std::memmove(order_.data(), order_.data() + 1, count_ - 1);
    --count_;
}

// The caller must have checked that a place is free and must pass the position that keeps order_
// sorted by start.
void PlayoutTimeline::insert(std::size_t position, const VoicePacket& packet) noexcept {
    const std::uint8_t index = free_[--freeCount_];
    storage_[index] = packet;
    std::memmove(order_.data() + position + 1, order_.data() + position, count_ - position);
    order_[position] = index;
    ++count_;
    heldSamples_ += packet.count;
}

std::int64_t PlayoutTimeline::bufferedFrames() const noexcept {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const VoicePacket& p = at(i);
        // Frames before the play point do not count: with the play point at 300, a packet covering
        // 240 to 480 adds 180. Gaps between packets are not counted either.
        const std::uint64_t from = nextSampleIndex_ ? std::max(p.start(), *nextSampleIndex_) : p.start();
        if (p.end() > from) total += static_cast<std::int64_t>(p.end() - from);
    }
    return total;
}

bool PlayoutTimeline::accept(const AudioPacket& packet) {
    VoicePacket copy;
    // Tested before the conversion, so a packet of another epoch counts as wrongEpoch even if it
    // would not convert. Each early return counts the packet once.
    if (packet.epoch != epoch_) {
        ++statistics_.wrongEpoch;
        return false;
    }
    if (!VoicePacket::from(packet, copy)) {
        ++statistics_.rejected;
        return false;
    }
    return accept(copy);
}

bool PlayoutTimeline::accept(const VoicePacket& offered, LatePackets late) noexcept {
    const VoicePacket* chosen = &offered;
    VoicePacket trimmed;
    bool wasTrimmed = false;
    if (offered.epoch != epoch_) {
        ++statistics_.wrongEpoch;
        return false;
    }
    // The last test keeps start plus count from wrapping, which the range comparisons below depend
    // on. The count is checked before trimming, because a trimmed packet may have any shorter
    // length.
    if (offered.slot != slot_ || !AudioPacket::isValidSampleCount(offered.count) ||
        offered.firstSampleIndex > std::numeric_limits<std::uint64_t>::max() - offered.count) {
        ++statistics_.rejected;
        return false;
    }
    if (nextSampleIndex_ && offered.start() < *nextSampleIndex_) {
        // A packet reaching past the play point is cut unless the caller refuses late ones: with
        // the play point at 1000, a packet covering 900 to 1140 loses 100 frames and keeps 140.
        if (late == LatePackets::refuse || offered.end() <= *nextSampleIndex_) {
            ++statistics_.late;
            return false;
        }
        // Keep the frames from the play point on, as a shorter packet of its own.
        const auto cut = std::uint32_t(*nextSampleIndex_ - offered.start());
        trimmed = offered;
        trimmed.firstSampleIndex = *nextSampleIndex_;
        trimmed.count = offered.count - cut;
        std::copy(offered.samples.begin() + cut, offered.samples.begin() + offered.count, trimmed.samples.begin());
        chosen = &trimmed;
        wasTrimmed = true;
    }
    const VoicePacket& packet = *chosen;
    const std::size_t count = packet.count;
    const std::uint64_t start = packet.start(), end = packet.end();
    for (std::size_t i = 0; i < count_; ++i) {
        const VoicePacket& p = at(i);
        // Ranges exclude their end, so 0 to 240 and 240 to 480 do not overlap. Refusing any
        // overlap keeps held packets disjoint, so the last one in order also has the greatest end.
        if (p.sequence == packet.sequence || (p.start() < end && start < p.end())) {
            ++statistics_.duplicate;
            return false;
        }
    }

    // While buffering, a packet too far ahead of a stale buffer re-anchors instead of being refused:
    // the stream has moved on (a sender restart or a long gap) and the old packets can never fill in.
    if (!isStarted_ && bufferedFrames() < targetFrames_ && count_ > 0 && at(0).start() < start &&
        end - at(0).start() > static_cast<std::uint64_t>(capacityFrames_)) {
        // The play point moves to the end of the dropped packets, so late copies of them are
        // refused instead of bringing the stale stretch back. With a capacity of 2400 and 0 to 480
        // held, a packet covering 2400 to 2640 sets it to 480.
        const std::uint64_t lastEnd = at(count_ - 1).end();
        if (!nextSampleIndex_ || *nextSampleIndex_ < lastEnd) nextSampleIndex_ = lastEnd;
        clear();
    }

    // Once started, the window runs from the play point: at 1000 with a capacity of 2400, a packet
    // must end by 3400. Before that it spans the held packets and the new one.
    const std::uint64_t windowStart =
        isStarted_ ? *nextSampleIndex_ : (count_ == 0 ? start : std::min(start, at(0).start()));
    const std::uint64_t windowEnd = count_ == 0 ? end : std::max(end, at(count_ - 1).end());
    if (windowEnd - windowStart > static_cast<std::uint64_t>(capacityFrames_) ||
        heldSamples_ + count > static_cast<std::uint64_t>(capacityFrames_) || freeCount_ == 0) {
        ++statistics_.rejected;
        return false;
    }

    // Compared with the highest start accepted in this epoch, even if that packet has already been
    // played and dropped.
    if (highestAcceptedIndex_ && start < *highestAcceptedIndex_) ++statistics_.outOfOrder;
    highestAcceptedIndex_ = highestAcceptedIndex_ ? std::max(*highestAcceptedIndex_, start) : start;
    // Searching from the back finds the place at once for a packet that arrives in order.
    std::size_t position = count_;
    while (position > 0 && at(position - 1).start() > start) --position;
    insert(position, packet);
    ++statistics_.accepted;
    if (wasTrimmed) ++statistics_.trimmed;
    return true;
}

std::int64_t PlayoutTimeline::contiguousFrames() const noexcept {
    if (!isStarted_ || !nextSampleIndex_) return 0;
    // Extends the reach packet by packet until the first gap: from a play point of 1000, packets
    // covering 960 to 1200, 1200 to 1440 and 1680 to 1920 give 440.
    std::uint64_t reach = *nextSampleIndex_;
    for (std::size_t i = 0; i < count_; ++i) {
        const VoicePacket& p = at(i);
        if (p.start() > reach) break;
        if (p.end() > reach) reach = p.end();
    }
    return std::int64_t(reach - *nextSampleIndex_);
}

// Returns -1 when playback has not started or nothing is held, which differs from 0, where the
// next frame is there. A play point of 1000 and a first packet at 1200 give 200.
std::int64_t PlayoutTimeline::gapFrames() const noexcept {
    if (!isStarted_ || !nextSampleIndex_ || count_ == 0) return -1;
    const std::uint64_t first = at(0).start();
    return first > *nextSampleIndex_ ? std::int64_t(first - *nextSampleIndex_) : 0;
}

void PlayoutTimeline::read(std::span<float> out) noexcept {
    // This guarantees that the front packet covers the play point on each pass below, so the loop
    // needs no gap handling and counts no concealment.
    QUAVERLY_REQUIRE(std::int64_t(out.size()) <= contiguousFrames(), "read only what is buffered without a gap");
    std::size_t i = 0;
    while (i < out.size()) {
        const std::uint64_t k = *nextSampleIndex_;
        while (count_ > 0 && at(0).end() <= k) popFront();
        const VoicePacket& p = at(0);
        const std::size_t from = std::size_t(k - p.start());
        // Copies a whole run at a time, up to the end of the packet or of the output.
        const std::size_t take = std::min<std::size_t>(out.size() - i, p.count - from);
        for (std::size_t j = 0; j < take; ++j) out[i + j] = float(p.samples[from + j]) / 32768.0f;
        i += take;
        nextSampleIndex_ = k + take;
    }
    consecutiveConcealment_ = 0;
    dropPlayed();
}

// Starts at the first held packet without waiting for targetFrames_, unlike pull; that wait is
// left to the caller.
void PlayoutTimeline::begin() noexcept {
    QUAVERLY_REQUIRE(count_ > 0, "begin needs a buffered packet");
    nextSampleIndex_ = at(0).start();
    consecutiveConcealment_ = 0;
    isStarted_ = true;
}

std::optional<std::uint64_t> PlayoutTimeline::firstBufferedStart() const noexcept {
    if (count_ == 0) return std::nullopt;
    return at(0).start();
}

std::vector<float> PlayoutTimeline::pull(std::int64_t frameCount) {
    QUAVERLY_REQUIRE(frameCount >= 1 && frameCount <= capacityFrames_, "pull needs 1...capacityFrames frames");
    std::vector<float> out(static_cast<std::size_t>(frameCount), 0.0f);
    pull(out);
    return out;
}

void PlayoutTimeline::dropPlayed() noexcept {
    if (!nextSampleIndex_) return;
    while (count_ > 0 && at(0).end() <= *nextSampleIndex_) popFront();
}

void PlayoutTimeline::pull(std::span<float> out) {
    QUAVERLY_REQUIRE(!out.empty() && static_cast<std::int64_t>(out.size()) <= capacityFrames_,
                     "pull needs 1...capacityFrames frames");
    // Silence comes first, so that waiting, gaps and early exits below need not write anything.
    std::fill(out.begin(), out.end(), 0.0f);
    if (!isStarted_) {
        if (bufferedFrames() < targetFrames_ || count_ == 0) return;
        // Playback starts at the first held packet, so a gap before it is skipped rather than
        // played as silence. Time spent waiting is not counted as concealment.
        nextSampleIndex_ = at(0).start();
        consecutiveConcealment_ = 0;
        isStarted_ = true;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The highest index has no successor; stepping on from it would wrap to 0.
        if (!nextSampleIndex_ || *nextSampleIndex_ == std::numeric_limits<std::uint64_t>::max()) {
            isStarted_ = false;
            break;
        }
        const std::uint64_t k = *nextSampleIndex_;
        while (count_ > 0 && at(0).end() <= k) popFront();
        if (count_ > 0 && at(0).start() <= k) {
            out[i] = static_cast<float>(at(0).samples[k - at(0).start()]) / 32768.0f;
            consecutiveConcealment_ = 0;
        } else {
            ++statistics_.concealedFrames;
            ++consecutiveConcealment_;
        }
        nextSampleIndex_ = k + 1;
        // The run of missing frames is counted across calls. At the limit playback stops, the rest
        // of the output stays silent, and later pulls wait for targetFrames_ again. The play point
        // is kept, so packets before it remain late.
        if (consecutiveConcealment_ >= maxConcealmentFrames_) {
            isStarted_ = false;
            break;
        }
    }
    dropPlayed();
}

// Moves the play point without output and without counting concealment. It does nothing while
// stopped, or when the sum would overflow.
void PlayoutTimeline::skip(std::int64_t frames) noexcept {
    if (!isStarted_ || !nextSampleIndex_ || frames <= 0) return;
    if (*nextSampleIndex_ > std::numeric_limits<std::uint64_t>::max() - std::uint64_t(frames)) return;
    *nextSampleIndex_ += std::uint64_t(frames);
    dropPlayed();
}

void PlayoutTimeline::reset(std::uint64_t epoch) {
    QUAVERLY_REQUIRE(epoch != 0, "a timeline needs a non-zero epoch");
    epoch_ = epoch;
    clear();
    // A play point kept from the old epoch would make the new one's low sample indexes look late.
    nextSampleIndex_.reset();
    highestAcceptedIndex_.reset();
    consecutiveConcealment_ = 0;
    isStarted_ = false;
    statistics_ = PlayoutStatistics{};
}

// Returns copies in play order; a trimmed packet appears with its shortened range.
std::vector<AudioPacket> PlayoutTimeline::packets() const {
    std::vector<AudioPacket> packets;
    for (std::size_t i = 0; i < count_; ++i) packets.push_back(at(i).toAudioPacket());
    return packets;
}

}  // namespace quaverly
