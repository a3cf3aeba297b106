/*
 * Builds the JSON object for a host snapshot, with singers in their snapshot order and playback
 * delegated to playbackInfoToJson.
 */
#include "session/HostSnapshotJson.h"

#include "session/PlaybackInfoJson.h"

namespace quaverly {

nlohmann::ordered_json hostSnapshotToJson(const HostSnapshot& snapshot) {
    // Created as an array so that a room without singers gives [] and not null.
    nlohmann::ordered_json singers = nlohmann::ordered_json::array();
    for (const auto& singer : snapshot.singers) {
        nlohmann::ordered_json s = nlohmann::ordered_json::object();
        s["id"] = singer.id;
        s["name"] = singer.name;
        s["muted"] = singer.muted;
        s["packets"] = singer.packets;
        s["vocalGainDB"] = singer.vocalGainDB;
        singers.push_back(std::move(s));
    }
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so the order of these assignments is the order of keys
    // in the output.
    object["running"] = snapshot.running;
    object["code"] = snapshot.code;
    object["port"] = snapshot.port;
    object["message"] = snapshot.message;
    object["singers"] = std::move(singers);
    object["playback"] = playbackInfoToJson(snapshot.playback);
    return object;
}

}  // namespace quaverly
