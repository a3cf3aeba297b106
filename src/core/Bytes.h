#pragma once
#include <cstdint>
#include <vector>

namespace quaverly {
// A contiguous byte string with value semantics: secrets, keys, frames, packets.
using Bytes = std::vector<std::uint8_t>;
}  // namespace quaverly
