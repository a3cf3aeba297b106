#include "audio/PlayoutStep.h"

#include <algorithm>
#include <cmath>

namespace quaverly::PlayoutStep {

int pullSize(std::int64_t steps, bool isStarted, std::int64_t floor, std::int64_t targetFrames) {
    if (!isStarted) return framesPerStep;
    const std::int64_t error = floor - aim(targetFrames);
    if (error < 0) {
        // Below the aim the slack is thinner than the jitter seen: a hole is near. No dead band, and
        // within it twice the rate of a sender 0.1 % slow, so that such a sender never wears the
        // slack down.
        const std::int64_t period = -error <= deadband ? 4 : -error <= 4 * deadband ? 2 : 1;
        return steps % period == 0 ? framesPerStep - 1 : framesPerStep;
    }
    // Above it, only latency is at stake: a dead band, then gently.
    if (error <= deadband) return framesPerStep;
    const std::int64_t period = error <= 2 * deadband ? 8 : error <= 4 * deadband ? 2 : 1;
    return steps % period == 0 ? framesPerStep + 1 : framesPerStep;
}

std::int64_t fill(std::int64_t buffered, std::int64_t ageFrames) {
    return buffered + std::clamp<std::int64_t>(ageFrames, 0, framesPerStep);
}

std::int64_t aim(std::int64_t targetFrames) {
    return std::max(targetFrames + framesPerStep / 2, lowestAim);
}

std::int64_t FloorTracker::add(std::int64_t buffered) noexcept {
    values_[count_ % floorWindow] = buffered;
    ++count_;
    const std::int64_t n = count_ < floorWindow ? count_ : floorWindow;
    std::int64_t floor = values_[0];
    for (std::int64_t i = 1; i < n; ++i) floor = std::min(floor, values_[i]);
    return floor;
}

void resample(std::span<const float> in, std::span<float> out) noexcept {
    if (in.empty() || out.empty()) return;
    if (in.size() == out.size()) {
        std::copy(in.begin(), in.end(), out.begin());
        return;
    }
    if (out.size() == 1) {
        out[0] = in[0];
        return;
    }
    const std::size_t n = in.size();
    const double step = static_cast<double>(n - 1) / static_cast<double>(out.size() - 1);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double position = static_cast<double>(i) * step;
        const std::size_t k = std::min(static_cast<std::size_t>(position), n - 1);
        const std::size_t k2 = std::min(k + 1, n - 1);
        const float fraction = static_cast<float>(position - static_cast<double>(k));
        out[i] = fraction * (in[k2] - in[k]) + in[k];
    }
}

bool isDiagnosticsStep(std::int64_t steps) { return steps % diagnosticsPeriod == 0; }

std::string diagnosticsText(std::span<const std::pair<std::uint32_t, std::int64_t>> bufferedBySlot) {
    std::string text;
    for (const auto& [slot, frames] : bufferedBySlot) {
        if (!text.empty()) text += " \u00B7 ";
        text += "Mic " + std::to_string(static_cast<std::uint64_t>(slot) + 1) + ": " + std::to_string(frames) +
                " buffered frames";
    }
    return text;
}

}  // namespace quaverly::PlayoutStep
