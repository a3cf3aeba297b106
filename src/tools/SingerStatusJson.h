#pragma once
// A singer status as the JSON object that `quaverly-singer --json` prints on one line.
#include <nlohmann/json.hpp>

#include "tools/SingerStatus.h"

namespace quaverly {

// Keys: message, ready, muted, slot (or null), packetsSent, vocalGainDB, playback, controlError,
// failure (a sentence, or null), input, inputLevelDB (or null), notice (or null).
nlohmann::ordered_json singerStatusToJson(const SingerStatus& status);

}  // namespace quaverly
