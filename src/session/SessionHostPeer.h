#pragma once
// One accepted control connection of a session host, admitted or waiting. Host-thread state,
// except the invocation gate, which the main thread reads right before running a singer's
// playback command.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/AudioPacket.h"
#include "core/Uuid.h"
#include "session/ControlPipe.h"
#include "session/Message.h"
#include "session/VoiceReceiver.h"

namespace quaverly {

class ChannelConnection;
class ChannelListener;

class InvocationGate {
public:
    void invalidate() {
        std::lock_guard lock(lock_);
        active_ = false;
    }
    bool isActive() const {
        std::lock_guard lock(lock_);
        return active_;
    }

private:
    mutable std::mutex lock_;
    bool active_ = true;
};

struct SessionHostPeer {
    std::shared_ptr<InvocationGate> invocationGate = std::make_shared<InvocationGate>();
    std::shared_ptr<ControlPipe> pipe;
    Uuid inviteID;
    std::optional<std::uint32_t> slot;
    std::string name = "Singer";
    std::uint64_t epoch = 1;
    bool muted = true;
    std::uint64_t muteRevision = 0;
    float vocalGainDB = 12.0f;
    std::uint64_t gainRevision = 0;
    std::deque<double> commandTimes;
    std::deque<std::string> requestIDs;
    std::map<std::string, Message> results;
    // Shared with the voice receive thread: the epoch it delivers (kept by updateVoiceGate) and
    // the packets it counted.
    std::shared_ptr<VoiceReceiver::Gate> voice = std::make_shared<VoiceReceiver::Gate>();
    std::uint64_t voiceChannel = 0;  // the receive thread's ID of the established channel, 0 before
    double lastSeen = 0;
    std::shared_ptr<ChannelListener> audioListener;
    std::shared_ptr<ChannelConnection> audioConnection;
    std::map<Uuid, std::shared_ptr<ChannelConnection>> audioCandidates;
};

}  // namespace quaverly
