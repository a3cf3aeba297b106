/*
 * Puts a length in front of each payload and recovers payloads from a stream cut at arbitrary
 * points. encode() keeps no state; append() carries an unfinished frame over in pending_, so
 * chunks must arrive in stream order.
 */
#include "transport/ControlFramer.h"

namespace quaverly {

namespace {
std::uint32_t readBigEndian32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
}  // namespace

Expected<Bytes, ControlFramer::Failure> ControlFramer::encode(std::span<const std::uint8_t> payload) {
    if (payload.size() > maximumLength) return Unexpected{Failure::oversized};
    Bytes frame;
    frame.reserve(4 + payload.size());
    const auto n = static_cast<std::uint32_t>(payload.size());
    frame.push_back(std::uint8_t(n >> 24));
    frame.push_back(std::uint8_t(n >> 16));
    frame.push_back(std::uint8_t(n >> 8));
    frame.push_back(std::uint8_t(n));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Expected<std::vector<Bytes>, ControlFramer::Failure> ControlFramer::append(std::span<const std::uint8_t> chunk) {
    if (chunk.size() > maximumChunk) return Unexpected{Failure::oversized};
    pending_.insert(pending_.end(), chunk.begin(), chunk.end());

    std::vector<Bytes> payloads;
    std::size_t at = 0;
    while (pending_.size() - at >= 4) {
        const std::uint32_t length = readBigEndian32(pending_.data() + at);
        // Checked before the body arrives, so an excessive length is not waited for. Payloads
        // already cut in this call are discarded too.
        if (length > maximumLength) {
            pending_.clear();
            return Unexpected{Failure::oversized};
        }
        // With 10 bytes pending and lengths 2 and 3, the first frame moves at to 6; the remaining
        // 4 are a header without its body and stay pending.
        if (pending_.size() - at < 4 + std::size_t(length)) break;
        const auto begin = pending_.begin() + static_cast<std::ptrdiff_t>(at + 4);
        payloads.emplace_back(begin, begin + length);
        at += 4 + length;
    }
    // Trim once per call rather than once per frame, so a burst of small frames stays linear.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return payloads;
}

}  // namespace quaverly
