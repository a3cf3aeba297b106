#pragma once
// Cuts the control channel's byte stream into length-prefixed frames and back.
// A frame is a 4-byte big-endian payload length followed by the payload (at most 8192 bytes).
#include <cstddef>
#include <span>
#include <vector>

#include "core/Bytes.h"
#include "core/Expected.h"

namespace quaverly {

class ControlFramer {
public:
    enum class Failure { oversized };

    static constexpr std::size_t maximumLength = 8192;
    // A single received chunk may hold at most two maximal payloads' worth of bytes.
    static constexpr std::size_t maximumChunk = 2 * maximumLength;

    static Expected<Bytes, Failure> encode(std::span<const std::uint8_t> payload);

    // Appends a received chunk and returns every payload completed by it, in arrival order.
    // On `oversized` the pending bytes are dropped (the connection is to be closed), except for a
    // chunk that is itself too long, which is refused without touching what is pending.
    Expected<std::vector<Bytes>, Failure> append(std::span<const std::uint8_t> chunk);

    const Bytes& pending() const { return pending_; }

private:
    Bytes pending_;
};

}  // namespace quaverly
