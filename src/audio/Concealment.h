#pragma once
// What plays while a singer's audio is missing: the last pitch period repeated, fading out over
// 10 ms, then silence; and when audio comes back, a short crossfade from whatever concealment was
// playing into it, so that neither edge of a hole clicks. Skips use the same crossfade.
//
// Keeps the last 20 ms that played. Plain value; allocates nothing.
#include <array>
#include <cstddef>
#include <span>

namespace quaverly {

class Concealment {
public:
    static constexpr std::size_t historyFrames = 1024;
    static constexpr std::size_t fadeOutFrames = 480;   // 10 ms
    static constexpr std::size_t crossfadeFrames = 96;  // 2 ms
    static constexpr std::size_t shortestPeriod = 96;   // 500 Hz
    static constexpr std::size_t longestPeriod = 720;   // 67 Hz

    // Audio that played (real, not concealed).
    void remember(std::span<const float> frames) noexcept;
    // Fills `out` with concealment, continuing where the last call left off; the first call after
    // real audio finds the period to repeat.
    void conceal(std::span<float> out) noexcept;
    // Real audio again in `frames` (in place): blended in from the concealment over the crossfade,
    // which may span calls. Remembers it.
    void resume(std::span<float> frames) noexcept;
    bool isConcealing() const noexcept { return concealing_; }
    // Concealing, or still crossfading out of it.
    bool isBusy() const noexcept { return concealing_ || blendLeft_ > 0; }
    // What comes next does not continue what was remembered (a stream starting again, a skip):
    // the history starts afresh with it, once any crossfade from the old has been made.
    void breakHistory() noexcept { broken_ = true; }
    // Forget the past (a new stream starts from silence).
    void reset() noexcept { *this = Concealment{}; }

private:
    std::size_t findPeriod() const noexcept;
    float historyAt(std::size_t back) const noexcept {  // 1: the newest frame
        return history_[(written_ + historyFrames - back) % historyFrames];
    }
    // Frame `back` before where the concealment began (what a crossfade keeps reading while the
    // audio it fades into is already being remembered).
    float sourceAt(std::size_t back) const noexcept { return history_[(anchor_ + historyFrames - back) % historyFrames]; }
    float next() noexcept;  // one concealment frame

    std::array<float, historyFrames> history_{};
    std::size_t written_ = 0;  // position of the next frame in the ring
    std::size_t filled_ = 0;   // frames of history that are real
    bool concealing_ = false;
    std::size_t period_ = 0;
    std::size_t anchor_ = 0;       // where the history ended when the concealment began
    std::size_t phase_ = 0;        // position within the repeated period
    std::size_t concealed_ = 0;    // frames concealed in this hole
    std::size_t blendLeft_ = 0;    // frames of crossfade still to go after a resume
    bool broken_ = false;
};

}  // namespace quaverly
