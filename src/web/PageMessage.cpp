/*
 * Turns what arrives on the page's WebSocket into typed values and builds the texts and audio
 * frames sent over it. A text frame goes through parseObject, which refuses repeated keys, and
 * then through one branch of parsePageMessage chosen by "kind", where the field count and each
 * field's type are checked before a PageMessage is made. Audio frames have a fixed layout, read
 * and written byte by byte, so the result does not depend on the machine's byte order. The host's
 * messages are filled into ordered JSON objects and all leave through written(). Nothing is
 * remembered between calls.
 */
#include "web/PageMessage.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/Base64.h"
#include "session/ClientSnapshot.h"
#include "web/SingerProof.h"

namespace quaverly {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Counted in bytes of the decoded name, not in characters or in JSON escapes: 100 two-byte letters
// just fit.
constexpr std::size_t maximumNameBytes = 200;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    // Start of the current character; each turn moves it past one whole sequence.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        // Only the second byte needs narrower bounds. E0 80 80 would be an overlong form, so E0
        // asks for at least A0; ED A0 80 would be the surrogate U+D800, so ED allows at most 9F.
        // F0 and F4 are narrowed likewise, against overlong forms and values above U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
        // C0 and C1 could only start overlong forms of ASCII, and 80 to BF are continuation bytes,
        // so none of them may lead and they end in the last branch.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Must come before the reads below: a text cut off inside a character would otherwise be
        // read past its end. The subtraction cannot wrap, since i is less than the size here.
        if (text.size() - i < length) return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

// The JSON text as one object, or nothing when it is not JSON, not an object, or names a key
// twice in any object (the library would silently keep one of them).
std::optional<Json> parseObject(std::string_view text) {
    // One set of keys per object being read; key events always belong to the innermost object.
    std::vector<std::set<std::string>> keys;
    // Set by the callback and judged only after the parse, because the callback's return value can
    // drop a value but cannot report an error.
    bool duplicate = false;
    Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            keys.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!keys.empty()) keys.pop_back();
            break;
        case Json::parse_event_t::key:
            // insert() reports false for a key already in the set. {"kind":"mute","kind":"leave"}
            // is caught here, while {"a":{"kind":1},"kind":2} is not, since the inner set is gone
            // when the outer key arrives.
            if (!keys.empty() && parsed.is_string() && !keys.back().insert(parsed.get<std::string>()).second)
                duplicate = true;
            break;
        default:
            break;
        }
        // Returning false would make the library discard the element just read.
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error shows up as a discarded value.
    if (value.is_discarded() || duplicate || !value.is_object()) return std::nullopt;
    return value;
}

Unexpected<std::string> refused(std::string reason) { return Unexpected{std::move(reason)}; }

// The double whose shortest decimal form is the float's, so that a gain of 0.1 is written 0.1
// rather than 0.10000000149011612.
double shortestDouble(float f) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, f);
    // Starts as the plain widening, which stays if from_chars fails, since it then leaves its
    // target untouched.
    double d = f;
    std::from_chars(buffer, written.ptr, d);
    return d;
}

std::string written(const OrderedJson& value) {
    // Replacing invalid UTF-8 (a title from the music player, a message from anywhere) instead of
    // throwing: the page then shows U+FFFD where the bytes were broken.
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Low byte first, whatever the machine's order: 0x1234 becomes 34 12.
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

// Each branch returns its own message or reason, and the values put into a message are copied or
// moved out of the parsed JSON, so nothing in the result refers to it.
Expected<PageMessage, std::string> parsePageMessage(std::string_view text) {
    // Checked before parsing, so the size of the text bounds the work and nesting the parser can
    // be put to.
    if (text.size() > maximumPageMessageSize) return refused("message too long");
    auto parsed = parseObject(text);
    if (!parsed) return refused("not a JSON object");
    const Json& object = *parsed;
    const auto kindField = object.find("kind");
    if (kindField == object.end() || !kindField->is_string()) return refused("no kind");
    const std::string& kind = kindField->get_ref<const std::string&>();

    // Exactly the fields of the kind: `expected` of them, "kind" included, each checked below.
    auto hasExactly = [&](std::size_t expected) { return object.size() == expected; };

    if (kind == "proof") {
        const auto name = object.find("name");
        const auto mac = object.find("mac");
        // The count and the lookups work together: keys are unique, so three fields with "kind",
        // "name" and "mac" among them leave no room for an unknown one. The iterators are
        // dereferenced only after this check.
        if (!hasExactly(3) || name == object.end() || mac == object.end()) return refused("a proof has a name and a mac");
        if (!name->is_string() || !mac->is_string()) return refused("a proof's name and mac are texts");
        const std::string& nameText = name->get_ref<const std::string&>();
        if (!isValidUtf8(nameText)) return refused("the name is not valid UTF-8");
        if (nameText.size() > maximumNameBytes) return refused("the name is too long");
        auto macBytes = Base64::decode(mac->get_ref<const std::string&>());
        if (!macBytes || macBytes->size() != SingerProof::macLength) return refused("the mac is not base64 of 32 bytes");
        return PageMessage{PageProof{nameText, std::move(*macBytes)}};
    }
    if (kind == "mute") {
        const auto muted = object.find("muted");
        // No conversion from other types: 1 or "true" is refused.
        if (!hasExactly(2) || muted == object.end() || !muted->is_boolean()) return refused("a mute has a true or false muted");
        return PageMessage{PageMute{muted->get<bool>()}};
    }
    if (kind == "gain") {
        const auto db = object.find("db");
        if (!hasExactly(2) || db == object.end() || !db->is_number()) return refused("a gain has a number db");
        // Whole numbers count as numbers too, so {"db":-6} gives -6.0.
        const double value = db->get<double>();
        // Tested as a double, before narrowing, because converting a value outside the float range
        // is undefined. 1e39 is finite as a double but is refused here.
        if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max())
            return refused("the gain is not a finite number");
        return PageMessage{PageGain{static_cast<float>(value)}};
    }
    if (kind == "playback") {
        const auto action = object.find("action");
        if (!hasExactly(2) || action == object.end() || !action->is_string())
            return refused("a playback has an action");
        const auto known = playbackActionFromText(action->get_ref<const std::string&>());
        if (!known) return refused("unknown playback action");
        return PageMessage{PagePlayback{*known}};
    }
    if (kind == "leave") {
        if (!hasExactly(1)) return refused("a leave has no other fields");
        return PageMessage{PageLeave{}};
    }
    // Kinds are compared exactly, so "Mute" ends here as well.
    return refused("unknown kind");
}

// The size check makes every index below valid: 4 + 8 + 2 * 240 = 492 bytes.
std::optional<PageAudioFrame> parsePageAudioFrame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != PageAudioFrame::size) return std::nullopt;
    PageAudioFrame frame;
    // From the highest byte down, each step shifting the earlier ones up: 01 02 00 00 gives
    // 0x0201, or 513. The field must start at zero, as its initializer ensures.
    for (int i = 3; i >= 0; --i) frame.sequence = (frame.sequence << 8) | bytes[static_cast<std::size_t>(i)];
    for (int i = 11; i >= 4; --i) frame.frameIndex = (frame.frameIndex << 8) | bytes[static_cast<std::size_t>(i)];
    for (std::size_t k = 0; k < PageAudioFrame::frameCount; ++k) {
        // Samples follow the 12 bytes of the header; the last one, k = 239, takes bytes 490 and
        // 491.
        const std::size_t at = 12 + 2 * k;
        // Joined as unsigned first and then reinterpreted as signed: FF FF is 65535 and becomes
        // -1.
        frame.samples[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)));
    }
    return frame;
}

// The inverse of parsePageAudioFrame; a change to the layout must be made in both.
Bytes encodePageAudioFrame(const PageAudioFrame& frame) {
    Bytes out;
    out.reserve(PageAudioFrame::size);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(frame.sequence >> (8 * i)));
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(frame.frameIndex >> (8 * i)));
    for (std::int16_t sample : frame.samples) put16(out, static_cast<std::uint16_t>(sample));
    return out;
}

std::string challengeMessage(std::span<const std::uint8_t> nonce) {
    OrderedJson message;
    message["kind"] = "challenge";
    message["nonce"] = Base64::encode(nonce);
    return written(message);
}

// Absent optional values are written as null rather than left out, so the page finds the same
// fields in every status.
std::string statusMessage(const ClientSnapshot& snapshot) {
    OrderedJson message;
    message["kind"] = "status";
    message["ready"] = snapshot.isReady;
    message["muted"] = snapshot.isMuted;
    message["slot"] = snapshot.slot ? OrderedJson(*snapshot.slot) : OrderedJson(nullptr);
    message["message"] = snapshot.message;
    // A non-finite gain cannot occur in a snapshot; JSON would carry it as null.
    message["gainDB"] = shortestDouble(snapshot.vocalGainDB);
    message["controls"] = snapshot.supportsSingerControls;
    message["controlError"] = snapshot.controlError ? OrderedJson(*snapshot.controlError) : OrderedJson(nullptr);
    message["packetsSent"] = snapshot.packetsSent;
    OrderedJson playback;
    playback["title"] = snapshot.playback.title;
    playback["artist"] = snapshot.playback.artist;
    playback["isPlaying"] = snapshot.playback.isPlaying ? OrderedJson(*snapshot.playback.isPlaying) : OrderedJson(nullptr);
    message["playback"] = std::move(playback);
    return written(message);
}

// Only builds the text; sending it and closing the socket are left to the caller.
std::string refusedMessage(std::string_view reason, std::string_view text) {
    OrderedJson message;
    message["kind"] = "refused";
    message["reason"] = std::string(reason);
    message["message"] = std::string(text);
    return written(message);
}

std::string endedMessage(std::string_view text) {
    OrderedJson message;
    message["kind"] = "ended";
    message["message"] = std::string(text);
    return written(message);
}

}  // namespace quaverly
