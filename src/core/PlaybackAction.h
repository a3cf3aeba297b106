#pragma once
// A playback command that a singer can send to the music player on the host.
#include <optional>
#include <string_view>

namespace quaverly {

enum class PlaybackAction { previous, playPause, next };

// Exact, case-sensitive match of the raw text ("previous", "playPause", "next"); anything else is no action.
std::optional<PlaybackAction> playbackActionFromText(std::string_view text);

// The raw text that travels on the wire.
std::string_view playbackActionText(PlaybackAction action);

}  // namespace quaverly
