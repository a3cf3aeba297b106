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
        if (magnitude > ceiling) wanted = static_cast<float>(ceiling / magnitude);
    }
    if (limiterGain_ > wanted) {
        limiterGain_ = wanted;
    } else {
        limiterGain_ = limiterGain_ + (wanted - limiterGain_) * release_;
    }
    const double out = std::clamp(y * static_cast<double>(limiterGain_), -double(ceiling), double(ceiling));
    return static_cast<float>(out);
}

std::vector<float> VocalGainProcessor::process(std::span<const float> samples) {
    std::vector<float> out(samples.begin(), samples.end());
    processInPlace(out);
    return out;
}

void VocalGainProcessor::processInPlace(std::span<float> samples) {
    for (float& x : samples) x = processSample(x);
}

}  // namespace quaverly
