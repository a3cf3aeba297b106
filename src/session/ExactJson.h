#pragma once
// Parses JSON text so that every number written as a whole value ("7", "7.0", "7e0", "-0.0",
// "1.8446744073709551615e19") within the signed or unsigned 64-bit range becomes an exact integer,
// and every other number (a fraction such as "1.0000000000000001", or a whole number beyond 64 bits)
// stays a floating-point value. Integer fields can then check ranges and fractions on the exact
// text rather than on a rounded double.
#include <cstdint>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

namespace quaverly {

// No value for anything that is not one complete JSON text (comments are refused).
std::optional<nlohmann::ordered_json> parseExactJson(std::span<const std::uint8_t> text);

}  // namespace quaverly
