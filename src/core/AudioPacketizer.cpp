/*
 * Cuts a stream of float samples into fixed-size packets. Converted samples collect in tail_ and
 * leave as a packet whenever it is full, so a remainder carries over to the next call to accept.
 * The sequence counts packets while the sample index counts frames, which lets a receiver tell a
 * stretch left out here from a lost packet.
 */
#include "core/AudioPacketizer.h"

#include <cmath>

#include "core/Contract.h"

namespace quaverly {

AudioPacketizer::AudioPacketizer(std::uint64_t epoch, std::uint32_t slot, int packetFrameCount)
    : epoch_(epoch), slot_(slot), packetFrameCount_(packetFrameCount) {
    QUAVERLY_REQUIRE(epoch != 0, "a packetizer needs a non-zero epoch");
    QUAVERLY_REQUIRE(slot <= 1, "a packetizer's slot is 0 or 1");
    QUAVERLY_REQUIRE(packetFrameCount == 120 || packetFrameCount == 240, "packets hold 120 or 240 frames");
    tail_.reserve(static_cast<std::size_t>(packetFrameCount));
}

std::int16_t AudioPacketizer::toSample(float x) {
    if (!std::isfinite(x)) return 0;
    // The limits are handled before the cast because converting a float outside the int16 range is
    // undefined. In between, 0.5 gives trunc(16383.5) = 16383 and -0.5 gives -16384.
    if (x < -1.0f) return -32768;
    if (x >= 1.0f) return 32767;
    const float scaled = x < 0 ? x * 32768.0f : x * 32767.0f;
    return static_cast<std::int16_t>(std::trunc(scaled));
}

std::vector<AudioPacket> AudioPacketizer::accept(std::span<const float> samples) {
    std::vector<AudioPacket> packets;
    const auto frames = static_cast<std::size_t>(packetFrameCount_);
    for (float x : samples) {
        tail_.push_back(toSample(x));
        if (tail_.size() == frames) {
            AudioPacket packet;
            packet.epoch = epoch_;
            packet.slot = slot_;
            packet.sequence = sequence_;
            packet.firstSampleIndex = sampleIndex_;
            packet.samples.assign(tail_.begin(), tail_.end());
            packets.push_back(std::move(packet));
            ++sequence_;  // wraps modulo 2^32
            sampleIndex_ += frames;
            tail_.clear();
        }
    }
    return packets;
}

void AudioPacketizer::skip(std::uint64_t frames) {
    // The waiting samples count as passed although they are never sent: at index 480 with 100
    // waiting, skip(50) makes the next packet start at 630. The sequence stays as it is.
    sampleIndex_ += tail_.size() + frames;
    tail_.clear();
}

void AudioPacketizer::reset(std::uint64_t epoch) {
    QUAVERLY_REQUIRE(epoch != 0, "a packetizer needs a non-zero epoch");
    epoch_ = epoch;
    sequence_ = 0;
    sampleIndex_ = 0;
    tail_.clear();
}

}  // namespace quaverly
