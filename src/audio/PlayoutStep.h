#pragma once
// The arithmetic of the voice output's 5 ms step, kept free of state so it can be checked on its
// own: how many frames to take from a slot's jitter buffer, the resampling back to 240 frames, and
// the once-a-second buffer report.
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace quaverly::PlayoutStep {

inline constexpr int framesPerStep = 240;               // 5 ms at 48 kHz
inline constexpr std::int64_t diagnosticsPeriod = 200;  // steps between buffer reports (1 s)
// Within this many frames of the target the buffer is left alone.
inline constexpr std::int64_t deadband = 120;

// Steering toward the target from both sides. A nudge takes one frame more (241: the buffer is
// above target) or less (239: below) and is resampled to 240, a pitch change of 0.4 % for 5 ms.
// The further off, the more often: every 8th step within a packet of the target (25 frames a
// second, enough for ordinary clock drift), every 2nd step within two packets (100 a second: a
// sender 0.1 % off is held within 5 ms), every step beyond (200 a second: a burst drains in seconds).
// `steps` counts from 1; `level` is the smoothed buffer level in frames.
int pullSize(std::int64_t steps, bool isStarted, double level, std::int64_t targetFrames);

// The smoothed buffer level after one more step that found `buffered` frames: an exponential
// average over about 16 steps (80 ms), so that a packet arriving just before or after a step does
// not read as a change of level.
double smoothLevel(double previous, std::int64_t buffered);

// Linear interpolation of `in` onto `out.size()` points spanning the same first and last sample.
// Same sizes copy unchanged. Contract: neither is empty.
void resample(std::span<const float> in, std::span<float> out) noexcept;

bool isDiagnosticsStep(std::int64_t steps);

// "Mic 1: 480 buffered frames · Mic 2: 0 buffered frames" from (slot, buffered frames) pairs in
// ascending slot order; empty when there are none.
std::string diagnosticsText(std::span<const std::pair<std::uint32_t, std::int64_t>> bufferedBySlot);

}  // namespace quaverly::PlayoutStep
