#pragma once
// The state that the session host publishes to its owner after every change.
#include <cstdint>
#include <string>
#include <vector>

#include "core/PlaybackInfo.h"
#include "session/SingerSnapshot.h"

namespace quaverly {

struct HostSnapshot {
    bool running = false;                  // a room is open
    std::string code;                      // pairing code of the current invite
    std::uint16_t port = 0;                // control listener's port; 0 while no invite is open
    std::string message = "Ready to start";  // status line for the window
    std::vector<SingerSnapshot> singers;
    PlaybackInfo playback;

    bool operator==(const HostSnapshot&) const = default;
};

}  // namespace quaverly
