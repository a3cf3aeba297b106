#pragma once
// An audio packet with its samples held inline: a plain value that fixed-size queues and buffers
// copy without allocating, for the path from the network to the sound card.
#include <array>
#include <cstdint>
#include <span>

#include "core/AudioPacket.h"

namespace quaverly {

struct VoicePacket {
    static constexpr std::uint32_t maximumSamples = 240;

    std::uint64_t epoch = 0;
    std::uint32_t slot = 0;
    std::uint32_t sequence = 0;
    std::uint64_t firstSampleIndex = 0;
    std::uint32_t count = 0;  // samples in use
    std::int64_t arrival = 0;  // when it reached the output (monotonic nanoseconds); 0: unknown
    std::array<std::int16_t, maximumSamples> samples{};

    // Copies `packet`; false (and `into` unchanged) when it has more samples than fit.
    static bool from(const AudioPacket& packet, VoicePacket& into) noexcept;
    AudioPacket toAudioPacket() const;
    // Reads an audio packet's wire form straight into `into`, accepting exactly what
    // AudioPacket::decode accepts; false (and `into` unspecified) otherwise. For a receiver that
    // must not allocate per packet.
    static bool decode(std::span<const std::uint8_t> bytes, VoicePacket& into) noexcept;

    std::uint64_t start() const noexcept { return firstSampleIndex; }
    std::uint64_t end() const noexcept { return firstSampleIndex + count; }
};

}  // namespace quaverly
