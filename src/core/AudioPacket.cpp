/*
 * Converts voice packets to and from datagrams: a header of big-endian integers followed by 16-bit
 * samples, low byte first. Encoding and decoding both refuse a zero epoch, a slot above 1 and a
 * sample range whose end would overflow. The forms that return a value wrap those that fill the
 * caller's storage, which check everything before writing to it.
 */
#include "core/AudioPacket.h"

#include <limits>

namespace quaverly {

namespace {
template <typename T>
void putBigEndian(std::uint8_t* at, T value) {
    // Most significant byte first: a 16-bit 480 (0x01E0) is written as 01, E0.
    for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = std::uint8_t(value >> (8 * (sizeof(T) - 1 - i)));
}
template <typename T>
T getBigEndian(const std::uint8_t* at) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = T((value << 8) | at[i]);
    return value;
}
bool endOverflows(std::uint64_t first, std::size_t count) {
    // Subtracting from the maximum keeps the test itself from wrapping, as first + count could.
    return first > std::numeric_limits<std::uint64_t>::max() - count;
}
}  // namespace

Expected<std::size_t, PacketError> AudioPacket::encode(std::span<std::uint8_t> out) const {
    const std::size_t count = samples.size();
    if (epoch == 0 || slot >= 2 || !isValidSampleCount(count) || endOverflows(firstSampleIndex, count))
        return Unexpected{PacketError::malformed};
    const std::size_t total = headerSize + 2 * count;
    if (out.size() < total) return Unexpected{PacketError::malformed};
    std::uint8_t* p = out.data();
    p[0] = 0x01;
    p[1] = 0x01;
    // The length field counts payload bytes, not samples: 240 samples give 480.
    putBigEndian<std::uint16_t>(p + 2, std::uint16_t(2 * count));
    putBigEndian<std::uint64_t>(p + 4, epoch);
    putBigEndian<std::uint32_t>(p + 12, slot);
    putBigEndian<std::uint32_t>(p + 16, sequence);
    putBigEndian<std::uint64_t>(p + 20, firstSampleIndex);
    p += headerSize;
    for (std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        *p++ = std::uint8_t(u & 0xFF);
        *p++ = std::uint8_t(u >> 8);
    }
    return total;
}

Expected<Bytes, PacketError> AudioPacket::encoded() const {
    // Sized exactly for encode, so only the packet's own fields can make it fail.
    Bytes bytes(headerSize + 2 * samples.size());
    auto written = encode(bytes);
    if (!written) return Unexpected{written.error()};
    return bytes;
}

bool AudioPacket::decode(std::span<const std::uint8_t> bytes, AudioPacket& into) {
    // Must come before the reads at fixed header offsets below.
    if (bytes.size() < headerSize || bytes.size() > maximumDatagramSize) return false;
    const std::uint8_t* p = bytes.data();
    if (p[0] != 0x01 || p[1] != 0x01) return false;
    const std::size_t length = getBigEndian<std::uint16_t>(p + 2);
    // The size must match exactly, so truncated datagrams and trailing bytes are both refused. The
    // two lengths allowed mean 240 or 120 samples.
    if (bytes.size() != length + headerSize || (length != 480 && length != 240)) return false;

    const std::uint64_t epoch = getBigEndian<std::uint64_t>(p + 4);
    const std::uint32_t slot = getBigEndian<std::uint32_t>(p + 12);
    const std::uint64_t first = getBigEndian<std::uint64_t>(p + 20);
    const std::size_t count = length / 2;
    if (epoch == 0 || slot >= 2 || endOverflows(first, count)) return false;

    // Nothing in the caller's packet changes before this point, so a refused datagram leaves its
    // previous contents intact.
    into.epoch = epoch;
    into.slot = slot;
    into.sequence = getBigEndian<std::uint32_t>(p + 16);
    into.firstSampleIndex = first;
    into.samples.resize(count);
    const std::uint8_t* s = p + headerSize;
    // Bytes FE, FF combine to 0xFFFE, which becomes the sample -2.
    for (std::size_t i = 0; i < count; ++i)
        into.samples[i] = static_cast<std::int16_t>(std::uint16_t(s[2 * i] | (s[2 * i + 1] << 8)));
    return true;
}

Expected<AudioPacket, PacketError> AudioPacket::decode(std::span<const std::uint8_t> bytes) {
    AudioPacket packet;
    if (!decode(bytes, packet)) return Unexpected{PacketError::malformed};
    return packet;
}

}  // namespace quaverly
