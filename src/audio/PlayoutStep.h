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
// What is steered is the buffer's fill: the frames buffered at a step plus the age of the newest
// packet in frames (up to one packet). Whether a packet arrived just before or just after a step
// changes what the step finds by a whole packet, not the fill: it moves smoothly, with the
// network's jitter only, and it is what the next packets' slack depends on. A step takes 240 frames
// now and the next step 240 more, so with a fill of 480 + m every packet may come up to m frames
// late (and up to a packet more, depending on where the step falls between packets) without a hole.
// The floor of the fill over the last 16 steps (80 ms) is aimed at half a packet over the target:
// the buffer then holds about the target on average (a packet's age averages half a packet), and
// never less than 60 frames (1.25 ms) of slack beyond the jitter the floor has seen.
inline constexpr std::int64_t floorWindow = 16;
inline constexpr std::int64_t lowestAim = 2 * 240 + 60;
// Within this many frames above the aim the buffer is left alone.
inline constexpr std::int64_t deadband = 30;

// The fill: `buffered` frames, the newest packet `ageFrames` old (clamped to 0...240).
std::int64_t fill(std::int64_t buffered, std::int64_t ageFrames);
// Where the fill's floor is aimed for a jitter target.
std::int64_t aim(std::int64_t targetFrames);

// Steering toward the target from both sides. A nudge takes one frame more (241: the buffer is
// above its aim) or less (239: below) and is resampled to 240, a pitch change of 0.4 % for 5 ms.
// Below the aim a hole is near: no dead band; every 4th step within 30 frames (50 frames a second,
// twice what a sender 0.1 % slow takes away), every 2nd within 120, every step beyond (200 a second:
// a thin buffer is refilled in about a second). Above it only latency is at stake: left alone within
// 30 frames, then every 8th step within 60 (25 frames a second, enough for ordinary clock drift),
// every 2nd within 120 (a sender 0.1 % fast is held within 120 frames), every step beyond (a burst
// drains in seconds). `steps` counts from 1; `floor` is the fill's floor.
int pullSize(std::int64_t steps, bool isStarted, std::int64_t floor, std::int64_t targetFrames);

// The lowest of the last `floorWindow` values. Allocation-free.
class FloorTracker {
public:
    // Records one step's value; returns the floor including it.
    std::int64_t add(std::int64_t buffered) noexcept;
    // Forgets the history (a new stream, or a jump of the buffer).
    void reset() noexcept { count_ = 0; }

private:
    std::int64_t values_[floorWindow] = {};
    std::int64_t count_ = 0;
};

// Linear interpolation of `in` onto `out.size()` points spanning the same first and last sample.
// Same sizes copy unchanged. Contract: neither is empty.
void resample(std::span<const float> in, std::span<float> out) noexcept;

bool isDiagnosticsStep(std::int64_t steps);

// "Mic 1: 480 buffered frames · Mic 2: 0 buffered frames" from (slot, buffered frames) pairs in
// ascending slot order; empty when there are none.
std::string diagnosticsText(std::span<const std::pair<std::uint32_t, std::int64_t>> bufferedBySlot);

}  // namespace quaverly::PlayoutStep
