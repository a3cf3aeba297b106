/*
 * Copies a status into a JSON object whose keys keep the order they are assigned in, because
 * ordered_json does not sort them.
 */
#include "tools/SingerStatusJson.h"

#include <cmath>

#include "session/PlaybackInfoJson.h"

namespace quaverly {

nlohmann::ordered_json singerStatusToJson(const SingerStatus& status) {
    const ClientSnapshot& s = status.snapshot;
    nlohmann::ordered_json object;
    object["message"] = s.message;
    object["ready"] = s.isReady;
    object["muted"] = s.isMuted;
    // An absent value is written as null rather than left out, so readers find the same keys on
    // each line. Both branches are wrapped because the conditional operator needs a common type.
    object["slot"] = s.slot ? nlohmann::ordered_json(*s.slot) : nlohmann::ordered_json(nullptr);
    object["packetsSent"] = s.packetsSent;
    object["vocalGainDB"] = s.vocalGainDB;
    object["playback"] = playbackInfoToJson(s.playback);
    object["controlError"] = s.controlError ? nlohmann::ordered_json(*s.controlError) : nlohmann::ordered_json(nullptr);
    object["failure"] = s.failure ? nlohmann::ordered_json(std::string(clientFailureText(*s.failure)))
                                  : nlohmann::ordered_json(nullptr);
    object["input"] = status.input;
    // Rounded to tenths of a decibel: -23.46 becomes -234.6, then -235, then -23.5.
    object["inputLevelDB"] = status.inputLevelDB ? nlohmann::ordered_json(std::round(*status.inputLevelDB * 10) / 10)
                                                 : nlohmann::ordered_json(nullptr);
    object["notice"] = status.notice ? nlohmann::ordered_json(*status.notice) : nlohmann::ordered_json(nullptr);
    return object;
}

}  // namespace quaverly
