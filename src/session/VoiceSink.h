#pragma once
// Where a room's voice packets go once they passed every check (the singer's slot, current epoch,
// not muted): in the host program, the voice engine's queue toward the sound card.
//
// Contract: deliver() is called only on the room's voice receive thread ("quaverly.voice"), which
// runs real-time, one packet at a time, in each singer's order. It must be real-time safe: no lock,
// no allocation, no system call, no wait on any other thread. The packet is valid during the call
// only. A sink is never destroyed on the receive thread: the host keeps it until the receive
// thread has let go of it, and releases it on its own thread.
#include "core/VoicePacket.h"

namespace quaverly {

class VoiceSink {
public:
    virtual ~VoiceSink() = default;
    virtual void deliver(const VoicePacket& packet) noexcept = 0;
};

}  // namespace quaverly
