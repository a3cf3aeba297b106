#pragma once
#include <cstdint>
#include <span>

namespace quaverly {
// Fills the buffer from the system's cryptographically secure generator.
// A generator failure leaves no safe way on, so it stops the process.
void fillSecureRandom(std::span<std::uint8_t> out);
}  // namespace quaverly
