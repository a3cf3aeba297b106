#pragma once
// The exact script texts the controller sends to the music player. The MPRIS runner recognises
// these texts, character for character, and nothing else.
#include <string>
#include <string_view>

namespace quaverly::PlayerScripts {

// Reads the player state and the current track; answers {title, artist, state}.
const std::string& statusScript();

// Sends one command ("previous track", "playpause", "next track") and answers {"ok"}.
std::string commandScript(std::string_view command);

}  // namespace quaverly::PlayerScripts
