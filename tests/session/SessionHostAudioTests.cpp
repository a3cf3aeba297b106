// Each singer's DTLS audio channel: which datagrams reach the owner, and what ends the singer.
#include "SessionHostFixture.h"

using namespace quaverly;
using namespace quaverly::test;

namespace {
Message unmute(std::uint64_t revision) {
    Message m;
    m.kind = MessageKind::mute;
    m.muted = false;
    m.revision = revision;
    return m;
}
}  // namespace

class SessionHostAudio : public SessionHostFixture {
protected:
    // A singer with an established audio channel, unmuted; returns its current epoch.
    std::uint64_t unmutedSinger(TestPeer*& peer, std::unique_ptr<TestAudio>& channel) {
        peer = &join("Voice");
        channel = peer->openAudio(welcomeOf(*peer));
        EXPECT_TRUE(waitUntil([&] { return channel->ready || channel->ended; }));
        EXPECT_TRUE(channel->ready);
        channel->send(Bytes{});  // what a device sends first on a fresh channel
        const std::size_t seen = peer->received.size();
        peer->send(unmute(1));
        auto answer = peer->waitFor(MessageKind::mute, seen);
        EXPECT_TRUE(answer);
        return answer ? *answer->epoch : 0;
    }
};

TEST_F(SessionHostAudio, OnlyCurrentUnmutedPacketsOfTheSingersSlotAreCounted) {
    startRoom();
    TestPeer* peer = nullptr;
    std::unique_ptr<TestAudio> channel;
    const std::uint64_t oldEpoch = *welcomeOf(join("Old")).epoch;  // another singer's welcome, for its epoch
    const std::uint64_t epoch = unmutedSinger(peer, channel);
    const std::uint32_t slot = *welcomeOf(*peer).slot;

    channel->send(makePacket(epoch, slot, 0, 100));
    ASSERT_TRUE(waitUntil([&] { return audioCount() == 1; }));

    channel->send(makePacket(epoch, slot ^ 1u, 1, 200));   // wrong slot
    channel->send(makePacket(oldEpoch, slot, 2, 300));     // an epoch that is not the singer's
    channel->send(Bytes(1201, 0x01));                     // oversized
    channel->send(Bytes(100, 0x7F));                      // not a packet
    channel->send(makePacket(epoch, slot, 3, 400));       // still received
    ASSERT_TRUE(waitUntil([&] { return audioCount() == 2; }));
    settle();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(audio.size(), 2u);
        EXPECT_EQ(audio[0].samples[0], 100);
        EXPECT_EQ(audio[1].samples[0], 400);
        EXPECT_EQ(audio[1].sequence, 3u);
    }
    tick(1.0);  // counters reach the owner with the next publication
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& s : last().singers)
            if (s.id == slot) return s.packets == 2;
        return false;
    }));
}

TEST_F(SessionHostAudio, MutedSingersAreNotHeardAndUnmutingChangesTheEpoch) {
    startRoom();
    TestPeer& singer = join("Quiet");
    const Message welcome = welcomeOf(singer);
    auto channel = singer.openAudio(welcome);
    ASSERT_TRUE(waitUntil([&] { return channel->ready; }));
    for (std::uint32_t i = 0; i < 5; ++i) channel->send(makePacket(*welcome.epoch, *welcome.slot, i));
    settle(std::chrono::milliseconds(300));
    EXPECT_EQ(audioCount(), 0u);

    singer.send(unmute(1));
    auto answer = singer.waitFor(MessageKind::mute);
    ASSERT_TRUE(answer);
    ASSERT_NE(*answer->epoch, *welcome.epoch);
    channel->send(makePacket(*welcome.epoch, *welcome.slot, 5));  // from before the unmute
    channel->send(makePacket(*answer->epoch, *welcome.slot, 0));
    ASSERT_TRUE(waitUntil([&] { return audioCount() == 1; }));
    settle();
    std::lock_guard lock(mutex);
    EXPECT_EQ(audio.at(0).epoch, *answer->epoch);
}

TEST_F(SessionHostAudio, ASecondAudioConnectionIsRefusedOnceOneIsEstablished) {
    startRoom();
    TestPeer* peer = nullptr;
    std::unique_ptr<TestAudio> channel;
    const std::uint64_t epoch = unmutedSinger(peer, channel);
    auto second = peer->openAudio(welcomeOf(*peer));
    EXPECT_TRUE(waitUntil([&] { return second->ended; }));
    EXPECT_FALSE(second->ready);
    channel->send(makePacket(epoch, *welcomeOf(*peer).slot, 0));
    EXPECT_TRUE(waitUntil([&] { return audioCount() == 1; }));
    EXPECT_FALSE(peer->ended);
}

TEST_F(SessionHostAudio, ABrokenAudioChannelRemovesTheSingerAndOpensANewCode) {
    startRoom();
    TestPeer* peer = nullptr;
    std::unique_ptr<TestAudio> channel;
    unmutedSinger(peer, channel);
    const HostSnapshot before = waitForCode(lastJoinCode);
    channel->cancel();  // the device closes its DTLS session
    EXPECT_TRUE(peer->waitClosed());
    ASSERT_TRUE(waitUntil([&] { return last().singers.empty(); }));
    EXPECT_NE(waitForCode(before.code).code, before.code);
}

TEST_F(SessionHostAudio, AWrongAudioKeyNeverBecomesTheChannel) {
    startRoom();
    TestPeer& singer = join("Wrong");
    Message forged = welcomeOf(singer);
    forged.secret = Bytes(16, 0x42);
    auto intruder = singer.openAudio(forged);
    EXPECT_TRUE(waitUntil([&] { return intruder->ended; }));
    EXPECT_FALSE(intruder->ready);
    // The real key still works afterwards.
    auto channel = singer.openAudio(welcomeOf(singer));
    EXPECT_TRUE(waitUntil([&] { return channel->ready; }));
}

TEST_F(SessionHostAudio, PendingHandshakesAreCutAtTheDeadline) {
    startRoom();
    TestPeer& singer = join("Slow");
    Message forged = welcomeOf(singer);
    forged.secret = Bytes(16, 0x11);
    std::vector<std::unique_ptr<TestAudio>> stuck;
    for (int i = 0; i < 4; ++i) stuck.push_back(singer.openAudio(forged));
    settle(std::chrono::milliseconds(300));
    // Four handshakes are pending: a fifth (even with the right key) is refused at once.
    auto fifth = singer.openAudio(welcomeOf(singer));
    settle(std::chrono::milliseconds(500));
    EXPECT_FALSE(fifth->ready);
    // The host's 3 s deadline frees the places; then the right key gets through.
    clock->advance(3.0);
    auto later = singer.openAudio(welcomeOf(singer));
    EXPECT_TRUE(waitUntil([&] { return later->ready; }));
}
