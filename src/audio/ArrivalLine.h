#pragma once
// When each frame of a stream should arrive if nothing delayed it: a line through the earliest
// arrivals, drift included. Packets carry their first frame's index; the arrival of frame s,
// less s frames at the nominal rate, is the sender's offset plus the network's delay. The line is
// the lower edge of those points: its slope is the drift between the sender's clock and ours, and
// a packet's lateness is how far above the line it lies.
//
// The same works for the output's callbacks (index: frames asked for so far): their lateness is the
// callback's own jitter. Plain value; allocates nothing.
#include <array>
#include <cstddef>
#include <cstdint>

namespace quaverly {

class ArrivalLine {
public:
    static constexpr double nanosPerFrame = 1e9 / 48000.0;
    // Senders' clocks are never this far off; a slope beyond it is noise.
    static constexpr double maximumSlope = 0.005;

    // Records that frame `index` arrived at `arrivalNs` (monotonic). Returns its lateness in
    // nanoseconds (0 for a point on or below the line).
    double add(std::uint64_t index, std::int64_t arrivalNs) noexcept;
    // When frame `index` was due, by the line. Contract: something was added since the last reset.
    double expectedArrival(std::uint64_t index) const noexcept;
    // How much slower than nominal the sender's frames come, as a fraction (0.001: 0.1 % slow).
    double slope() const noexcept { return slope_; }
    bool isEmpty() const noexcept { return !started_; }
    void reset() noexcept { *this = ArrivalLine{}; }

private:
    // Each window's earliest point (relative to the origin), for the slope.
    struct Window {
        double time = 0;
        double offset = 0;
    };
    static constexpr std::size_t windowCount = 20;
    static constexpr double windowNs = 0.5e9;  // the slope is known after 1.5 s, over the last 10 s

    void closeWindow() noexcept;
    double lineAt(double time) const noexcept { return intercept_ + slope_ * time; }

    bool started_ = false;
    std::uint64_t originIndex_ = 0;
    std::int64_t originNs_ = 0;
    std::array<Window, windowCount> windows_{};
    std::size_t windowsKept_ = 0, nextWindow_ = 0;
    Window current_{};
    double currentStart_ = 0;
    bool currentHasPoint_ = false;
    double slope_ = 0;
    double intercept_ = 0;  // offset of the line at the origin
};

}  // namespace quaverly
