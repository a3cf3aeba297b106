/*
 * Formats the jitter buffer figures of the given slots into one line of text.
 */
#include "audio/VoiceDiagnostics.h"

namespace quaverly::VoiceDiagnostics {

namespace {
std::string milliseconds(std::int64_t micros) {
    // Rounds to the nearest tenth, halves away from zero: 7149 becomes 71 and prints as 7.1 ms,
    // -50 becomes -1 and prints as -0.1 ms.
    const std::int64_t tenths = (micros + (micros >= 0 ? 50 : -50)) / 100;
    const std::string sign = tenths < 0 ? "-" : "";
    const std::int64_t magnitude = tenths < 0 ? -tenths : tenths;
    return sign + std::to_string(magnitude / 10) + "." + std::to_string(magnitude % 10) + " ms";
}
}  // namespace

std::string text(std::span<const Slot> slots) {
    std::string text;
    for (const auto& s : slots) {
        if (!text.empty()) text += " \u00B7 ";
        // Widened before adding 1, so the largest slot number does not wrap to 0.
        text += "Mic " + std::to_string(static_cast<std::uint64_t>(s.slot) + 1) + ": " + std::to_string(s.bufferedFrames) +
                " buffered frames (waits " + milliseconds(s.delayMicros) + ", target " + milliseconds(s.targetMicros) + ": network " + milliseconds(s.networkMicros) +
                ", output " + milliseconds(s.callbackMicros) + ", holes " + milliseconds(s.holeMicros) + ")";
    }
    return text;
}

}  // namespace quaverly::VoiceDiagnostics
