/*
 * Adjusts the buffer once a second: underflows raise it at once, up to the largest, and a full
 * quiet stretch is needed for each step back down.
 */
#include "audio/OutputBufferPolicy.h"

#include <algorithm>

namespace quaverly {

std::optional<OutputBufferPolicy::milliseconds> OutputBufferPolicy::addSecond(unsigned underflows) noexcept {
    if (underflows > 0) {
        quietFor_ = std::chrono::seconds(0);
        const milliseconds raised = std::min(buffer_ + raiseStep, largest_);
        // Already at the largest, so there is nothing to ask for.
        if (raised == buffer_) return std::nullopt;
        buffer_ = raised;
        return buffer_;
    }
    quietFor_ += std::chrono::seconds(1);
    if (buffer_ <= base_ || quietFor_ < quiet_) return std::nullopt;
    quietFor_ = std::chrono::seconds(0);
    buffer_ = std::max(buffer_ - lowerStep, base_);
    return buffer_;
}

}  // namespace quaverly
