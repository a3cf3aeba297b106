#pragma once
// A real session host on its own thread, driven by a manual clock, with scripted peers connecting
// over real loopback TLS and DTLS from the test's main thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include "TestPeer.h"
#include "session/SessionHost.h"
#include "support/ManualClock.h"
#include "support/Wait.h"

namespace quaverly::test {

// Records what the host delivers and on which thread. (A test's sink may lock: the host's own
// sink, the voice engine, may not.)
class RecordingSink final : public VoiceSink {
public:
    struct Record {
        std::mutex mutex;
        std::vector<VoicePacket> packets;
        std::vector<long> threads;  // the kernel's ID of the thread each packet came on
        std::atomic<long> releasedOn{0};  // the thread the sink was destroyed on
    };
    explicit RecordingSink(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~RecordingSink() override { record_->releasedOn = long(gettid()); }
    void deliver(const VoicePacket& packet) noexcept override {
        std::lock_guard lock(record_->mutex);
        record_->packets.push_back(packet);
        record_->threads.push_back(long(gettid()));
    }

private:
    std::shared_ptr<Record> record_;
};

struct PlaybackCall {
    PlaybackAction action;
    SessionHost::PlaybackCompletion completion;
};

class SessionHostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        host = SessionHost::make(clock);
        host->onSnapshot = [this](const HostSnapshot& s) { snapshots.push_back(s); };
        host->setVoiceSink(std::make_shared<RecordingSink>(delivered));
        host->setOnVocalGain([this](std::uint32_t slot, float dB) {
            std::lock_guard lock(mutex);
            gains.emplace_back(slot, dB);
        });
        host->setOnPlayback([this](PlaybackAction action, SessionHost::PlaybackCompletion completion) {
            playbackCalls.push_back({action, std::move(completion)});
        });
    }

    void TearDown() override {
        peers.clear();
        host->stop();
        waitUntil([this] { return !snapshots.empty() && snapshots.back().message == "Session ended"; });
        host.reset();
    }

    HostSnapshot last() const { return snapshots.empty() ? HostSnapshot{} : snapshots.back(); }

    // Starts the room and waits for its first code.
    HostSnapshot startRoom() {
        host->start();
        return waitForCode();
    }

    // Waits for a published open invite whose code differs from `previous`.
    HostSnapshot waitForCode(const std::string& previous = {}) {
        EXPECT_TRUE(waitUntil([&] { return last().port != 0 && last().code != previous; })) << last().message;
        return last();
    }

    // Advances the manual clock by whole housekeeping periods and waits until the host has
    // published the tick(s). (For moves shorter than a period, use clock->advance directly.)
    void tick(double seconds = 1.0) {
        ASSERT_GE(seconds, SessionHost::housekeepingInterval);
        const std::size_t before = snapshots.size();
        clock->advance(seconds);
        waitUntil([&] { return snapshots.size() > before; });
        settle(std::chrono::milliseconds(50));
    }

    TestPeer& connect(const HostSnapshot& invite) {
        peers.push_back(std::make_unique<TestPeer>(invite.port, invite.code, &context));
        return *peers.back();
    }

    // Joins with the current code and waits for the welcome.
    TestPeer& join(const std::string& name = "Tester") {
        // Each admission renews the code: wait for one that has not admitted anybody yet.
        const HostSnapshot invite = waitForCode(lastJoinCode);
        lastJoinCode = invite.code;
        TestPeer& peer = connect(invite);
        peer.hello(name);
        EXPECT_TRUE(peer.waitFor(MessageKind::welcome)) << "no welcome";
        return peer;
    }

    Message welcomeOf(TestPeer& peer) { return *peer.waitFor(MessageKind::welcome); }

    std::size_t audioCount() {
        std::lock_guard lock(delivered->mutex);
        return delivered->packets.size();
    }
    // What the sink was given so far.
    std::vector<VoicePacket> audio() {
        std::lock_guard lock(delivered->mutex);
        return delivered->packets;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SessionHost> host;
    QObject context;
    std::vector<HostSnapshot> snapshots;
    std::vector<PlaybackCall> playbackCalls;
    std::shared_ptr<RecordingSink::Record> delivered = std::make_shared<RecordingSink::Record>();
    std::mutex mutex;  // gains arrive on the host thread
    std::vector<std::pair<std::uint32_t, float>> gains;
    std::vector<std::unique_ptr<TestPeer>> peers;
    std::string lastJoinCode;
};

}  // namespace quaverly::test
