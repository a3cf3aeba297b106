#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding), as secrets travel inside control messages.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/Bytes.h"

namespace quaverly::Base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Strict: the length must be a multiple of 4, only alphabet characters, and at most two "=" that
// end the text. Whitespace, the URL-safe alphabet and missing padding are refused.
std::optional<Bytes> decode(std::string_view text);

}  // namespace quaverly::Base64
