/*
 * Builds the texts that stand for the player operations; they serve as keys as much as scripts, so
 * a changed space or line break makes the MPRIS runner fail them.
 */
#include "player/PlayerScripts.h"

namespace quaverly::PlayerScripts {

namespace {
constexpr std::string_view tellLine = "tell application id \"com.spotify.client\"";
}

const std::string& statusScript() {
    static const std::string script = std::string("with timeout of 1 second\n")
        + "    " + std::string(tellLine) + "\n"
        + "        set playbackState to player state as string\n"
        + "        if playbackState is \"stopped\" then return {\"Spotify\", \"Choose a song on your computer\", playbackState}\n"
        + "        return {name of current track, artist of current track, playbackState}\n"
        + "    end tell\n"
        + "end timeout";
    return script;
}

// The indentation is one space and two here, unlike the status script's four and eight, and is
// part of the text compared.
std::string commandScript(std::string_view command) {
    return std::string("with timeout of 2 seconds\n")
        + " " + std::string(tellLine) + "\n"
        + "  " + std::string(command) + "\n"
        + " end tell\n"
        + "end timeout\n"
        + "return {\"ok\"}";
}

}  // namespace quaverly::PlayerScripts
