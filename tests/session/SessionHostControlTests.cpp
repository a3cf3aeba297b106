// Singers' control messages: names, mute revisions, boosts and their rate limit, ping, leave and
// protocol errors.
#include <cmath>
#include <limits>

#include "SessionHostFixture.h"

using namespace quaverly;
using namespace quaverly::test;

using SessionHostControl = SessionHostFixture;

namespace {
// Both fields are optional so that a test can leave one out and send a malformed request.
Message mute(std::optional<bool> muted, std::optional<std::uint64_t> revision) {
    Message m;
    m.kind = MessageKind::mute;
    m.muted = muted;
    m.revision = revision;
    return m;
}
Message gain(std::optional<std::uint64_t> revision, std::optional<float> dB) {
    Message m;
    m.kind = MessageKind::gain;
    m.revision = revision;
    m.vocalGainDB = dB;
    return m;
}
// Each call carries a fresh random request ID, so two requests for the same action remain
// distinct.
Message playback(const std::string& action) {
    Message m;
    m.kind = MessageKind::playback;
    m.action = action;
    m.requestID = Uuid::random().text();
    return m;
}
}  // namespace

TEST_F(SessionHostControl, AdmissionWelcomesWithSlotEpochSecretAndTellsTheOwnerTheBoost) {
    startRoom();
    TestPeer& singer = join("Ana");
    const Message welcome = welcomeOf(singer);
    EXPECT_EQ(welcome.slot, 0u);
    ASSERT_TRUE(welcome.epoch);
    EXPECT_NE(*welcome.epoch, 0u);
    ASSERT_TRUE(welcome.secret);
    EXPECT_EQ(welcome.secret->size(), 16u);
    ASSERT_TRUE(welcome.port);
    EXPECT_NE(*welcome.port, 0);
    EXPECT_EQ(welcome.muted, true);
    EXPECT_EQ(welcome.controlsVersion, 2);
    EXPECT_EQ(welcome.vocalGainDB, 12.0f);
    EXPECT_TRUE(welcome.playbackInfo);
    // The welcome must also leave out fields that belong to other kinds of message.
    EXPECT_FALSE(welcome.name || welcome.reason || welcome.revision || welcome.success);
    std::lock_guard lock(mutex);
    ASSERT_EQ(gains.size(), 1u);
    // Admission alone reports the starting boost to the owner, once, as slot 0 with 12 dB; the
    // singer has sent no gain message.
    EXPECT_EQ(gains[0], std::make_pair(0u, 12.0f));
}

TEST_F(SessionHostControl, NamesAreCleaned) {
    struct Case {
        std::optional<std::string> sent;
        std::string shown;
    };
    // An absent name gets the default, while an empty one, or one emptied by cleaning, stays
    // empty. Line breaks, tabs and U+2028 are dropped without a space in their place. The last
    // case guards against filtering too much: the combining accent and the joiner inside the emoji
    // must survive.
    const Case cases[] = {
        {std::nullopt, "Singer"},
        {std::string(40, 'n'), std::string(32, 'n')},
        {"Ann\nMarie", "AnnMarie"},
        {"Ann\tMarie", "AnnMarie"},
        {"Ann\r\nMarie", "AnnMarie"},
        {"Ann\u2028Marie", "AnnMarie"},
        {"", ""},
        {"\n\t", ""},
        {"Zoe\u0301 \U0001F469\u200D\U0001F3A4", "Zoe\u0301 \U0001F469\u200D\U0001F3A4"},
    };
    startRoom();
    // One singer at a time: join, check the published name, leave.
    for (const auto& c : cases) {
        const HostSnapshot invite = waitForCode(lastJoinCode);
        // An admission uses up the invite, so the code is remembered here and the next round waits
        // for a different one.
        lastJoinCode = invite.code;
        TestPeer& peer = connect(invite);
        peer.hello(c.sent);
        ASSERT_TRUE(peer.waitFor(MessageKind::welcome));
        ASSERT_TRUE(waitUntil([&] { return last().singers.size() == 1 && last().singers[0].name == c.shown; }))
            << (c.sent ? *c.sent : "(absent)") << " shown as " << (last().singers.empty() ? "-" : last().singers[0].name);
        Message leave;
        leave.kind = MessageKind::leave;
        peer.send(leave);
        ASSERT_TRUE(peer.waitClosed());
        // Several neighbouring cases expect the same shown name. Without this wait, the previous
        // singer's snapshot could satisfy the next round's check.
        ASSERT_TRUE(waitUntil([&] { return last().singers.empty(); }));
    }
}

TEST_F(SessionHostControl, ARepeatedHelloFromASingerChangesNothing) {
    startRoom();
    TestPeer& singer = join("Once");
    singer.hello("Twice");
    // An unwanted second welcome cannot be waited for, so the test gives it time to appear before
    // counting.
    settle();
    EXPECT_EQ(singer.count(MessageKind::welcome), 1u);
    EXPECT_EQ(last().singers.at(0).name, "Once");
    EXPECT_FALSE(singer.ended);
}

// Follows one singer through rising, repeated, stale and conflicting revisions. An unmute with a
// new revision changes the epoch, while a mute keeps it.
TEST_F(SessionHostControl, MuteRevisions) {
    startRoom();
    TestPeer& singer = join("M");
    const std::uint64_t firstEpoch = *welcomeOf(singer).epoch;

    // Revision 1 is skipped on purpose of the example: revisions have to rise, not follow one
    // another without gaps.
    singer.send(mute(true, 2));  // muted at revision 2
    auto a = singer.waitFor(MessageKind::mute);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->epoch, firstEpoch);
    EXPECT_EQ(a->revision, 2u);

    std::size_t seen = singer.received.size();
    singer.send(mute(false, 3));  // unmute: a new epoch
    auto b = singer.waitFor(MessageKind::mute, seen);
    ASSERT_TRUE(b);
    EXPECT_NE(b->epoch, firstEpoch);
    EXPECT_EQ(b->muted, false);
    ASSERT_TRUE(waitUntil([&] { return !last().singers.empty() && !last().singers[0].muted; }));

    seen = singer.received.size();
    singer.send(mute(false, 3));  // the same request again: the same answer
    auto c = singer.waitFor(MessageKind::mute, seen);
    ASSERT_TRUE(c);
    // Compares the whole message, so a repeat must not hand out yet another epoch.
    EXPECT_EQ(*c, *b);

    seen = singer.received.size();
    singer.send(mute(true, 1));  // stale: ignored
    singer.send(mute(true, 4));  // mute keeps the epoch
    auto d = singer.waitFor(MessageKind::mute, seen);
    ASSERT_TRUE(d);
    // The first answer after the mark is for revision 4, which shows that revision 1 got none.
    EXPECT_EQ(d->revision, 4u);
    EXPECT_EQ(d->epoch, b->epoch);
    settle();
    // The four answers are for revisions 2, 3, 3 again and 4.
    EXPECT_EQ(singer.count(MessageKind::mute), 4u);

    singer.send(mute(false, 4));  // the current revision with the other value breaks the protocol
    EXPECT_TRUE(singer.waitClosed());
    ASSERT_TRUE(waitUntil([&] { return last().singers.empty(); }));
}

TEST_F(SessionHostControl, MalformedMutesAndUnknownKindsCloseTheChannel) {
    const Message bad[] = {mute(std::nullopt, 1), mute(true, std::nullopt), mute(true, 0), Message{"dance"}};
    startRoom();
    for (const auto& m : bad) {
        // Every bad message costs the singer its channel, so each one needs a newly joined singer.
        TestPeer& singer = join("P");
        singer.send(m);
        EXPECT_TRUE(singer.waitClosed()) << m.kind;
    }
    // A mute from a peer that has no slot yet.
    TestPeer& waiting = connect(waitForCode(lastJoinCode));
    // Connected but without a hello, so this peer has not been admitted.
    ASSERT_TRUE(waiting.waitReady());
    waiting.send(mute(true, 1));
    EXPECT_TRUE(waiting.waitClosed());
}

// Each answer carries the boost in force, which for a refused request is the earlier value and not
// the one asked for.
TEST_F(SessionHostControl, GainRangeAndRepeats) {
    startRoom();
    TestPeer& singer = join("G");
    struct Case {
        std::uint64_t revision;
        std::optional<float> dB;
        bool success;
        float answered;
        std::optional<std::string> reason;
    };
    const std::string range = "Voice boost must be between 0 and 24 dB";
    // Both ends of the range are accepted. Revisions 4, 5 and 6 are refused and do not become
    // current, so revision 3 still is in the last case: its 9 dB is not applied, yet the answer
    // reports success with the old value. Negative and positive zero compare equal, so the sign is
    // not checked.
    const Case cases[] = {
        {1, 24.0f, true, 24.0f, std::nullopt},
        {2, 0.0f, true, 0.0f, std::nullopt},
        {3, -0.0f, true, -0.0f, std::nullopt},
        {4, 24.01f, false, -0.0f, range},
        {5, -0.5f, false, -0.0f, range},
        {6, std::nullopt, false, -0.0f, range},  // (JSON cannot carry a NaN boost at all)
        {3, 9.0f, true, -0.0f, std::nullopt},  // the current revision: answered with the value in force
    };
    for (const auto& c : cases) {
        const std::size_t seen = singer.received.size();
        singer.send(gain(c.revision, c.dB));
        auto answer = singer.waitFor(MessageKind::gain, seen);
        ASSERT_TRUE(answer) << c.revision;
        EXPECT_EQ(answer->revision, c.revision);
        EXPECT_EQ(answer->success, c.success) << c.revision;
        EXPECT_EQ(answer->vocalGainDB, c.answered) << c.revision;
        EXPECT_EQ(answer->reason, c.reason) << c.revision;
        tick(1.0);  // keep clear of the rate limit
    }
    // Stale revisions and gains from waiting peers get no answer.
    const std::size_t seen = singer.received.size();
    singer.send(gain(2, 5.0f));
    singer.send(gain(0, 5.0f));
    settle();
    EXPECT_EQ(singer.received.size(), seen);
    std::lock_guard lock(mutex);
    // The last boost the owner heard of is the one from revision 3; no refused, repeated or stale
    // request was passed on after it.
    EXPECT_EQ(gains.back(), std::make_pair(0u, -0.0f));
}

TEST_F(SessionHostControl, GainAndPlaybackShareFourCommandsPerSecond) {
    startRoom();
    host->updatePlayback(PlaybackInfo(true, "Song", "Artist", true));
    TestPeer& singer = join("R");
    // No tick separates the five requests, so they fall within one second of the test's clock.
    // Boosts 1 to 4 use up the allowance and the fifth is refused, with 4 dB still in force.
    for (std::uint64_t r = 1; r <= 5; ++r) singer.send(gain(r, float(r)));
    ASSERT_TRUE(waitUntil([&] { return singer.count(MessageKind::gain) == 5; }));
    std::vector<Message> answers;
    for (const auto& m : singer.received)
        if (m.kind == MessageKind::gain) answers.push_back(m);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(answers[std::size_t(i)].success, true) << i;
    EXPECT_EQ(answers[4].success, false);
    EXPECT_EQ(answers[4].reason, "Please wait before changing controls again");
    EXPECT_EQ(answers[4].vocalGainDB, 4.0f);

    singer.send(playback("next"));  // still within the same second: shares the allowance
    auto refused = singer.waitFor(MessageKind::playbackResult);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->success, false);
    EXPECT_EQ(refused->reason, "Please wait before changing controls again");
    // A refused command must not reach the owner.
    EXPECT_TRUE(playbackCalls.empty());

    tick(1.0);  // one second after the first command: allowed again
    const std::size_t seen = singer.received.size();
    singer.send(gain(6, 6.0f));
    auto accepted = singer.waitFor(MessageKind::gain, seen);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->success, true);
}

TEST_F(SessionHostControl, PingIsAnsweredWithTheNowPlayingRecord) {
    startRoom();
    host->updatePlayback(PlaybackInfo(false, "Track", "Band", std::nullopt, std::string("Off")));
    TestPeer& singer = join("P");
    Message ping;
    ping.kind = MessageKind::ping;
    singer.send(ping);
    auto pong = singer.waitFor(MessageKind::pong);
    ASSERT_TRUE(pong);
    // The record comes back as published, including the field left unset.
    EXPECT_EQ(pong->playbackInfo, PlaybackInfo(false, "Track", "Band", std::nullopt, std::string("Off")));
}

TEST_F(SessionHostControl, LeaveOfAWaitingPeerDoesNotRenewTheInvite) {
    const HostSnapshot invite = startRoom();
    TestPeer& waiting = connect(invite);
    ASSERT_TRUE(waiting.waitReady());
    Message leave;
    leave.kind = MessageKind::leave;
    waiting.send(leave);
    EXPECT_TRUE(waiting.waitClosed());
    settle();
    // Only an admission uses up the code; a peer that leaves before its hello took no slot, so the
    // same invite stays open.
    EXPECT_EQ(last().code, invite.code);
}

TEST_F(SessionHostControl, RemoveSlotTellsThatSingerWhyAndDisconnectsIt) {
    startRoom();
    TestPeer& a = join("A");
    TestPeer& b = join("B");
    // The argument is a slot, and A holds slot 0 as the first to join.
    host->remove(0);
    EXPECT_TRUE(a.waitClosed());
    // Told why before the channel closed, in the message a full room answers with.
    ASSERT_EQ(a.count(MessageKind::rejected), 1u);
    EXPECT_EQ(a.waitFor(MessageKind::rejected)->reason, SessionHost::removedText);
    EXPECT_EQ(b.count(MessageKind::rejected), 0u);
    ASSERT_TRUE(waitUntil([&] { return last().singers.size() == 1 && last().port != 0; }));
    EXPECT_EQ(last().singers[0].name, "B");
    EXPECT_FALSE(b.ended);
    host->remove(0);  // nobody there: nothing happens
    settle();
    EXPECT_FALSE(b.ended);
}

TEST_F(SessionHostControl, InvalidJsonClosesTheChannel) {
    startRoom();
    TestPeer& singer = join("J");
    // The frame itself is well formed and only its payload is broken JSON, so the close comes from
    // parsing the message and not from the framing.
    singer.sendRaw(ControlFramer::encode(Bytes{'{', 'x'}).value());
    EXPECT_TRUE(singer.waitClosed());
}
