#pragma once
// A delay that doubles after every failed attempt up to a ceiling and starts again from the first
// delay after a success: retries come quickly after a short outage and rarely during a long one.
#include <algorithm>
#include <chrono>

namespace quaverly {

class RetryDelay {
public:
    using Duration = std::chrono::milliseconds;

    RetryDelay(Duration first, Duration longest) : first_(first), longest_(std::max(first, longest)), next_(first) {}

    // The delay before the next attempt; each call lengthens the one after it.
    Duration next() {
        const Duration now = next_;
        next_ = std::min(longest_, next_ * 2);
        return now;
    }
    void reset() { next_ = first_; }

private:
    Duration first_;
    Duration longest_;
    Duration next_;
};

}  // namespace quaverly
