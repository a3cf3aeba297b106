/*
 * Derives a channel's pre-shared key and identity from a shared secret and packs them with
 * matching transport settings. make runs key first and passes its failure on before filling
 * anything in. Both key and identity take the channel's text from rawValue, so one secret gives
 * the two channels different keys.
 */
#include "transport/SecureParameters.h"

#include <memory>
#include <string>

#include "core/Hkdf.h"

namespace quaverly::SecureParameters {

namespace {

constexpr std::string_view identityPrefix = "quaverly-v1-";
constexpr std::size_t keyLength = 32;

}  // namespace

std::optional<Channel> channelFromText(std::string_view text) {
    if (text == "control")
        return Channel::control;
    if (text == "audio")
        return Channel::audio;
    return std::nullopt;
}

// These strings enter both the derived key and the identity: changing one locks out peers that
// still use the old text.
std::string_view rawValue(Channel channel) {
    switch (channel) {
    case Channel::control:
        return "control";
    case Channel::audio:
        return "audio";
    }
    QUAVERLY_REQUIRE(false, "a known channel");
    return {};
}

Bytes identity(Channel channel) {
    const std::string text = std::string(identityPrefix) + std::string(rawValue(channel));
    return Bytes(text.begin(), text.end());
}

Expected<Bytes, Failure> key(std::span<const std::uint8_t> secret, Channel channel) {
    // A 15-byte secret stops here, before any derivation; 16 bytes pass.
    if (secret.size() < minimumSecretLength)
        return Unexpected{Failure::weakSecret};
    return hkdfSha256(secret, derivationSalt, rawValue(channel), keyLength);
}

Expected<NetworkParameters, Failure> make(std::span<const std::uint8_t> secret, Channel channel) {
    auto derived = key(secret, channel);
    if (!derived)
        return Unexpected{derived.error()};
    NetworkParameters parameters;
    parameters.channel = channel;
    parameters.presharedKey = std::move(derived).value();
    parameters.identity = identity(channel);
    if (channel == Channel::control) {
        parameters.transport = NetworkParameters::Transport::tcp;
        parameters.protocol = NetworkParameters::Protocol::tls12;
    } else {
        parameters.transport = NetworkParameters::Transport::udp;
        parameters.protocol = NetworkParameters::Protocol::dtls12;
    }
    // Must follow the branch above, which sets the transport: true for control, false for audio.
    parameters.noDelay = parameters.transport == NetworkParameters::Transport::tcp;
    parameters.includePeerToPeer = false;
    return parameters;
}

}  // namespace quaverly::SecureParameters
