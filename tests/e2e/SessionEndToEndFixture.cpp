/*
 * Records what a host and its singers publish and lets a test wait on those records. Snapshots are
 * appended and never removed, so a vector's size taken before an action marks where its results
 * begin; the singer waits take that mark as `from`. Audio and gains arrive on the host's thread
 * and are kept apart, behind the lock in Received.
 */
#include "e2e/SessionEndToEndFixture.h"

#include "support/Wait.h"

namespace quaverly::test {

Singer::Singer(std::shared_ptr<Clock> clock) : client(SessionClient::make(std::move(clock))) {
    // The callback keeps this Singer's address, so a Singer must not be copied or moved once
    // built.
    client->onSnapshot = [this](const ClientSnapshot& snapshot) { snapshots.push_back(snapshot); };
}

Singer::~Singer() {
    // Members are destroyed in reverse order of declaration, so without this the vector would go
    // first, while the client could still append to it.
    client.reset();  // before the recorded snapshots go
}

// Rescans the history on each poll, so a state that was published and already replaced still
// counts.
bool Singer::waitFor(const std::function<bool(const ClientSnapshot&)>& condition, std::size_t from) {
    return waitUntil([&] {
        for (std::size_t i = from; i < snapshots.size(); ++i)
            if (condition(snapshots[i])) return true;
        return false;
    });
}

bool Singer::waitForMessage(const std::string& message, std::size_t from) {
    return waitFor([&](const ClientSnapshot& s) { return s.message == message; }, from);
}

bool Singer::published(const std::string& message, std::size_t from) const {
    for (std::size_t i = from; i < snapshots.size(); ++i)
        if (snapshots[i].message == message) return true;
    return false;
}

void SessionEndToEnd::SetUp() {
    host = SessionHost::make(clock);
    host->onSnapshot = [this](const HostSnapshot& snapshot) { hostSnapshots.push_back(snapshot); };
    // The callbacks own nothing: one that runs after the fixture has gone gets null from lock()
    // and drops its data instead of writing to freed memory.
    std::weak_ptr<Received> received = received_;
    host->setOnAudio([received](const AudioPacket& packet) {
        if (auto r = received.lock()) {
            std::lock_guard lock(r->lock);
            r->audio.push_back(packet);
        }
    });
    host->setOnVocalGain([received](std::uint32_t slot, float gain) {
        if (auto r = received.lock()) {
            std::lock_guard lock(r->lock);
            r->gains.emplace_back(slot, gain);
        }
    });
    host->setOnPlayback([this](PlaybackAction action, SessionHost::PlaybackCompletion completion) {
        playbackActions.push_back(action);
        auto [success, reason] = playbackOutcome ? playbackOutcome(action)
                                                 : std::pair<bool, std::optional<std::string>>{true, std::nullopt};
        completion(success, reason);
    });
}

void SessionEndToEnd::TearDown() {
    if (host) {
        host->stop();
        waitForHost([](const HostSnapshot& s) { return s.message == "Session ended"; });
        host.reset();
    }
}

void SessionEndToEnd::startHost() {
    host->start();
    waitForInvite();
}

bool SessionEndToEnd::waitForHost(const std::function<bool(const HostSnapshot&)>& condition) {
    // Only the newest snapshot is judged, unlike in Singer::waitFor: a state replaced between two
    // polls is missed.
    return waitUntil([&] { return !hostSnapshots.empty() && condition(hostSnapshots.back()); });
}

HostSnapshot SessionEndToEnd::waitForInvite(const std::string& previous) {
    // A full room publishes port 0 and an empty code, which is no invite. Passing a code already
    // used as `previous` keeps that invite from matching again.
    EXPECT_TRUE(waitForHost([&](const HostSnapshot& s) { return s.port != 0 && !s.code.empty() && s.code != previous; }))
        << "no new invite; last message: " << (hostSnapshots.empty() ? "none" : hostSnapshots.back().message);
    return hostSnapshots.empty() ? HostSnapshot{} : hostSnapshots.back();
}

HostSnapshot SessionEndToEnd::join(Singer& singer, const std::string& name) {
    const HostSnapshot invite = waitForInvite();
    const std::size_t from = singer.snapshots.size();
    singer.client->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", invite.port), invite.code, name);
    EXPECT_TRUE(singer.waitFor([](const ClientSnapshot& s) { return s.isReady; }, from))
        << "not ready; last message: " << (singer.snapshots.empty() ? "none" : singer.last().message);
    // The first heartbeat goes out at once and its pong is published too: let it arrive, so that
    // what a test does next starts from a quiet client.
    std::size_t ready = from;
    while (ready < singer.snapshots.size() && !singer.snapshots[ready].isReady) ++ready;
    // With from = 3 and the ready snapshot at index 4, this waits for a size of at least 6: one
    // snapshot after the ready one.
    EXPECT_TRUE(waitUntil([&] { return singer.snapshots.size() > ready + 1; }));
    return invite;
}

void SessionEndToEnd::goLive(Singer& singer) {
    const std::size_t from = singer.snapshots.size();
    singer.client->setMuted(false);
    EXPECT_TRUE(singer.waitForMessage(SessionClient::liveText, from));
}

std::size_t SessionEndToEnd::audioCount() {
    std::lock_guard lock(received_->lock);
    return received_->audio.size();
}

std::vector<AudioPacket> SessionEndToEnd::audioPackets() {
    // The copy is made under the lock, so the caller can walk it while more packets arrive.
    std::lock_guard lock(received_->lock);
    return received_->audio;
}

std::vector<std::pair<std::uint32_t, float>> SessionEndToEnd::vocalGains() {
    std::lock_guard lock(received_->lock);
    return received_->gains;
}

}  // namespace quaverly::test
