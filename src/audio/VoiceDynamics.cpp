#include "audio/VoiceDynamics.h"

#include <algorithm>
#include <cmath>

#include "core/VocalGainProcessor.h"

namespace quaverly {

namespace {
// One-pole coefficients at 48 kHz: the boost glides over about 5 ms, the compressor attacks over
// about 1 ms (the look-ahead) and releases over about 150 ms.
const float smoothing = 1.0f - std::exp(-1.0f / (0.005f * 48000.0f));
// Per block of 16 frames.
const float attack = 1.0f - std::exp(-16.0f / (0.001f * 48000.0f / 3.0f));
const float release = 1.0f - std::exp(-16.0f / (0.150f * 48000.0f));
}  // namespace

VoiceDynamics::VoiceDynamics(float boostDB) {
    const float gain = VocalGainProcessor::linearGain(std::isfinite(boostDB) ? boostDB : VocalGainProcessor::defaultBoostDB);
    gain_ = gain;
    targetGain_ = gain;
}

void VoiceDynamics::setBoost(float boostDB) noexcept {
    if (!std::isfinite(boostDB)) return;
    targetGain_ = VocalGainProcessor::linearGain(boostDB);
}

float VoiceDynamics::wantedGain(float level) const noexcept {
    // A soft knee: 4:1 above -12 dBFS, and never above the ceiling.
    if (level <= threshold) return 1.0f;
    const float overDB = 20.0f * std::log10(level / threshold);
    float outDB = 20.0f * std::log10(threshold) + overDB / ratio;
    outDB = std::min(outDB, 20.0f * std::log10(ceiling));
    return std::pow(10.0f, outDB / 20.0f) / level;
}

void VoiceDynamics::process(std::span<float> samples) noexcept {
    for (float& sample : samples) {
        gain_ += (targetGain_ - gain_) * smoothing;
        const float boosted = std::isfinite(sample) ? sample * gain_ : 0.0f;
        const float delayed = delay_[position_];
        delay_[position_] = boosted;
        position_ = (position_ + 1) % lookAhead;
        peak_ = std::max(peak_, std::fabs(boosted));
        reduction_ += reductionStep_;
        sample = delayed * reduction_;
        if (++inBlock_ < block) continue;
        // Once a block: the envelope follows the loudest block still in the delay line, so it has
        // risen by the time that block leaves it; the gain glides to what the envelope asks for
        // over the next block.
        inBlock_ = 0;
        blockPeaks_[blockIndex_] = peak_;
        blockIndex_ = (blockIndex_ + 1) % blockPeaks_.size();
        peak_ = 0.0f;
        float ahead = 0.0f;
        for (const float p : blockPeaks_) ahead = std::max(ahead, p);
        envelope_ += (ahead - envelope_) * (ahead > envelope_ ? attack : release);
        const float wanted = wantedGain(envelope_);
        reductionStep_ = (wanted - reduction_) / float(block);
    }
}

}  // namespace quaverly
