#pragma once
// Keys and network parameters of the two secure channels between a singer's device and the host.
//
// Both ends hold the same 16-byte secret (the room's pairing secret for the control channel, a
// per-singer secret for the audio channel) and turn it into the same 32-byte pre-shared key and
// the same key identity here, so a peer without the secret fails the handshake.
//
//   auto parameters = SecureParameters::make(secret, SecureParameters::Channel::control);
//   if (!parameters) { /* weakSecret: report it */ }
//   auto listener = ChannelListener::make(*parameters);   // or ChannelConnection::make(host, port, *parameters)
//
// Stateless; every function may run on any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/Bytes.h"
#include "core/Expected.h"

namespace quaverly {

struct NetworkParameters;

namespace SecureParameters {

enum class Channel { control, audio };
enum class Failure { weakSecret };

// The shortest secret accepted, in bytes.
inline constexpr std::size_t minimumSecretLength = 16;
// Separates this system's keys from any other use of the same secret; both ends must agree on it.
inline constexpr std::string_view derivationSalt = "quaverly-psk-v1";

// Exactly "control" or "audio" (case-sensitive); anything else gives no channel.
std::optional<Channel> channelFromText(std::string_view text);
std::string_view rawValue(Channel channel);

// The key identity: "quaverly-v1-" followed by the channel's raw value (no terminator).
Bytes identity(Channel channel);

// HKDF-SHA-256(secret, salt = derivationSalt, info = rawValue(channel)) -> 32 bytes.
// Fails with weakSecret for secrets shorter than 16 bytes.
Expected<Bytes, Failure> key(std::span<const std::uint8_t> secret, Channel channel);

// Parameters for a listener or an outgoing connection: TLS 1.2 over TCP with no-delay for
// `control`, DTLS 1.2 over UDP for `audio`, the single suite PSK-AES128-GCM-SHA256, the one key
// and identity. Fails with weakSecret before building anything.
Expected<NetworkParameters, Failure> make(std::span<const std::uint8_t> secret, Channel channel);

}  // namespace SecureParameters
}  // namespace quaverly

#include "transport/NetworkParameters.h"
