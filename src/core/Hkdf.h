#pragma once
// HKDF-SHA-256 (RFC 5869) through libcrypto: the one key derivation behind the channels' keys and
// the singer page's code proof.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/Bytes.h"

namespace quaverly {

// `length` bytes derived from `secret` (which may be empty), `salt` and `info`.
Bytes hkdfSha256(std::span<const std::uint8_t> secret, std::string_view salt, std::string_view info,
                 std::size_t length);

}  // namespace quaverly
