#pragma once
// The once-a-second account of the voices' jitter buffers.
#include <cstdint>
#include <span>
#include <string>

namespace quaverly::VoiceDiagnostics {

struct Slot {
    std::uint32_t slot = 0;
    std::int64_t bufferedFrames = 0;
    std::int64_t delayMicros = 0;   // how long the audio playing now waited
    std::int64_t targetMicros = 0;  // what that wait is steered to
    std::int64_t networkMicros = 0;   // the packets' lateness the target covers
    std::int64_t callbackMicros = 0;  // the output callback's jitter
    std::int64_t holeMicros = 0;      // the lateness of a recent hole, while it holds
};

// "Mic 1: 480 buffered frames (waits 7.1 ms, target 7.0 ms: network 0.5 ms, output 0.3 ms,
// holes 0.0 ms) · Mic 2: …" in ascending slot order; empty when there are none.
std::string text(std::span<const Slot> slots);

}  // namespace quaverly::VoiceDiagnostics
