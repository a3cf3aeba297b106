#pragma once
// Our session host and our session clients in one process, talking over real loopback TLS and
// DTLS. Both run on one manual clock, so nothing times out while a loaded machine is slow and the
// tests move time where a rule depends on it. Everything the host hands its owner is recorded.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/AudioPacket.h"
#include "session/ClientSnapshot.h"
#include "session/HostSnapshot.h"
#include "core/PlaybackAction.h"
#include "session/SessionClient.h"
#include "session/SessionHost.h"
#include "support/ManualClock.h"

namespace quaverly::test {

// A client and its publications (main thread).
struct Singer {
    std::shared_ptr<SessionClient> client;
    std::vector<ClientSnapshot> snapshots;

    explicit Singer(std::shared_ptr<Clock> clock);
    ~Singer();
    const ClientSnapshot& last() const { return snapshots.back(); }
    bool waitFor(const std::function<bool(const ClientSnapshot&)>& condition, std::size_t from = 0);
    bool waitForMessage(const std::string& message, std::size_t from = 0);
    bool published(const std::string& message, std::size_t from = 0) const;
};

class SessionEndToEnd : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the room and waits for its first open invite.
    void startHost();
    // Waits for a published invite whose code differs from `previous`.
    HostSnapshot waitForInvite(const std::string& previous = {});
    const HostSnapshot& hostState() const { return hostSnapshots.back(); }
    bool waitForHost(const std::function<bool(const HostSnapshot&)>& condition);

    std::unique_ptr<Singer> makeSinger() { return std::make_unique<Singer>(clock); }
    // Connects with the current invite and waits until the singer is ready and the first pong is
    // in; returns the invite used.
    HostSnapshot join(Singer& singer, const std::string& name = "Ada");
    // Unmutes and waits for the host's confirmation.
    void goLive(Singer& singer);

    std::size_t audioCount();
    std::vector<AudioPacket> audioPackets();
    std::vector<std::pair<std::uint32_t, float>> vocalGains();

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SessionHost> host;
    std::vector<HostSnapshot> hostSnapshots;  // main thread
    // The owner's player: what it was asked (main thread) and how it answers.
    std::vector<PlaybackAction> playbackActions;
    std::function<std::pair<bool, std::optional<std::string>>(PlaybackAction)> playbackOutcome;

private:
    struct Received {
        std::mutex lock;  // the host calls onAudio and onVocalGain on its own thread
        std::vector<AudioPacket> audio;
        std::vector<std::pair<std::uint32_t, float>> gains;
    };
    std::shared_ptr<Received> received_ = std::make_shared<Received>();
};

}  // namespace quaverly::test
