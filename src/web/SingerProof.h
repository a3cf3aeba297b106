#pragma once
// How a browser proves that it knows the room's pairing code without sending it: the page derives
// a key from the code (HKDF-SHA-256) and returns HMAC-SHA-256 over a fresh random nonce of the
// server's. The page does the same with WebCrypto; the bytes must match exactly.
//
//   key = HKDF-SHA-256(ikm = canonicalCode(code) as ASCII, salt = "quaverly-web-v1", info = "singer proof", 32 bytes)
//   mac = HMAC-SHA-256(key, nonce)
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/Bytes.h"

namespace quaverly::SingerProof {

inline constexpr std::size_t nonceLength = 32;
inline constexpr std::size_t macLength = 32;

// The code as the page normalises what it finds in the link: upper case, only 0-9 and A-Z kept,
// O read as 0, I and L as 1 ("abcd-ef0l" -> "ABCDEF01").
std::string canonicalCode(std::string_view code);
Bytes key(std::string_view code);
Bytes mac(std::string_view code, std::span<const std::uint8_t> nonce);
// Constant time in the mac's contents; false for a mac of the wrong length.
bool verify(std::string_view code, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> mac);
// `nonceLength` bytes from the secure random generator.
Bytes freshNonce();

}  // namespace quaverly::SingerProof
