/*
 * Words each kind of playback failure for the user; only a device failure shows its status number,
 * and a kind matching no case gives an empty string.
 */
#include "audio/OutputError.h"

namespace quaverly {

std::string OutputError::description() const {
    switch (kind_) {
        case Kind::device:
            return "Could not play on that speaker (" + std::to_string(status_) + ").";
        case Kind::noOutputUnit:
            return "The computer's audio output is unavailable.";
        case Kind::notReady:
            return "Could not play on that speaker yet. Try again in a moment.";
    }
    return {};
}

}  // namespace quaverly
