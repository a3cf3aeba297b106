#include "audio/OutputTrouble.h"

#include <numeric>

namespace quaverly {

std::uint32_t OutputTrouble::addSecond(bool starved, std::uint64_t underflows) noexcept {
    const bool troubled = starved || underflows > 0;
    // A troubled second right after one that began an interruption belongs to it.
    const bool begins = troubled && !counted_;
    counted_ = begins;
    second_ = (second_ + 1) % interruptions_.size();
    interruptions_[second_] = begins ? 1 : 0;
    return std::accumulate(interruptions_.begin(), interruptions_.end(), 0u);
}

}  // namespace quaverly
