#pragma once
// What the music player on the host is playing, and whether singers can control it.
// Texts are UTF-8. A field that is not given (isPlaying, reason) is distinct from false or empty.
#include <optional>
#include <string>

namespace quaverly {

struct PlaybackInfo {
    bool available = false;                 // the host can control the music player now
    std::string title = "Music on your computer";
    std::string artist;
    std::optional<bool> isPlaying;          // playing or paused, when known
    std::optional<std::string> reason;      // why control is not available

    PlaybackInfo() = default;
    PlaybackInfo(bool available, std::string title, std::string artist,
                 std::optional<bool> isPlaying = std::nullopt, std::optional<std::string> reason = std::nullopt)
        : available(available), title(std::move(title)), artist(std::move(artist)), isPlaying(isPlaying),
          reason(std::move(reason)) {}

    bool operator==(const PlaybackInfo&) const = default;
};

}  // namespace quaverly
