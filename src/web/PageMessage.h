#pragma once
// What the singer page and the host say to each other on the page's WebSocket ("/singer").
//
// Host to page (text frames, JSON objects with "kind"):
//   {"kind":"challenge","nonce":"<base64, 32 bytes>"}
//   {"kind":"status","ready":b,"muted":b,"slot":n|null,"message":s,"gainDB":x,"controls":b,
//    "controlError":s|null,"packetsSent":n,"playback":{"title":s,"artist":s,"isPlaying":b|null}}
//   {"kind":"refused","reason":r,"message":s}   then the host closes the socket
//   {"kind":"ended","message":s}                the singer is out of the room; the host closes
// Page to host:
//   text  {"kind":"proof","name":s,"mac":"<base64, 32 bytes>"}   (first message, within a few seconds)
//         {"kind":"mute","muted":b}  {"kind":"gain","db":x}  {"kind":"playback","action":"previous"|"playPause"|"next"}
//         {"kind":"leave"}
//   binary an audio frame: sequence (uint32 LE), index of its first frame (uint64 LE), then 240
//          samples of 16-bit signed mono PCM at 48 kHz (LE): 492 bytes in all
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/Bytes.h"
#include "core/Expected.h"
#include "core/PlaybackAction.h"
#include "core/PlaybackInfo.h"

namespace quaverly {

struct ClientSnapshot;

struct PageProof {
    std::string name;  // as typed, at most 200 bytes of UTF-8 (the room bounds it further)
    Bytes mac;         // 32 bytes
};
struct PageMute {
    bool muted = true;
};
struct PageGain {
    float db = 0;  // finite; the room clamps it to its range
};
struct PagePlayback {
    PlaybackAction action = PlaybackAction::playPause;
};
struct PageLeave {};
using PageMessage = std::variant<PageProof, PageMute, PageGain, PagePlayback, PageLeave>;

// The longest text frame read: a proof with a name of 200 bytes, each written as a \u escape, fits.
inline constexpr std::size_t maximumPageMessageSize = 4096;

// Parses one text frame. Refuses, with a short English reason: anything but a JSON object with a
// known "kind" and exactly the fields of that kind, of the right types, each key once; a mac that
// is not base64 of 32 bytes; a name that is not valid UTF-8 or is longer than 200 bytes; a gain
// that is not finite or beyond the float range; a text longer than `maximumPageMessageSize`.
Expected<PageMessage, std::string> parsePageMessage(std::string_view text);

struct PageAudioFrame {
    static constexpr std::size_t frameCount = 240;
    static constexpr std::size_t size = 4 + 8 + 2 * frameCount;

    std::uint32_t sequence = 0;
    std::uint64_t frameIndex = 0;
    std::array<std::int16_t, frameCount> samples{};
};
// Exactly `PageAudioFrame::size` bytes, else nothing.
std::optional<PageAudioFrame> parsePageAudioFrame(std::span<const std::uint8_t> bytes);
// The page's side, for tests and tools.
Bytes encodePageAudioFrame(const PageAudioFrame& frame);

// Host-to-page messages, each a compact JSON text.
std::string challengeMessage(std::span<const std::uint8_t> nonce);
std::string statusMessage(const ClientSnapshot& snapshot);
std::string refusedMessage(std::string_view reason, std::string_view message);
std::string endedMessage(std::string_view message);

}  // namespace quaverly
