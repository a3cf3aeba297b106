#include "session/Message.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "session/Base64.h"
#include "session/ExactJson.h"
#include "session/PlaybackInfoJson.h"

namespace quaverly {

namespace {

using Json = nlohmann::ordered_json;

// Integer fields take only numbers whose text is a whole value in range (see ExactJson.h): a
// fraction or a whole number beyond 64 bits arrives here as a floating-point value and is refused.
template <typename T>
std::optional<T> integerFrom(const Json& value) {
    static_assert(std::is_integral_v<T>);
    using Limits = std::numeric_limits<T>;
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
        return static_cast<T>(u);
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
        } else {
            if (i < static_cast<std::int64_t>(Limits::min()) || i > static_cast<std::int64_t>(Limits::max()))
                return std::nullopt;
        }
        return static_cast<T>(i);
    }
    return std::nullopt;
}

// Any JSON number whose value rounds to a finite float. Values just above the largest float that
// still round to it (the writer's shortest form of that float is one) are taken as the largest float.
std::optional<float> floatFrom(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double d = value.get<double>();
    constexpr double largest = std::numeric_limits<float>::max();
    const double roundsToInfinity = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    if (!std::isfinite(d) || std::fabs(d) >= roundsToInfinity) return std::nullopt;
    if (std::fabs(d) > largest) return static_cast<float>(std::copysign(largest, d));
    return static_cast<float>(d);
}

// The double whose shortest decimal form is the float's shortest decimal form, so that 0.1f is
// written as 0.1 rather than 0.10000000149011612, and still reads back as the same float.
double shortestDouble(float f) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, f);
    double d = f;
    std::from_chars(buffer, written.ptr, d);
    return d;
}

// Reads the optional fields of one message; the first failure sticks.
class FieldReader {
public:
    explicit FieldReader(const Json& object) : object_(object) {}
    bool ok() const { return ok_; }

    template <typename T, typename Convert>
    void read(const char* key, std::optional<T>& field, Convert convert) {
        if (!ok_) return;
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return;
        std::optional<T> value = convert(*it);
        if (!value) {
            ok_ = false;
            return;
        }
        field = std::move(value);
    }

private:
    const Json& object_;
    bool ok_ = true;
};

std::optional<std::string> stringFrom(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<bool> boolFrom(const Json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

std::optional<Bytes> bytesFrom(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return Base64::decode(value.get_ref<const std::string&>());
}

}  // namespace

Expected<Bytes, MessageError> Message::encoded() const {
    if (vocalGainDB && !std::isfinite(*vocalGainDB)) return Unexpected{MessageError::unwritable};

    Json object = Json::object();
    object["kind"] = kind;
    if (name) object["name"] = *name;
    if (slot) object["slot"] = *slot;
    if (epoch) object["epoch"] = *epoch;
    if (port) object["port"] = *port;
    if (secret) object["secret"] = Base64::encode(*secret);
    if (muted) object["muted"] = *muted;
    if (reason) object["reason"] = *reason;
    if (revision) object["revision"] = *revision;
    if (controlsVersion) object["controlsVersion"] = *controlsVersion;
    // A negative zero is written as 0: the reader takes "-0" and "-0.0" as the whole number 0, so
    // writing the sign would make the same message write differently after a round trip.
    if (vocalGainDB) object["vocalGainDB"] = *vocalGainDB == 0.0f ? 0.0 : shortestDouble(*vocalGainDB);
    if (playbackInfo) object["playbackInfo"] = playbackInfoToJson(*playbackInfo);
    if (action) object["action"] = *action;
    if (requestID) object["requestID"] = *requestID;
    if (success) object["success"] = *success;

    std::string text;
    try {
        // Strict: text that is not valid UTF-8 cannot be written (JSON text is UTF-8).
        text = object.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return Unexpected{MessageError::unwritable};
    }
    return Bytes(text.begin(), text.end());
}

Expected<Message, MessageError> Message::decode(std::span<const std::uint8_t> json) {
    const std::optional<Json> parsed = parseExactJson(json);
    if (!parsed || !parsed->is_object()) return Unexpected{MessageError::unreadable};
    const Json& object = *parsed;

    const auto kind = object.find("kind");
    if (kind == object.end() || !kind->is_string()) return Unexpected{MessageError::unreadable};

    Message message;
    message.kind = kind->get<std::string>();
    FieldReader reader(object);
    reader.read("name", message.name, stringFrom);
    reader.read("slot", message.slot, integerFrom<std::uint32_t>);
    reader.read("epoch", message.epoch, integerFrom<std::uint64_t>);
    reader.read("port", message.port, integerFrom<std::uint16_t>);
    reader.read("secret", message.secret, bytesFrom);
    reader.read("muted", message.muted, boolFrom);
    reader.read("reason", message.reason, stringFrom);
    reader.read("revision", message.revision, integerFrom<std::uint64_t>);
    reader.read("controlsVersion", message.controlsVersion, integerFrom<std::int64_t>);
    reader.read("vocalGainDB", message.vocalGainDB, floatFrom);
    reader.read("playbackInfo", message.playbackInfo, [](const Json& v) { return playbackInfoFromJson(v); });
    reader.read("action", message.action, stringFrom);
    reader.read("requestID", message.requestID, stringFrom);
    reader.read("success", message.success, boolFrom);
    if (!reader.ok()) return Unexpected{MessageError::unreadable};
    return message;
}

}  // namespace quaverly
