#pragma once
// A singer's voice after the jitter buffer: the boost (smoothed, so a change never clicks), then a
// compressor that keeps the boosted voice under a ceiling of about -6 dBFS. It looks 1 ms ahead
// and attacks over that millisecond, so a peak is caught smoothly instead of being flattened in
// one sample; it lets go over about 150 ms, slow enough not to pump on a sung phrase. Below the
// threshold it does nothing: the boost is heard as set.
//
// Plain value; allocates nothing.
#include <array>
#include <cstddef>
#include <span>

namespace quaverly {

class VoiceDynamics {
public:
    static constexpr float ceiling = 0.5f;           // -6 dBFS
    static constexpr float threshold = 0.25f;        // -12 dBFS: the knee starts here
    static constexpr float ratio = 4.0f;             // above the threshold, up to the ceiling
    static constexpr std::size_t lookAhead = 48;     // 1 ms
    static constexpr std::size_t block = 16;         // the envelope and gain move once a block

    explicit VoiceDynamics(float boostDB);
    // Clamped to 0...24 dB; values that are not finite change nothing.
    void setBoost(float boostDB) noexcept;
    // In place; the output lags the input by `lookAhead` frames.
    void process(std::span<float> samples) noexcept;
    float gainReduction() const noexcept { return reduction_; }

private:
    float wantedGain(float level) const noexcept;

    float gain_;
    float targetGain_;
    float reduction_ = 1.0f;  // the compressor's gain in force
    float reductionStep_ = 0.0f;  // per frame, toward the gain the last block asked for
    float envelope_ = 0.0f;
    std::array<float, lookAhead> delay_{};
    std::size_t position_ = 0;
    // Peaks of the blocks that the delay line holds, and of the block being filled.
    std::array<float, lookAhead / block> blockPeaks_{};
    std::size_t blockIndex_ = 0;
    float peak_ = 0.0f;
    std::size_t inBlock_ = 0;
};

}  // namespace quaverly
