#pragma once
// One music player as the session bus shows it: the one the controller talks to, or one of the
// players a user can choose from.
#include <cstdint>
#include <optional>
#include <string>

namespace quaverly {

struct PlayerPresence {
    std::string busName;  // org.mpris.MediaPlayer2.…; empty: no player at all
    // What texts call it: its MPRIS Identity; without one (or while it is not running) the name
    // of its desktop entry, else the last part of its bus name. Empty only without a player.
    std::string name;
    bool running = false;
    std::optional<std::int32_t> processIdentifier;  // the bus name's owner, while running
    std::string desktopEntry;  // its MPRIS DesktopEntry (a file name without ".desktop"); may be empty
    bool playing = false;      // its PlaybackStatus was "Playing" when last read

    bool operator==(const PlayerPresence&) const = default;
};

}  // namespace quaverly
