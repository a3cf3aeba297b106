#pragma once
// The JSON object form of a PlaybackInfo, as nested inside control messages.
#include <optional>

#include <nlohmann/json.hpp>

#include "core/PlaybackInfo.h"

namespace quaverly {

// Keys "available", "title", "artist", and "isPlaying"/"reason" only when given.
nlohmann::ordered_json playbackInfoToJson(const PlaybackInfo& info);

// "available" (boolean), "title" and "artist" (strings) are required; "isPlaying" and "reason"
// missing or null are not given, any other type makes the record unreadable. Unknown keys are ignored.
std::optional<PlaybackInfo> playbackInfoFromJson(const nlohmann::ordered_json& object);

}  // namespace quaverly
