/*
 * Mixes two rings into interleaved output. render reads each ring into its own scratch buffer,
 * then writes one clamped and scaled sum to every channel.
 */
#include "audio/VoiceMix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quaverly {

// The scratch starts uninitialised; its contents mean nothing until render has read the rings into
// it.
VoiceMix::VoiceMix(AudioRing& ring0, AudioRing& ring1)
    : ring0_(ring0),
      ring1_(ring1),
      left_(std::make_unique_for_overwrite<float[]>(maximumFrames)),
      right_(std::make_unique_for_overwrite<float[]>(maximumFrames)) {}

void VoiceMix::silence(float* out, std::int64_t frames, int channels) noexcept {
    if (out == nullptr || frames <= 0 || channels <= 0) return;
    std::memset(out, 0, static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels) * sizeof(float));
}

void VoiceMix::render(float* out, std::int64_t frames, int channels) noexcept {
    // Checked before the reads, which would overrun the scratch; silence makes its own null check.
    if (frames > maximumFrames) {
        silence(out, frames, channels);
        return;
    }
    if (out == nullptr || frames <= 0 || channels <= 0) return;
    float* left = left_.get();
    float* right = right_.get();
    ring0_.read(left, frames);
    ring1_.read(right, frames);
    const float level = level_.load(std::memory_order_relaxed);
    for (std::int64_t i = 0; i < frames; ++i) {
        // Clamped before scaling: 0.8 + 0.6 at level 0.5 gives 0.5, not 0.7.
        const float sample = std::clamp(left[i] + right[i], -1.0f, 1.0f) * level;
        float* frame = out + i * channels;
        for (int c = 0; c < channels; ++c) frame[c] = sample;
    }
}

void VoiceMix::setLevel(float level) noexcept {
    const float clamped = std::isnan(level) ? 1.0f : std::clamp(level, 0.0f, 1.0f);
    level_.store(clamped, std::memory_order_relaxed);
}

}  // namespace quaverly
