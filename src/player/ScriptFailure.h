#pragma once
// The one way a player script can fail: the player did not run it or did not answer in time.

namespace quaverly {

enum class ScriptFailure { failed };

}  // namespace quaverly
