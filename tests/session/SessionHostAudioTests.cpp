// Each singer's DTLS audio channel: which datagrams reach the voice sink, on which thread and in
// what order, what a stranger, a mute, a removal or a new sink change about it, and what ends the
// singer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>
#include <map>

#include "SessionHostFixture.h"

using namespace quaverly;
using namespace quaverly::test;

namespace {
Message mute(bool muted, std::uint64_t revision) {
    Message m;
    m.kind = MessageKind::mute;
    m.muted = muted;
    m.revision = revision;
    return m;
}
Message unmute(std::uint64_t revision) { return mute(false, revision); }

// Sends a datagram to the port from a socket of its own, connected to it, and says whether the
// kernel answered that nobody listens there for this sender (an ICMP port unreachable).
bool strangerIsRefused(quint16 port, const Bytes& datagram) {
    const int stranger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (stranger < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = false;
    if (::connect(stranger, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::send(stranger, datagram.data(), datagram.size(), 0) == ssize_t(datagram.size())) {
        pollfd waiting{stranger, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) == 1 && (waiting.revents & POLLERR) != 0) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(stranger, SOL_SOCKET, SO_ERROR, &error, &length);
            refused = error == ECONNREFUSED;
        }
    }
    ::close(stranger);
    return refused;
}

std::uint64_t packetsOf(const HostSnapshot& snapshot, std::uint32_t slot) {
    for (const auto& s : snapshot.singers)
        if (s.id == slot) return s.packets;
    return ~std::uint64_t(0);
}
}  // namespace

class SessionHostAudio : public SessionHostFixture {
protected:
    // A singer with an established audio channel, unmuted; returns its current epoch.
    std::uint64_t unmutedSinger(TestPeer*& peer, std::unique_ptr<TestAudio>& channel, const std::string& name = "Voice") {
        peer = &join(name);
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

// Held to a port range (for a firewall), every invite and every singer's voice channel listens on
// a port of it, and the voice still arrives.
TEST_F(SessionHostAudio, WithAPortRangeEveryListenerTakesAPortOfIt) {
    const PortRange range{47300, 47339};
    host->setPortRange(range);
    const HostSnapshot first = startRoom();
    EXPECT_GE(first.port, range.first);
    EXPECT_LE(first.port, range.last);
    TestPeer* peer = nullptr;
    std::unique_ptr<TestAudio> channel;
    const std::uint64_t epoch = unmutedSinger(peer, channel, "Ada");
    const Message welcome = welcomeOf(*peer);
    ASSERT_TRUE(welcome.port);
    EXPECT_GE(*welcome.port, range.first);
    EXPECT_LE(*welcome.port, range.last);
    const HostSnapshot renewed = waitForCode(first.code);
    EXPECT_GE(renewed.port, range.first);
    EXPECT_LE(renewed.port, range.last);
    EXPECT_NE(renewed.port, first.port) << "each invite on a port of its own";
    channel->send(makePacket(epoch, *welcome.slot, 0));
    EXPECT_TRUE(waitUntil([&] { return audioCount() == 1; }));
}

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
        const auto got = audio();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].samples[0], 100);
        EXPECT_EQ(got[1].samples[0], 400);
        EXPECT_EQ(got[1].sequence, 3u);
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
    EXPECT_EQ(audio().at(0).epoch, *answer->epoch);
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

namespace {
struct Voice {
    TestPeer* peer = nullptr;
    std::unique_ptr<TestAudio> channel;
    std::uint64_t epoch = 0;
    std::uint32_t slot = 0;

    void send(std::uint32_t sequence) { channel->send(makePacket(epoch, slot, sequence, std::int16_t(sequence))); }
};

std::vector<std::uint32_t> sequencesOf(const std::vector<VoicePacket>& packets, std::uint32_t slot) {
    std::vector<std::uint32_t> sequences;
    for (const auto& p : packets)
        if (p.slot == slot) sequences.push_back(p.sequence);
    return sequences;
}

std::vector<std::uint32_t> countingFrom(std::uint32_t first, std::uint32_t end) {
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t i = first; i < end; ++i) numbers.push_back(i);
    return numbers;
}
}  // namespace

class SessionHostVoice : public SessionHostAudio {
protected:
    Voice voice(const std::string& name) {
        Voice v;
        v.epoch = unmutedSinger(v.peer, v.channel, name);
        v.slot = *welcomeOf(*v.peer).slot;
        return v;
    }
    std::size_t deliveredFor(std::uint32_t slot) { return sequencesOf(audio(), slot).size(); }
};

TEST_F(SessionHostVoice, TwoSingersPacketsAllReachTheSinkInOrderOnTheVoiceThread) {
    startRoom();
    Voice voices[] = {voice("One"), voice("Two")};
    ASSERT_NE(voices[0].slot, voices[1].slot);
    constexpr std::uint32_t count = 300;
    // In steps the receive thread keeps up with on any machine: every packet must arrive.
    for (std::uint32_t i = 0; i < count; ++i) {
        for (auto& v : voices) v.send(i);
        if (i % 25 == 24) {
            ASSERT_TRUE(waitUntil([&] { return audioCount() == 2 * (i + 1); })) << audioCount();
        }
    }
    settle();
    const long voiceThread = host->voiceThreadID();
    EXPECT_NE(voiceThread, host->threadID());
    EXPECT_NE(voiceThread, long(gettid()));
    {
        std::lock_guard lock(delivered->mutex);
        ASSERT_EQ(delivered->threads.size(), 2 * count);
        for (long thread : delivered->threads) ASSERT_EQ(thread, voiceThread);
    }
    const auto got = audio();
    for (const auto& v : voices) EXPECT_EQ(sequencesOf(got, v.slot), countingFrom(0, count)) << "slot " << v.slot;
    for (const auto& p : got) EXPECT_EQ(p.samples[0], std::int16_t(p.sequence));
    tick(1.0);
    ASSERT_TRUE(waitUntil([&] {
        return packetsOf(last(), voices[0].slot) == count && packetsOf(last(), voices[1].slot) == count;
    }));
}

TEST_F(SessionHostVoice, AStrangersDatagramsToASingersPortAreRefusedByTheKernel) {
    startRoom();
    Voice v = voice("Voice");
    const quint16 port = *welcomeOf(*v.peer).port;
    // What anyone on the network could send to the singer's port: noise, a forged application
    // record of impossible length, a new ClientHello, a packet in the clear.
    Bytes forged = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 3, 1, 2, 3};
    Bytes hello = {22, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
    const Bytes tries[] = {Bytes(100, 0x7F), forged, hello, makePacket(v.epoch, v.slot, 99).encoded().value()};
    for (const auto& datagram : tries) EXPECT_TRUE(strangerIsRefused(port, datagram));
    constexpr std::uint32_t count = 20;
    for (std::uint32_t i = 0; i < count; ++i) v.send(i);
    ASSERT_TRUE(waitUntil([&] { return audioCount() == count; }));
    settle();
    EXPECT_EQ(sequencesOf(audio(), v.slot), countingFrom(0, count));
    tick(1.0);
    ASSERT_TRUE(waitUntil([&] { return packetsOf(last(), v.slot) == count; }));
    EXPECT_FALSE(v.peer->ended);
}

TEST_F(SessionHostVoice, OnlyTheCurrentUnmutedEpochIsHeard) {
    startRoom();
    Voice v = voice("Voice");
    const std::uint64_t firstEpoch = v.epoch;
    struct Step {
        const char* what;
        std::optional<bool> muted;  // a mute change first
        bool firstEpoch;            // send with the first epoch instead of the current one
        bool heard;
    };
    const Step steps[] = {
        {"live", std::nullopt, false, true},
        {"muted again", true, false, false},
        {"muted, the first epoch", std::nullopt, true, false},
        {"unmuted: a new epoch", false, false, true},
        {"the first epoch is stale now", std::nullopt, true, false},
        {"the current epoch after a stale packet", std::nullopt, false, true},
    };
    std::uint64_t revision = 1;
    std::vector<std::uint32_t> heard;
    for (std::uint32_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        if (step.muted) {
            const std::size_t seen = v.peer->received.size();
            v.peer->send(mute(*step.muted, ++revision));
            auto answer = v.peer->waitFor(MessageKind::mute, seen);
            ASSERT_TRUE(answer) << step.what;
            v.epoch = *answer->epoch;
        }
        v.channel->send(makePacket(step.firstEpoch ? firstEpoch : v.epoch, v.slot, i));
        if (step.heard) {
            heard.push_back(i);
            // The voice and the control channel are separate sockets read by separate threads: a
            // mute sent right behind a packet may be judged first, and then rightly silences it.
            ASSERT_TRUE(waitUntil([&] { return audioCount() == heard.size(); })) << step.what;
        }
    }
    EXPECT_NE(v.epoch, firstEpoch);
    // Packets of one channel are judged in order: once the last heard one arrived, every earlier
    // one has been judged.
    ASSERT_TRUE(waitUntil([&] { return audioCount() == heard.size(); }));
    settle();
    EXPECT_EQ(sequencesOf(audio(), v.slot), heard);
    tick(1.0);
    ASSERT_TRUE(waitUntil([&] { return packetsOf(last(), v.slot) == heard.size(); }));
}

TEST_F(SessionHostVoice, ASingerRemovedWhileStreamingIsNoLongerDeliveredAndTheOtherPlaysOn) {
    startRoom();
    Voice removed = voice("Leaving");
    Voice staying = voice("Staying");
    // Both stream as fast as this thread's timer fires while the host lets one go: its datagrams
    // are in flight while its channel comes back from the receive thread and closes.
    std::uint32_t sent = 0;
    QTimer pace;
    pace.setInterval(1);
    QObject::connect(&pace, &QTimer::timeout, [&] {
        removed.send(sent);
        staying.send(sent);
        ++sent;
    });
    pace.start();
    ASSERT_TRUE(waitUntil([&] { return deliveredFor(removed.slot) >= 50; }));
    host->remove(removed.slot);
    ASSERT_TRUE(removed.peer->waitClosed());
    ASSERT_TRUE(waitUntil([&] { return last().singers.size() == 1; }));
    // The receive thread works one packet at a time: once it delivered one the other singer sent
    // after the removal, it is done with whatever it had of the removed singer.
    const std::uint32_t sentAtRemoval = sent;
    ASSERT_TRUE(waitUntil([&] {
        const auto got = sequencesOf(audio(), staying.slot);
        return !got.empty() && got.back() > sentAtRemoval;
    }));
    const std::size_t heardOfRemoved = deliveredFor(removed.slot);
    const std::uint32_t sentThen = sent;
    ASSERT_TRUE(waitUntil([&] { return sent >= sentThen + 100; }));
    pace.stop();
    ASSERT_TRUE(waitUntil([&] { return deliveredFor(staying.slot) == sent; })) << deliveredFor(staying.slot) << " of " << sent;
    EXPECT_EQ(deliveredFor(removed.slot), heardOfRemoved);
    EXPECT_EQ(sequencesOf(audio(), staying.slot), countingFrom(0, sent));
    EXPECT_FALSE(staying.peer->ended);
}

TEST_F(SessionHostVoice, ANewSinkTakesOverBetweenTwoPacketsAndTheOldOneIsReleasedOnTheHostThread) {
    startRoom();
    Voice v = voice("Voice");
    std::uint32_t sent = 0;
    for (; sent < 20; ++sent) v.send(sent);
    ASSERT_TRUE(waitUntil([&] { return audioCount() == 20; }));

    auto next = std::make_shared<RecordingSink::Record>();
    const auto nextCount = [&] {
        std::lock_guard lock(next->mutex);
        return next->packets.size();
    };
    host->setVoiceSink(std::make_shared<RecordingSink>(next));  // the host held the only reference to the first
    QTimer pace;
    pace.setInterval(1);
    QObject::connect(&pace, &QTimer::timeout, [&] { v.send(sent++); });
    pace.start();
    ASSERT_TRUE(waitUntil([&] { return nextCount() >= 20; }));
    pace.stop();
    ASSERT_TRUE(waitUntil([&] { return audioCount() + nextCount() == sent; }));
    ASSERT_TRUE(waitUntil([&] { return delivered->releasedOn != 0; }));
    EXPECT_EQ(delivered->releasedOn, host->threadID());

    // Every packet went to exactly one of them, the first sink's before the second's.
    const auto before = sequencesOf(audio(), v.slot);
    std::vector<std::uint32_t> after;
    {
        std::lock_guard lock(next->mutex);
        after = sequencesOf(next->packets, v.slot);
        for (long thread : next->threads) EXPECT_EQ(thread, host->voiceThreadID());
    }
    ASSERT_GE(before.size(), 20u);
    EXPECT_EQ(before, countingFrom(0, std::uint32_t(before.size())));
    EXPECT_EQ(after, countingFrom(std::uint32_t(before.size()), sent));
}
