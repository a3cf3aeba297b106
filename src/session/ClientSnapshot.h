#pragma once
// The state that the session client publishes to its owner after every change.
#include <cstdint>
#include <optional>
#include <string>

#include "core/Uuid.h"
#include "core/PlaybackInfo.h"
#include "session/ClientFailure.h"

namespace quaverly {

struct ClientSnapshot {
    bool isReady = false;                        // control and audio channels are up
    bool isMuted = true;                         // the microphone as shown to the user
    std::optional<std::uint32_t> slot;           // granted by the host
    std::string message = "Choose a computer to join";
    std::uint64_t packetsSent = 0;
    std::uint64_t acknowledgedMuteRevision = 0;  // last mute revision the host acknowledged
    bool acknowledgedMuted = true;               // the mute state in that acknowledgement
    std::optional<std::uint64_t> epoch;          // the audio epoch in force
    PlaybackInfo playback;                       // now playing, as the host reported it
    float vocalGainDB = 12.0f;                   // the boost in force
    std::uint64_t acknowledgedGainRevision = 0;  // last gain revision the host answered
    std::optional<Uuid> gainIntentID;            // the caller's identifier of the latest boost change
    std::uint64_t requestedGainRevision = 0;     // revision of the latest boost request
    bool supportsSingerControls = false;         // the host offers mute, boost and playback controls
    std::optional<std::string> controlError;     // last refusal or failure of a control request
    std::optional<ClientFailure> failure;        // after a teardown: its cause, where one is known

    bool operator==(const ClientSnapshot&) const = default;
};

}  // namespace quaverly
