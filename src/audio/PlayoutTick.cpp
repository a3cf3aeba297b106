/*
 * Pure arithmetic for a 5 ms playback tick: how many frames to take, whether a ring has room, how
 * to stretch samples to another count, and when and how to report buffer levels. Nothing is kept
 * between calls.
 */
#include "audio/PlayoutTick.h"

#include <algorithm>
#include <cmath>

#include "core/Contract.h"

namespace quaverly::PlayoutTick {

// On tick 16, 961 buffered frames give 241, 960 down to 240 give 240, and 239 give 239. One frame
// every 8 ticks corrects at most 25 frames a second.
int pullSize(std::int64_t ticks, bool isStarted, std::int64_t bufferedFrames) {
    if (ticks % driftCorrectionPeriod != 0 || !isStarted) return framesPerTick;
    if (bufferedFrames > ringCushion) return framesPerTick + 1;
    if (bufferedFrames < framesPerTick) return framesPerTick - 1;
    return framesPerTick;
}

bool shouldWrite(bool paused, std::int64_t ringAvailable) { return !paused && ringAvailable < ringCushion; }

void resample(std::span<const float> in, std::span<float> out) {
    QUAVERLY_REQUIRE(!in.empty() && !out.empty(), "resampling needs samples on both sides");
    if (out.size() == 1) {
        out[0] = in[0];
        return;
    }
    const std::size_t n = in.size();
    const double step = static_cast<double>(n - 1) / static_cast<double>(out.size() - 1);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double position = static_cast<double>(i) * step;
        // From 241 samples to 240 the step is 240/239, and rounding can put the last position on
        // either side of 240. The clamps keep both reads inside `in`.
        const std::size_t k = std::min(static_cast<std::size_t>(std::floor(position)), n - 1);
        const std::size_t k2 = std::min(k + 1, n - 1);
        const float fraction = static_cast<float>(position - static_cast<double>(k));
        out[i] = fraction * (in[k2] - in[k]) + in[k];
    }
}

bool isDiagnosticsTick(std::int64_t ticks) { return ticks % diagnosticsPeriod == 0; }

std::string diagnosticsText(std::span<const std::pair<std::uint32_t, std::int64_t>> bufferedBySlot) {
    std::string text;
    for (const auto& [slot, frames] : bufferedBySlot) {
        if (!text.empty()) text += " \u00B7 ";
        // Widened before adding, so the largest slot number does not wrap to 0.
        text += "Mic " + std::to_string(static_cast<std::uint64_t>(slot) + 1) + ": " + std::to_string(frames) +
                " buffered frames";
    }
    return text;
}

}  // namespace quaverly::PlayoutTick
