#include "core/VoicePacket.h"

#include <algorithm>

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

AudioPacket VoicePacket::toAudioPacket() const {
    AudioPacket packet;
    packet.epoch = epoch;
    packet.slot = slot;
    packet.sequence = sequence;
    packet.firstSampleIndex = firstSampleIndex;
    packet.samples.assign(samples.begin(), samples.begin() + count);
    return packet;
}

}  // namespace quaverly
