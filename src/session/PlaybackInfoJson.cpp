/*
 * Converts playback information to a JSON object and back. The reader checks presence and type
 * before each value is taken, so a malformed record gives no value instead of a library exception.
 */
#include "session/PlaybackInfoJson.h"

namespace quaverly {

nlohmann::ordered_json playbackInfoToJson(const PlaybackInfo& info) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["available"] = info.available;
    object["title"] = info.title;
    object["artist"] = info.artist;
    // An unset optional leaves its key out; a false isPlaying is still written, because the test
    // is for presence and not for the value.
    if (info.isPlaying) object["isPlaying"] = *info.isPlaying;
    if (info.reason) object["reason"] = *info.reason;
    return object;
}

std::optional<PlaybackInfo> playbackInfoFromJson(const nlohmann::ordered_json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto available = object.find("available");
    const auto title = object.find("title");
    const auto artist = object.find("artist");
    // The end test must come first, as an end iterator may not be dereferenced.
    if (available == object.end() || !available->is_boolean()) return std::nullopt;
    if (title == object.end() || !title->is_string()) return std::nullopt;
    if (artist == object.end() || !artist->is_string()) return std::nullopt;

    PlaybackInfo info(available->get<bool>(), title->get<std::string>(), artist->get<std::string>());
    if (const auto isPlaying = object.find("isPlaying"); isPlaying != object.end() && !isPlaying->is_null()) {
        // One mistyped optional field refuses the whole record, and Message::decode then refuses
        // the message that contains it.
        if (!isPlaying->is_boolean()) return std::nullopt;
        info.isPlaying = isPlaying->get<bool>();
    }
    if (const auto reason = object.find("reason"); reason != object.end() && !reason->is_null()) {
        if (!reason->is_string()) return std::nullopt;
        info.reason = reason->get<std::string>();
    }
    return info;
}

}  // namespace quaverly
