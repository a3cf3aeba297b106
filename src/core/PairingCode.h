#pragma once
// The pairing code: a 128-bit secret and a 10-bit checksum written as 28 Crockford base32 symbols
// in seven groups of four ("XXXX-XXXX-...").
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/Bytes.h"
#include "core/Expected.h"

namespace quaverly {

enum class PairingCodeError { invalidSecret, malformed, invalidChecksum };

namespace PairingCode {

inline constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t secretLength = 16;

// A fresh code around 16 bytes from the secure random generator.
std::string generate();
Expected<std::string, PairingCodeError> encode(std::span<const std::uint8_t> secret);
// Case-insensitive; "-" may stand anywhere; O reads as 0, I and L as 1.
Expected<Bytes, PairingCodeError> parse(std::string_view text);
// The low 10 bits of the last two bytes of SHA-256 over the secret.
int checksum(std::span<const std::uint8_t> secret);

}  // namespace PairingCode
}  // namespace quaverly
