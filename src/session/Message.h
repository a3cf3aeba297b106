#pragma once
// The control-channel message that host and client exchange, and its JSON form (the payload of
// one control frame). Every field but `kind` is optional; not given is a state of its own and is
// absent from the JSON. Texts are UTF-8.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/Bytes.h"
#include "core/Expected.h"
#include "core/PlaybackInfo.h"

namespace quaverly {

// Message kinds; see the field comments in Message for what each carries.
namespace MessageKind {
inline constexpr char hello[] = "hello";                    // client: name
inline constexpr char welcome[] = "welcome";                // host: slot, epoch, port, secret, muted, controlsVersion, vocalGainDB, playbackInfo
inline constexpr char rejected[] = "rejected";              // host: reason
inline constexpr char mute[] = "mute";                      // client: muted, revision; host: epoch, muted, revision
inline constexpr char gain[] = "gain";                      // client: revision, vocalGainDB; host: + success, reason when refused
inline constexpr char playback[] = "playback";              // client: action, requestID
inline constexpr char playbackResult[] = "playbackResult";  // host: requestID, success, playbackInfo, reason when given
inline constexpr char status[] = "status";                  // host: playbackInfo
inline constexpr char ping[] = "ping";                      // client: nothing
inline constexpr char pong[] = "pong";                      // host: playbackInfo
inline constexpr char leave[] = "leave";                    // client: nothing
}  // namespace MessageKind

enum class MessageError {
    unwritable,  // a value that JSON cannot carry (a non-finite vocalGainDB, text that is not UTF-8)
    unreadable,  // not a JSON object, no string "kind", a wrong type, a fraction or an out-of-range number
};

struct Message {
    std::string kind{};
    std::optional<std::string> name{};           // singer's display name
    std::optional<std::uint32_t> slot{};         // 0 or 1
    std::optional<std::uint64_t> epoch{};        // audio epoch, the whole unsigned range
    std::optional<std::uint16_t> port{};         // UDP port of the singer's audio listener
    std::optional<Bytes> secret{};               // audio channel secret; Base64 in JSON
    std::optional<bool> muted{};
    std::optional<std::string> reason{};
    std::optional<std::uint64_t> revision{};     // of a mute or gain request
    std::optional<std::int64_t> controlsVersion{};
    std::optional<float> vocalGainDB{};
    std::optional<PlaybackInfo> playbackInfo{};
    std::optional<std::string> action{};         // a PlaybackAction raw text
    std::optional<std::string> requestID{};      // text form of a UUID
    std::optional<bool> success{};

    // Compact JSON, one key per set field, never null.
    Expected<Bytes, MessageError> encoded() const;
    // Missing keys and null values are "not given"; unknown keys are ignored.
    static Expected<Message, MessageError> decode(std::span<const std::uint8_t> json);

    bool operator==(const Message&) const = default;
};

}  // namespace quaverly
