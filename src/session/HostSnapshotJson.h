#pragma once
// The JSON object form of a HostSnapshot, for programs that follow a room (one object per line).
#include <nlohmann/json.hpp>

#include "session/HostSnapshot.h"

namespace quaverly {

// Keys "running", "code", "port", "message", "singers" (each "id", "name", "muted", "packets",
// "vocalGainDB") and "playback" (as in control messages).
nlohmann::ordered_json hostSnapshotToJson(const HostSnapshot& snapshot);

}  // namespace quaverly
