#pragma once
// The render side of the voice output: adds the two slot rings, clamps the sum and scales it by the
// output level. It runs on the sound server's thread, so `render` takes no lock, allocates nothing
// and makes no system call; everything it touches is made up front.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/AudioRing.h"

namespace quaverly {

class VoiceMix {
public:
    // Requests larger than this play silence and leave the rings alone.
    static constexpr std::int64_t maximumFrames = 8192;

    // The rings must outlive the mix. This mix is their only reader.
    VoiceMix(AudioRing& ring0, AudioRing& ring1);
    VoiceMix(const VoiceMix&) = delete;
    VoiceMix& operator=(const VoiceMix&) = delete;

    // Fills `frames` interleaved frames of `channels` samples each: every channel carries the same
    // clamped sum of both slots times the output level.
    void render(float* out, std::int64_t frames, int channels) noexcept;
    static void silence(float* out, std::int64_t frames, int channels) noexcept;

    // Any thread. Clamped to 0...1; NaN counts as 1.
    void setLevel(float level) noexcept;
    float level() const noexcept { return level_.load(std::memory_order_relaxed); }

private:
    AudioRing& ring0_;
    AudioRing& ring1_;
    std::unique_ptr<float[]> left_;   // slot 0 scratch
    std::unique_ptr<float[]> right_;  // slot 1 scratch
    std::atomic<float> level_{1.0f};
    static_assert(std::atomic<float>::is_always_lock_free);
};

}  // namespace quaverly
