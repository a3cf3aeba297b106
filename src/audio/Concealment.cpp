#include "audio/Concealment.h"

#include <algorithm>
#include <cmath>

namespace quaverly {

void Concealment::remember(std::span<const float> frames) noexcept {
    if (broken_ && blendLeft_ == 0) {
        broken_ = false;
        filled_ = 0;
    }
    for (const float x : frames) {
        history_[written_] = x;
        written_ = (written_ + 1) % historyFrames;
    }
    filled_ = std::min(historyFrames, filled_ + frames.size());
}

std::size_t Concealment::findPeriod() const noexcept {
    // The lag whose past best matches the newest frames (normalised correlation), compared over
    // 160 frames, or fewer when little has played since the stream (re)started. Without enough
    // history for even the shortest period, the last frame is held: fading from where the wave
    // stands cannot click, and a wrong period would.
    const std::size_t window = std::min<std::size_t>(160, filled_ > shortestPeriod ? filled_ - shortestPeriod : 0);
    if (window < 48) return 1;
    const std::size_t longest = std::min(longestPeriod, filled_ - window);
    double energyNow = 0;
    for (std::size_t i = 1; i <= window; ++i) energyNow += double(historyAt(i)) * historyAt(i);
    if (energyNow <= 1e-9) return 1;
    // For noise (nothing correlates), a 10 ms repeat where there is that much (faded out within
    // one period, it cannot buzz), else the last frame held.
    // A period must match well and be a peak, not the edge of the lags there is history for (a
    // tone's neighbouring lags correlate too, and repeating one of them would click).
    double bestScore = 0.8;
    std::size_t best = longest >= 480 ? 480 : 1;
    for (std::size_t lag = shortestPeriod; lag <= longest; ++lag) {
        double dot = 0, energyThen = 0;
        for (std::size_t i = 1; i <= window; ++i) {
            const float then = historyAt(i + lag);
            dot += double(historyAt(i)) * then;
            energyThen += double(then) * then;
        }
        if (energyThen <= 1e-9) continue;
        const double score = dot / std::sqrt(energyNow * energyThen);
        if (score > bestScore) bestScore = score, best = lag;
    }
    if (best == longest && longest < longestPeriod) return 1;
    return best;
}

float Concealment::next() noexcept {
    // The period ends at the newest real frame: repeating it continues the waveform's shape.
    const float sample = sourceAt(period_ - phase_);
    phase_ = (phase_ + 1) % period_;
    const float gain = concealed_ < fadeOutFrames ? 1.0f - float(concealed_) / float(fadeOutFrames) : 0.0f;
    ++concealed_;
    return sample * gain;
}

void Concealment::conceal(std::span<float> out) noexcept {
    if (!concealing_) {
        concealing_ = true;
        period_ = filled_ == 0 ? 1 : findPeriod();
        anchor_ = written_;
        phase_ = 0;
        // A hole that begins during a fade-in continues from where the fade-in stood.
        concealed_ = blendLeft_ > 0 ? std::size_t(float(blendLeft_) / float(crossfadeFrames) * fadeOutFrames) : 0;
        blendLeft_ = 0;
    }
    if (filled_ == 0 || concealed_ >= fadeOutFrames) {
        std::fill(out.begin(), out.end(), 0.0f);
        concealed_ += out.size();
        return;
    }
    for (float& sample : out) sample = next();
}

void Concealment::resume(std::span<float> frames) noexcept {
    if (concealing_) {
        concealing_ = false;
        blendLeft_ = crossfadeFrames;
    }
    for (float& sample : frames) {
        if (blendLeft_ == 0) break;
        const float w = 1.0f - float(blendLeft_) / float(crossfadeFrames);
        const float from = filled_ == 0 || concealed_ >= fadeOutFrames ? 0.0f : next();
        sample = sample * w + from * (1.0f - w);
        --blendLeft_;
    }
    remember(frames);
}

}  // namespace quaverly
