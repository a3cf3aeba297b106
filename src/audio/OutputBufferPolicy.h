#pragma once
// How large the output stream's buffer should be. Only the sound server's underflows move it: a
// late packet is the jitter buffer's business, and a larger output buffer cannot help it. A second
// with underflows raises the buffer by a small step (the server asks for the difference at once, so
// a small step keeps that to a fraction of one 5 ms step); a quiet while lowers it again by a step,
// back down to where it started.
#include <chrono>
#include <optional>

namespace quaverly {

class OutputBufferPolicy {
public:
    using milliseconds = std::chrono::milliseconds;
    static constexpr milliseconds raiseStep{2};
    static constexpr milliseconds lowerStep{1};

    OutputBufferPolicy(milliseconds base, milliseconds largest, std::chrono::seconds quietBeforeLowering)
        : base_(base), largest_(std::max(base, largest)), quiet_(quietBeforeLowering), buffer_(base) {}

    // One second went by with this many new underflows. Returns the buffer to ask for when it
    // changes.
    std::optional<milliseconds> addSecond(unsigned underflows) noexcept;
    // The server refused the last change: keep what is in force.
    void refused(milliseconds inForce) noexcept { buffer_ = inForce; }
    milliseconds buffer() const noexcept { return buffer_; }

private:
    milliseconds base_, largest_;
    std::chrono::seconds quiet_;
    milliseconds buffer_;
    std::chrono::seconds quietFor_{0};
};

}  // namespace quaverly
