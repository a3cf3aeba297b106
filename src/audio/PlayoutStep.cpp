#include "audio/PlayoutStep.h"

#include <algorithm>
#include <cmath>

namespace quaverly::PlayoutStep {

int pullSize(std::int64_t steps, bool isStarted, double level, std::int64_t targetFrames) {
    if (!isStarted) return framesPerStep;
    const double error = level - double(targetFrames);
    const double distance = std::abs(error);
    if (distance <= double(deadband)) return framesPerStep;
    const std::int64_t period = distance <= double(framesPerStep) ? 8 : distance <= 2.0 * framesPerStep ? 2 : 1;
    if (steps % period != 0) return framesPerStep;
    return error > 0 ? framesPerStep + 1 : framesPerStep - 1;
}

double smoothLevel(double previous, std::int64_t buffered) {
    return previous + (double(buffered) - previous) / 16.0;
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
