#include "audio/VoiceSimulation.h"

#include <algorithm>

#include "audio/AllocationCounter.h"

namespace quaverly::test {

// One clock for all instances, read by the engine through clock(); constructing a simulation sets
// it back to 1.
std::int64_t VoiceSimulation::now = 1;

void VoiceSimulation::sendDue(Singer& singer, std::int64_t until) {
    if (!singer.sending) return;
    const int together = std::max(1, singer.packetsPerSend);
    while (true) {
        // Packet s is complete when the singer's clock has made its 240 frames; packets that leave
        // together leave with the last of them.
        const std::uint64_t last = (singer.nextSequence / std::uint64_t(together) + 1) * std::uint64_t(together) - 1;
        // With two packets per send and nextSequence 0, last is 1, so both leave after 480 frames:
        // 10 ms past startNs at rate 1.0, a little sooner for a faster singer.
        const auto sent = singer.startNs + std::int64_t(double((last + 1) * 240) / 48000.0 / singer.rate * 1e9);
        if (sent > until) return;
        // The pattern is asked once per send and by the send's number, so packets that leave
        // together share one lateness.
        const std::int64_t lateness = singer.lateness(singer.nextSequence / std::uint64_t(together));
        for (std::uint64_t s = singer.nextSequence; s <= last; ++s) {
            AudioPacket packet;
            packet.epoch = singer.epoch;
            packet.slot = singer.slot;
            packet.sequence = std::uint32_t(s);
            packet.firstSampleIndex = s * 240;
            packet.samples.resize(240);
            for (std::size_t i = 0; i < 240; ++i)
                packet.samples[i] = std::int16_t(std::lround(std::clamp(singer.voice(s * 240 + i), -1.0f, 1.0f) * 32767.0f));
            // The network keeps the order of what left together; a send never overtakes the one before.
            std::int64_t arrival = sent + millisecond + lateness;
            // Without this, a late packet would be overtaken by punctual ones behind it; with it,
            // they queue up and arrive at the same moment.
            if (singer.inOrder) arrival = std::max(arrival, singer.lastArrival);
            singer.lastArrival = arrival;
            inFlight_.push_back({arrival, std::move(packet)});
        }
        singer.nextSequence = last + 1;
    }
}

void VoiceSimulation::deliverUntil(std::int64_t until) {
    for (auto& singer : singers) sendDue(singer, until);
    // Everything that arrives by then, in order of arrival.
    std::stable_sort(inFlight_.begin(), inFlight_.end(),
                     [](const Pending& a, const Pending& b) { return a.arrival < b.arrival; });
    std::size_t delivered = 0;
    for (; delivered < inFlight_.size() && inFlight_[delivered].arrival <= until; ++delivered) {
        // The engine reads the clock during enqueue, so it must show this packet's own arrival
        // time, but it never steps back.
        now = std::max(now, inFlight_[delivered].arrival);
        if (countAllocations) {
            AllocationScope scope;
            engine.enqueue(inFlight_[delivered].packet);
            allocations += scope.count();
        } else {
            engine.enqueue(inFlight_[delivered].packet);
        }
    }
    // Packets that are due later stay for the next call.
    inFlight_.erase(inFlight_.begin(), inFlight_.begin() + std::ptrdiff_t(delivered));
    now = std::max(now, until);
}

void VoiceSimulation::stallOutput(std::int64_t nanoseconds) {
    // Zero means that no callback is scheduled yet.
    if (nextCallback_ == 0) nextCallback_ = now + callbackPhase + period;
    const std::int64_t end = now + nanoseconds;
    // Steps of 1 ms; the callbacks that fall inside the stall are then skipped, not made up for.
    for (std::int64_t t = now + millisecond; t <= end; t += millisecond) deliverUntil(t);
    while (nextCallback_ <= end) nextCallback_ += period;
    now = end;
}

void VoiceSimulation::run(std::int64_t nanoseconds, std::vector<float>* record) {
    const std::int64_t end = now + nanoseconds;
    const std::int64_t interval = requestFrames * 1'000'000'000 / 48000;
    if (nextCallback_ == 0) nextCallback_ = now + callbackPhase + interval;
    while (nextCallback_ <= end) {
        deliverUntil(nextCallback_);
        now = nextCallback_;
        const std::int64_t frames = requestFrames + extra_;
        extra_ = 0;
        output_.resize(std::size_t(frames));
        if (countAllocations) {
            AllocationScope scope;
            engine.render(output_.data(), frames, 1);
            allocations += scope.count();
        } else {
            engine.render(output_.data(), frames, 1);
        }
        if (record) record->insert(record->end(), output_.begin(), output_.end());
        nextCallback_ += interval;
    }
    now = end;
}

}  // namespace quaverly::test
