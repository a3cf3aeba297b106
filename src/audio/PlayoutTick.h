#pragma once
// The arithmetic of the renderer's 5 ms tick, kept free of state so it can be checked on its own.
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace quaverly::PlayoutTick {

inline constexpr int framesPerTick = 240;          // 5 ms at 48 kHz
inline constexpr int driftCorrectionPeriod = 8;    // ticks between pull-size nudges (40 ms)
inline constexpr std::int64_t ringCushion = 960;   // samples a ring may hold before the tick drops audio (20 ms)
inline constexpr std::int64_t diagnosticsPeriod = 200;  // ticks between buffer reports (1 s)

// Frames to pull from a slot's timeline on tick number `ticks` (counted from 1). Normally 240; every
// 8th tick a playing timeline is nudged: 241 when it holds more than 960 frames, 239 below 240.
int pullSize(std::int64_t ticks, bool isStarted, std::int64_t bufferedFrames);

// Whether the tick may write a block into a ring that already holds `ringAvailable` samples.
bool shouldWrite(bool paused, std::int64_t ringAvailable);

// Linear interpolation of `in` onto `out.size()` points spanning the same first and last sample.
// Same sizes copy unchanged. Contract: neither is empty.
void resample(std::span<const float> in, std::span<float> out);

bool isDiagnosticsTick(std::int64_t ticks);

// "Mic 1: 480 buffered frames · Mic 2: 0 buffered frames" from (slot, buffered frames) pairs in
// ascending slot order; empty when there are none.
std::string diagnosticsText(std::span<const std::pair<std::uint32_t, std::int64_t>> bufferedBySlot);

}  // namespace quaverly::PlayoutTick
