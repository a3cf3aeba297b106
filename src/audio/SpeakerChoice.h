#pragma once
// The speaker picker's labels and the decision which speaker the voices play on.
#include <map>
#include <optional>
#include <span>
#include <string>

#include "audio/OutputSpeaker.h"

namespace quaverly::SpeakerChoice {

// Label per uid: the name, numbered " 1", " 2", ... in list order when several speakers share it,
// then " (Bluetooth, adds delay)" for Bluetooth speakers.
std::map<std::string, std::string> labels(std::span<const OutputSpeaker> speakers);

// The saved speaker if present, else the first built-in one, else the system default output,
// else nothing (play on whatever the system default is).
std::optional<OutputSpeaker> resolve(const std::optional<std::string>& saved, std::span<const OutputSpeaker> speakers,
                                     const std::optional<std::string>& defaultUID);

}  // namespace quaverly::SpeakerChoice
