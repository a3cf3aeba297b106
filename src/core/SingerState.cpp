#include "core/SingerState.h"

namespace quaverly {

void SingerState::reduce(Event event) {
    using E = Event;
    if (event == E::disconnect) {
        *this = idle();
        return;
    }
    switch (kind) {
    case Kind::idle:
        if (event == E::connect) *this = connected();
        break;
    case Kind::connected:
        if (event == E::mute) *this = muted();
        else if (event == E::connectionLost) *this = reconnecting(false);
        else if (event == E::interruptionBegan) *this = interrupted();
        break;
    case Kind::muted:
        if (event == E::unmute) *this = connected();
        else if (event == E::connectionLost) *this = reconnecting(true);
        else if (event == E::interruptionBegan) *this = interrupted();
        break;
    case Kind::reconnecting:
        // Mute requests during a reconnect only change what the reconnect restores.
        if (event == E::mute && !wasMuted) *this = reconnecting(true);
        else if (event == E::unmute && wasMuted) *this = reconnecting(false);
        else if (event == E::reconnected) *this = wasMuted ? muted() : connected();
        else if (event == E::interruptionBegan) *this = interrupted();
        break;
    case Kind::interrupted:
        // An interruption always ends muted, and a lost connection remembers the microphone as muted.
        if (event == E::connectionLost) *this = reconnecting(true);
        else if (event == E::interruptionEnded) *this = muted();
        break;
    }
}

}  // namespace quaverly
