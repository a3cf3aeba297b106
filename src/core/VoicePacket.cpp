/*
 * Converts between the vector-backed AudioPacket, the inline VoicePacket and the wire form. Both
 * ways into a VoicePacket bound the sample count before copying, since the inline array has a
 * fixed size.
 */
#include "core/VoicePacket.h"

#include <algorithm>
#include <limits>

namespace quaverly {

bool VoicePacket::from(const AudioPacket& packet, VoicePacket& into) noexcept {
    if (packet.samples.size() > maximumSamples) return false;
    into.epoch = packet.epoch;
    into.slot = packet.slot;
    into.sequence = packet.sequence;
    into.firstSampleIndex = packet.firstSampleIndex;
    into.count = std::uint32_t(packet.samples.size());
    std::copy(packet.samples.begin(), packet.samples.end(), into.samples.begin());
    return true;
}

bool VoicePacket::decode(std::span<const std::uint8_t> bytes, VoicePacket& into) noexcept {
    // Header fields are big-endian: bytes 01 E0 read as 480.
    const auto big = [](const std::uint8_t* at, std::size_t size) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) value = (value << 8) | at[i];
        return value;
    };
    if (bytes.size() < AudioPacket::headerSize || bytes.size() > AudioPacket::maximumDatagramSize) return false;
    const std::uint8_t* p = bytes.data();
    if (p[0] != 0x01 || p[1] != 0x01) return false;
    const std::size_t length = std::size_t(big(p + 2, 2));
    // The length counts payload bytes, two per sample, so only 240 or 120 samples pass and both
    // fit the inline array.
    if (bytes.size() != length + AudioPacket::headerSize || (length != 480 && length != 240)) return false;
    const std::uint64_t epoch = big(p + 4, 8);
    const auto slot = std::uint32_t(big(p + 12, 4));
    const std::uint64_t first = big(p + 20, 8);
    const std::size_t count = length / 2;
    // The last test keeps end(), the start plus the count, from wrapping past the 64-bit range.
    if (epoch == 0 || slot >= 2 || first > std::numeric_limits<std::uint64_t>::max() - count) return false;
    into.epoch = epoch;
    into.slot = slot;
    into.sequence = std::uint32_t(big(p + 16, 4));
    into.firstSampleIndex = first;
    into.count = std::uint32_t(count);
    into.arrival = 0;
    const std::uint8_t* s = p + AudioPacket::headerSize;
    // Samples are little-endian, unlike the header: bytes 34 12 give 0x1234.
    for (std::size_t i = 0; i < count; ++i)
        into.samples[i] = static_cast<std::int16_t>(std::uint16_t(s[2 * i] | (s[2 * i + 1] << 8)));
    return true;
}

AudioPacket VoicePacket::toAudioPacket() const {
    AudioPacket packet;
    packet.epoch = epoch;
    packet.slot = slot;
    packet.sequence = sequence;
    packet.firstSampleIndex = firstSampleIndex;
    // Only the first count entries are in use; the rest may hold an earlier packet's samples.
    packet.samples.assign(samples.begin(), samples.begin() + count);
    return packet;
}

}  // namespace quaverly
