#pragma once
// One packet of a singer's voice: mono signed 16-bit samples and the header that places them.
// Wire form: 01 01, sample-data length (2 bytes), epoch (8), slot (4), sequence (4), first sample
// index (8) — header fields big-endian — then the samples, each little-endian.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/Bytes.h"
#include "core/Expected.h"

namespace quaverly {

enum class PacketError { malformed };

struct AudioPacket {
    std::uint64_t epoch = 0;
    std::uint32_t slot = 0;
    std::uint32_t sequence = 0;
    std::uint64_t firstSampleIndex = 0;
    std::vector<std::int16_t> samples;

    static constexpr std::size_t headerSize = 28;
    static constexpr std::size_t maximumDatagramSize = 1200;
    static bool isValidSampleCount(std::size_t count) { return count == 240 || count == 120; }

    Expected<Bytes, PacketError> encoded() const;
    // Writes the wire form into `out` (at least headerSize + 2 * samples bytes); returns the length.
    // Lets a sender reuse one buffer per packet.
    Expected<std::size_t, PacketError> encode(std::span<std::uint8_t> out) const;

    static Expected<AudioPacket, PacketError> decode(std::span<const std::uint8_t> bytes);
    // Decodes into an existing packet so a receiver can reuse its sample storage.
    static bool decode(std::span<const std::uint8_t> bytes, AudioPacket& into);

    bool operator==(const AudioPacket&) const = default;
};

}  // namespace quaverly
