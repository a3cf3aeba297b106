#pragma once
// Why a session client's connection ended, where more can be said than its status text: the
// status texts stay those of the singer's device; this names the cause in one line.
#include <string_view>

namespace quaverly {

enum class ClientFailure {
    hostNotFound,       // the host's name did not resolve
    connectionRefused,  // nothing listens on the room's port
    handshakeFailed,    // the secure handshake failed: the code is wrong or expired
    hostEndedRoom,      // the host closed the room's channels in an orderly way
    noDnsDaemon,        // a room was to be found on the local network, but no Avahi daemon answers
    noSuchRoom,         // no room of that name is advertised
};

// One line for people, e.g. "Cause: host not found."
std::string_view clientFailureText(ClientFailure failure);

}  // namespace quaverly
