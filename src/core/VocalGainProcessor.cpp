#include "core/VocalGainProcessor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace quaverly {

namespace {
// Per-sample steps: about 0.42 % of the remaining gap for the gain, 0.026 % for the limiter's release.
constexpr std::uint32_t smoothingBits = 0x3B884000;
constexpr std::uint32_t releaseBits = 0x39888000;
// The limiter works on the 64-bit product, so its ceiling is the 64-bit 0.95, not the widened float.
constexpr double limit = 0.95;
}  // namespace

float VocalGainProcessor::linearGain(float boostDB) {
    const float clamped = std::clamp(boostDB, minimumBoostDB, maximumBoostDB);
    return std::pow(10.0f, clamped / 20.0f);
}

VocalGainProcessor::VocalGainProcessor(float boostDB)
    : smoothing_(std::bit_cast<float>(smoothingBits)), release_(std::bit_cast<float>(releaseBits)) {
    const float gain = linearGain(std::isfinite(boostDB) ? boostDB : defaultBoostDB);
    gain_ = gain;
    targetGain_ = gain;
}

void VocalGainProcessor::setBoost(float boostDB) {
    if (!std::isfinite(boostDB)) return;
    targetGain_ = boostDB >= maximumBoostDB ? maximumGain : linearGain(boostDB);
}

float VocalGainProcessor::processSample(float x) {
    gain_ = gain_ + (targetGain_ - gain_) * smoothing_;
    double y = 0.0;
    float wanted = 1.0f;
    if (std::isfinite(x)) {
        y = static_cast<double>(gain_) * static_cast<double>(x);
        const double magnitude = std::fabs(y);
        if (magnitude > limit) wanted = static_cast<float>(limit / magnitude);
    }
    if (limiterGain_ > wanted) {
        limiterGain_ = wanted;
    } else {
        limiterGain_ = limiterGain_ + (wanted - limiterGain_) * release_;
    }
    const double out = std::clamp(y * static_cast<double>(limiterGain_), -limit, limit);
    return static_cast<float>(out);
}

std::vector<float> VocalGainProcessor::process(std::span<const float> samples) {
    std::vector<float> out(samples.begin(), samples.end());
    processInPlace(out);
    return out;
}

void VocalGainProcessor::processInPlace(std::span<float> samples) {
    std::size_t i = 0;
    // Steady state: when neither the gain nor the limiter would move on a quiet sample, each step is an
    // exact no-op, so quiet samples need only the multiply and the clamp. This is the usual case (a
    // settled boost, no peaks) and lets the loop run without the per-sample dependency chain. A loud
    // or non-finite sample hands over to the full per-sample path, which gives identical results.
    const bool gainSettled = gain_ + (targetGain_ - gain_) * smoothing_ == gain_;
    const bool limiterSettled = limiterGain_ + (1.0f - limiterGain_) * release_ == limiterGain_;
    if (gainSettled && limiterSettled) {
        const double g = gain_, l = limiterGain_;
        for (; i < samples.size(); ++i) {
            const float x = samples[i];
            const double y = g * static_cast<double>(x);
            if (!(std::fabs(y) <= limit)) break;  // also catches NaN and infinities
            samples[i] = static_cast<float>(std::clamp(y * l, -limit, limit));
        }
    }
    for (; i < samples.size(); ++i) samples[i] = processSample(samples[i]);
}

}  // namespace quaverly
