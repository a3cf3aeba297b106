/*
 * Maps each known cause of a lost connection to a fixed English sentence; the views refer to
 * string literals, so they stay valid for the whole run.
 */
#include "session/ClientFailure.h"

namespace quaverly {

std::string_view clientFailureText(ClientFailure failure) {
    switch (failure) {
    case ClientFailure::hostNotFound: return "Host not found.";
    case ClientFailure::connectionRefused: return "Connection refused: nothing listens on that port (the room is full or closed, or its code has changed).";
    case ClientFailure::handshakeFailed: return "The secure handshake failed: the code is wrong or expired.";
    case ClientFailure::hostEndedRoom: return "The host ended the room.";
    case ClientFailure::noDnsDaemon: return "No Avahi daemon is running: rooms on the local network cannot be found.";
    case ClientFailure::noSuchRoom: return "No such room on the local network.";
    }
    // Reached only by a value that matches none of the cases.
    return "Unknown cause.";
}

}  // namespace quaverly
