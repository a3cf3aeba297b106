#pragma once
// A singer's voice boost: a smoothed gain (so boost changes never click) followed by a peak limiter
// with instant attack and slow release, holding the output within ±0.95.
#include <span>
#include <vector>

namespace quaverly {

class VocalGainProcessor {
public:
    static constexpr float minimumBoostDB = 0.0f;
    static constexpr float maximumBoostDB = 24.0f;
    static constexpr float defaultBoostDB = 12.0f;
    static constexpr float maximumGain = 15.848933f;  // 24 dB
    static constexpr float ceiling = 0.95f;

    // The boost is clamped to 0...24 dB; a NaN or infinite boost means the default 12 dB.
    explicit VocalGainProcessor(float boostDB);

    // Moves the target gain; the gain in force follows sample by sample. NaN or infinity changes nothing.
    void setBoost(float boostDB);
    std::vector<float> process(std::span<const float> samples);
    // The same, in place; allocates nothing.
    void processInPlace(std::span<float> samples);

    float gain() const { return gain_; }
    float targetGain() const { return targetGain_; }
    float limiterGain() const { return limiterGain_; }
    float smoothing() const { return smoothing_; }
    float release() const { return release_; }

    static float linearGain(float boostDB);

private:
    float processSample(float x);

    float gain_;
    float targetGain_;
    float limiterGain_ = 1.0f;
    float smoothing_;
    float release_;
};

}  // namespace quaverly
