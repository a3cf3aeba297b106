#pragma once
// The renderer queue's state: one jitter buffer, gain processor and epoch per singer slot, and the
// 5 ms tick that moves 240 frames a slot from the timelines through the gain into the slot's ring.
// Not thread-safe: its owner confines it to one thread, which is then the rings' only writer.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/AudioPacket.h"
#include "core/AudioRing.h"
#include "core/PlayoutTimeline.h"
#include "core/VocalGainProcessor.h"

namespace quaverly {

class VoicePlayout {
public:
    static constexpr std::int64_t targetFrames = 480;
    static constexpr std::int64_t capacityFrames = 4800;
    static constexpr std::int64_t maxConcealmentFrames = 2400;
    static constexpr std::uint32_t slotCount = 2;

    // The rings must outlive the playout.
    VoicePlayout(AudioRing& ring0, AudioRing& ring1);

    // Hands the packet to its slot's timeline; a new epoch starts a fresh timeline (the slot's boost
    // and ring stay). Packets for slots other than 0 and 1, or with epoch 0, are ignored.
    void enqueue(AudioPacket packet);
    // Ignored for slots above 1 and for values that are not finite.
    void setVocalGain(float boostDB, std::uint32_t slot);
    // While paused the tick keeps pulling the timelines but writes nothing.
    void setPaused(bool paused) { paused_ = paused; }
    void tick();

    // Called on the owning thread once a second of ticks with the buffer report.
    std::function<void(const std::string&)> onDiagnostics;

    bool paused() const { return paused_; }
    std::int64_t ticks() const { return ticks_; }
    const PlayoutTimeline* timeline(std::uint32_t slot) const;
    const VocalGainProcessor* processor(std::uint32_t slot) const;
    std::optional<std::uint64_t> epoch(std::uint32_t slot) const;

private:
    void tickSlot(std::uint32_t slot, PlayoutTimeline& timeline);
    VocalGainProcessor& processorFor(std::uint32_t slot);
    void reportDiagnostics();

    std::array<AudioRing*, slotCount> rings_;
    std::map<std::uint32_t, PlayoutTimeline> timelines_;
    std::map<std::uint32_t, VocalGainProcessor> processors_;
    std::map<std::uint32_t, std::uint64_t> epochs_;
    std::int64_t ticks_ = 0;
    bool paused_ = false;
    std::array<float, 241> pulled_{};
    std::array<float, 240> block_{};
};

}  // namespace quaverly
