#include "player/SpotifyPermissionReply.h"

#include <utility>

namespace quaverly {

void SpotifyPermissionReply::resolve(bool granted) {
    // Take the continuation out first, so that a resolve() from inside it finds nothing to do.
    auto pending = std::exchange(continuation, nullptr);
    if (pending) pending(granted);
}

}  // namespace quaverly
