#pragma once
// What one look at the session bus found: the player to control now and the players running.
#include <string>
#include <vector>

#include "player/PlayerPresence.h"

namespace quaverly {

struct PlayerLookup {
    // The chosen player when it runs; without a choice, or while the chosen one is not running,
    // the active one (see MprisPlayers); with none running, the chosen one (not running) or no
    // player at all (empty bus name).
    PlayerPresence player;
    std::vector<PlayerPresence> running;  // every running player, in bus name order
    std::string chosen;                   // the configured bus name; empty: follow the active player

    bool operator==(const PlayerLookup&) const = default;
};

}  // namespace quaverly
