/*
 * Builds a display label for each speaker and picks the one to play on, both from a list whose
 * order matters.
 */
#include "audio/SpeakerChoice.h"

#include <algorithm>

namespace quaverly::SpeakerChoice {

std::map<std::string, std::string> labels(std::span<const OutputSpeaker> speakers) {
    std::map<std::string, int> occurrences;
    // Counted in a first pass, because the first of two equal names already needs its number:
    // "USB", "HDMI", "USB" become "USB 1", "HDMI" and "USB 2".
    for (const auto& speaker : speakers) ++occurrences[speaker.name];

    std::map<std::string, int> running;
    std::map<std::string, std::string> result;
    for (const auto& speaker : speakers) {
        std::string label = speaker.name;
        if (occurrences[speaker.name] > 1) label += " " + std::to_string(++running[speaker.name]);
        if (speaker.isBluetooth) label += " (Bluetooth, adds delay)";
        result[speaker.uid] = std::move(label);
    }
    return result;
}

std::optional<OutputSpeaker> resolve(const std::optional<std::string>& saved, std::span<const OutputSpeaker> speakers,
                                     const std::optional<std::string>& defaultUID) {
    auto first = [&](auto predicate) -> std::optional<OutputSpeaker> {
        auto found = std::find_if(speakers.begin(), speakers.end(), predicate);
        if (found == speakers.end()) return std::nullopt;
        return *found;
    };
    if (saved) {
        // A saved speaker that is no longer listed falls through to the built-in one.
        if (auto speaker = first([&](const OutputSpeaker& s) { return s.uid == *saved; })) return speaker;
    }
    if (auto speaker = first([](const OutputSpeaker& s) { return s.isBuiltIn; })) return speaker;
    // A default that is not in the list gives nothing as well.
    if (defaultUID) return first([&](const OutputSpeaker& s) { return s.uid == *defaultUID; });
    return std::nullopt;
}

}  // namespace quaverly::SpeakerChoice
