// Session client: voice streaming, mute with revisions and epochs, the coalesced voice boost and
// player commands, against a scripted host over real loopback TLS and DTLS with a manual clock.
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/AudioPacketizer.h"
#include "session/SessionClient.h"
#include "session/SessionClientScriptedHost.h"
#include "support/ManualClock.h"
#include "support/Wait.h"

namespace quaverly::test {
namespace {

// Offset is the index of the first sample within a longer sine wave, so calls with 0, 240 and 480
// continue one another without a jump. The peak of 0.5 stays well inside full scale.
std::vector<float> tone(std::size_t count, std::size_t offset = 0) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.5f * std::sin(float(i + offset) * 0.05f);
    return samples;
}

// Builds a complete answer with the three fields the client insists on; tests for malformed
// answers start from one and remove a field.
Message muteAnswer(bool muted, std::uint64_t revision, std::uint64_t epoch) {
    Message m;
    m.kind = MessageKind::mute;
    m.muted = muted;
    m.revision = revision;
    m.epoch = epoch;
    return m;
}

// Success is optional because an answer may leave it out, which the client treats differently from
// false.
Message gainAnswer(std::uint64_t revision, float value, std::optional<bool> success,
                   std::optional<std::string> reason = std::nullopt) {
    Message m;
    m.kind = MessageKind::gain;
    m.revision = revision;
    m.vocalGainDB = value;
    m.success = success;
    m.reason = std::move(reason);
    return m;
}

// Gives a test a client already joined to a scripted host and a recorder of its published
// snapshots. Tests follow one pattern: note the number of snapshots or messages, act, wait for the
// count to grow, then look at the newest. Time moves only when a test advances the manual clock,
// so intervals and time limits don't depend on the machine's speed.
class SessionClientControls : public ::testing::Test {
protected:
    // Declared ahead of the client, which is made from it; the recorder comes after the client
    // because it takes a reference to it. Members are initialized in this order, so it must stay.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScriptedHost host;
    std::shared_ptr<SessionClient> client = SessionClient::make(clock);
    SnapshotRecorder recorder{*client};

    // Joining here means a test body starts with a ready, muted client whose first mute request
    // and first boost request each carry revision 1. Tests that name revisions count from there.
    void SetUp() override { joinScripted(*client, host, recorder); }
    // Runs before the members are destroyed, so this reference to the client goes while the host
    // and the recorder still exist.
    void TearDown() override { client.reset(); }

    // Publications are answers to what the test just did; this waits for the next one.
    ClientSnapshot nextSnapshot(std::size_t from) {
        // The caller must take `from` before acting, or the publication may already be counted and
        // the wait runs out. What comes back is the newest snapshot, which need not be the first
        // one after `from`. EXPECT is used because a function that returns a value can't contain
        // an ASSERT.
        EXPECT_TRUE(waitUntil([&] { return recorder.snapshots.size() > from; }));
        return recorder.last();
    }

    // Everything posted to the client before this has run, and its publications have arrived,
    // once the host sees the marker boost request and its publication is in (the client's thread,
    // the control stream and the main thread's queue keep their order). Publishes once.
    void barrier() {
        clock->advance(SessionClient::gainSendInterval);  // the marker goes out at once
        // A fresh value for each barrier, 0.25 and then 0.5, keeps an earlier marker from being
        // taken for this one. Steps of a quarter are exact in binary, so the value can be compared
        // with == after its trip through JSON.
        barrierValue_ += 0.25f;
        const float value = barrierValue_;
        const std::size_t snapshots = recorder.snapshots.size();
        // The marker is a real boost request and uses up a gain revision, which tests that check
        // revisions afterwards must count. It also needs a host that supports singer controls;
        // without them nothing would be sent and the wait would fail.
        client->setVocalGain(value);
        ASSERT_TRUE(waitUntil([&] {
            return std::any_of(host.received.begin(), host.received.end(), [&](const Message& m) {
                return m.kind == MessageKind::gain && m.vocalGainDB == value;
            });
        }));
        // The host having the marker doesn't mean the main thread has the snapshot, so both are
        // waited for.
        ASSERT_TRUE(waitUntil([&] { return recorder.snapshots.size() > snapshots; }));
    }

    // Searches from the newest message backwards. If there is none, it records a failure and
    // returns an empty message, so the test goes on but is already marked as failed.
    Message lastOf(const std::string& kind) const {
        for (auto it = host.received.rbegin(); it != host.received.rend(); ++it)
            if (it->kind == kind) return *it;
        ADD_FAILURE() << "no " << kind;
        return {};
    }

    // Unmutes and confirms it in `epoch`.
    void goLive(std::uint64_t epoch) {
        // Counted before the request, so that a mute message from earlier in the test doesn't end
        // the wait at once.
        const std::size_t mutes = host.count(MessageKind::mute);
        client->setMuted(false);
        ASSERT_TRUE(waitUntil([&] { return host.count(MessageKind::mute) > mutes; }));
        // The answer below reuses the revision from this request, since the client accepts only an
        // answer to its latest one. That lets a test call goLive() at any point, whatever the
        // revision has reached.
        const Message request = lastOf(MessageKind::mute);
        ASSERT_EQ(request.muted, false);
        const std::size_t from = recorder.snapshots.size();
        host.send(muteAnswer(false, *request.revision, epoch));
        ASSERT_TRUE(recorder.waitForMessage(SessionClient::liveText, from));
    }

    // The last marker value used. It grows over the whole test and must not be reset between
    // barriers.
    float barrierValue_ = 0.0f;

    // Decodes the datagrams in order of arrival since the host began collecting them, so an index
    // here is the same as in host.datagrams.
    std::vector<AudioPacket> packets() const {
        std::vector<AudioPacket> result;
        for (const Bytes& datagram : host.datagrams) result.push_back(AudioPacket::decode(datagram).value());
        return result;
    }
};

TEST_F(SessionClientControls, SamplesAreDroppedUntilAnUnmuteIsConfirmed) {
    EXPECT_TRUE(recorder.last().isMuted);
    // 480 samples would fill two packets, so nothing is held back merely for being too short to
    // send.
    client->send(tone(480));
    client->setMuted(false);
    client->send(tone(480));  // requested but not yet confirmed
    ASSERT_TRUE(host.waitFor(MessageKind::mute));
    // By the time the marker is back, the client has handled both sends, and an empty datagram
    // list means the samples were dropped, not still waiting their turn.
    barrier();
    EXPECT_TRUE(host.datagrams.empty());
    // The request alone doesn't change what the singer sees: the state stays muted and the message
    // stays at connected until the host confirms.
    EXPECT_TRUE(recorder.last().isMuted);
    EXPECT_EQ(recorder.last().message, SessionClient::connectedText);
}

TEST_F(SessionClientControls, UnmuteRestartsThePacketizerInTheHostsNewEpoch) {
    // An epoch unlike the one in use shows that the packets below take theirs from the answer.
    goLive(99);
    const ClientSnapshot& live = recorder.last();
    EXPECT_FALSE(live.isMuted);
    EXPECT_EQ(live.epoch, 99u);
    EXPECT_EQ(live.acknowledgedMuteRevision, 1u);
    EXPECT_FALSE(live.acknowledgedMuted);

    const std::vector<float> samples = tone(480);
    // The two halves go out one after the other, each awaited, so the packets arrive in a known
    // order. Each half is exactly one packet of 240 samples.
    client->send(std::span(samples).first(240));
    ASSERT_TRUE(waitUntil([&] { return host.datagrams.size() == 1; }));
    client->send(std::span(samples).last(240));
    ASSERT_TRUE(waitUntil([&] { return host.datagrams.size() == 2; }));
    const auto sent = packets();
    for (std::uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(sent[i].epoch, 99u);
        EXPECT_EQ(sent[i].slot, 0u);
        EXPECT_EQ(sent[i].sequence, i);
        // The index counts samples, not packets: 0 for the first packet and 240 for the second.
        EXPECT_EQ(sent[i].firstSampleIndex, 240u * i);
        ASSERT_EQ(sent[i].samples.size(), 240u);
        for (std::size_t k = 0; k < 240; ++k)
            ASSERT_EQ(sent[i].samples[k], AudioPacketizer::toSample(samples[240 * i + k]));
    }

    // Muting and unmuting again: the new epoch starts the numbering over.
    client->setMuted(true);
    // Two, because the unmute in goLive() was the first mute message.
    ASSERT_TRUE(waitUntil([&] { return host.count(MessageKind::mute) == 2; }));
    // The confirmation of a mute repeats the current epoch; a new epoch comes with the next
    // unmute.
    host.send(muteAnswer(true, 2, 99));
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::mutedText));
    goLive(1234);
    client->send(tone(240));
    ASSERT_TRUE(waitUntil([&] { return host.datagrams.size() == 3; }));
    // The third datagram of the test, after the two from epoch 99.
    const AudioPacket restarted = packets()[2];
    EXPECT_EQ(restarted.epoch, 1234u);
    EXPECT_EQ(restarted.sequence, 0u);
    EXPECT_EQ(restarted.firstSampleIndex, 0u);
}

TEST_F(SessionClientControls, MuteIsShownAtOnceAndStopsTheVoiceBeforeTheAnswer) {
    goLive(5);
    const std::size_t from = recorder.snapshots.size();
    // The samples are sent right after the request, with no answer in between. Muting must take
    // effect at the client at once, while unmuting waits for the host, so the voice never goes out
    // longer than the singer wants.
    client->setMuted(true);
    client->send(tone(480));
    const ClientSnapshot& muted = nextSnapshot(from);
    EXPECT_TRUE(muted.isMuted);
    EXPECT_EQ(muted.message, SessionClient::liveText);  // the host has not answered yet
    ASSERT_TRUE(waitUntil([&] { return host.count(MessageKind::mute) == 2; }));
    EXPECT_EQ(lastOf(MessageKind::mute).muted, true);
    EXPECT_EQ(lastOf(MessageKind::mute).revision, 2u);
    barrier();
    // goLive() sends no samples itself, so an empty list covers the whole test up to here.
    EXPECT_TRUE(host.datagrams.empty());

    host.send(muteAnswer(true, 2, 5));
    // Waits from the count taken before the mute request; the earlier snapshots show the live text
    // and can't match.
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::mutedText, from));
    EXPECT_EQ(recorder.last().acknowledgedMuteRevision, 2u);
    EXPECT_TRUE(recorder.last().acknowledgedMuted);
}

TEST_F(SessionClientControls, RepeatedMuteRequestsSendOneMessage) {
    client->setMuted(true);  // already muted: nothing to ask
    client->setMuted(false);
    client->setMuted(false);
    // A second unmute message would have gone out ahead of the marker on the same control stream,
    // so the count is final once the barrier returns.
    barrier();
    ASSERT_EQ(host.count(MessageKind::mute), 1u);
    EXPECT_EQ(host.waitFor(MessageKind::mute)->revision, 1u);
}

// The client acts on an answer only if it carries the latest revision and the state asked for.
// Anything else that is well formed is passed over without a publication and without ending the
// connection.
TEST_F(SessionClientControls, StaleAndRepeatedMuteAnswersAreIgnored) {
    goLive(10);  // revision 1
    client->setMuted(true);   // 2
    client->setMuted(false);  // 3
    client->setMuted(true);   // 4
    // Unlike boost changes, mute requests aren't merged: each of the three changes is sent with
    // its own revision, in addition to the one from goLive().
    ASSERT_TRUE(waitUntil([&] { return host.count(MessageKind::mute) == 4; }));
    std::size_t from = recorder.snapshots.size();
    host.send(muteAnswer(false, 3, 11));  // superseded by revision 4
    host.send(muteAnswer(false, 1, 10));  // already applied
    host.send(muteAnswer(false, 4, 12));  // the latest revision, but not what was asked
    host.send(muteAnswer(true, 4, 12));
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::mutedText, from));
    const ClientSnapshot applied = recorder.last();
    EXPECT_EQ(applied.acknowledgedMuteRevision, 4u);
    EXPECT_EQ(applied.epoch, 12u);
    // Snapshots still showing revision 1 may come from the requests themselves and are left out.
    // Exactly one other means that only the last of the four answers was applied.
    EXPECT_EQ(std::count_if(recorder.snapshots.begin() + std::ptrdiff_t(from), recorder.snapshots.end(),
                            [](const ClientSnapshot& s) { return s.acknowledgedMuteRevision != 1; }),
              1);

    from = recorder.snapshots.size();
    host.send(muteAnswer(true, 4, 12));  // a repeat of the applied answer
    barrier();
    EXPECT_EQ(recorder.snapshots.size(), from + 1);  // the barrier's own publication only
    // Repeats are harmless: the connection must still be up.
    EXPECT_TRUE(recorder.last().isReady);
}

// Contrasts with stale answers, which are ignored: an answer lacking a field, or with revision or
// epoch 0, breaks the protocol and closes the connection. This holds even though the client has no
// mute request waiting here.
TEST_F(SessionClientControls, MalformedMuteAnswerEndsTheConnection) {
    struct Case {
        const char* what;
        Message answer;
    };
    // Each message is a valid answer with a single field taken away, so a case can fail for one
    // reason only.
    Message noMuted = muteAnswer(false, 1, 5);
    noMuted.muted.reset();
    Message noRevision = muteAnswer(false, 1, 5);
    noRevision.revision.reset();
    Message noEpoch = muteAnswer(false, 1, 5);
    noEpoch.epoch.reset();
    for (const Case& c : {Case{"no muted", noMuted}, Case{"no revision", noRevision}, Case{"revision 0", muteAnswer(false, 0, 5)},
                          Case{"no epoch", noEpoch}, Case{"epoch 0", muteAnswer(false, 1, 0)}}) {
        SCOPED_TRACE(c.what);
        const std::size_t from = recorder.snapshots.size();
        // The previous case closed the connection, so all but the first have to join again.
        if (!recorder.last().isReady) joinScripted(*client, host, recorder);
        host.send(c.answer);
        ASSERT_TRUE(recorder.waitForMessage(SessionClient::invalidMessageText, from));
        EXPECT_FALSE(recorder.last().isReady);
        // The host has to see the channel close as well; the client's own state doesn't prove
        // that.
        EXPECT_TRUE(waitUntil([&] { return host.controlClosed; }));
    }
}

TEST_F(SessionClientControls, MuteAnswerBeforeTheClientIsReadyEndsTheConnection) {
    const std::size_t from = recorder.snapshots.size();
    const int connections = host.controlConnections;
    // Starts a new connection while the one from SetUp() is still up, and sends no welcome on it,
    // so the client is connected but not ready.
    client->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", host.port), host.code, "Ada");
    ASSERT_TRUE(waitUntil([&] { return host.controlConnections == connections + 1; }));
    ASSERT_TRUE(host.waitFor(MessageKind::hello));
    // The answer is complete and well formed; its arrival before the welcome is what makes it
    // invalid.
    host.send(muteAnswer(true, 1, 5));
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::invalidMessageText, from));
}

TEST_F(SessionClientControls, AtMostFourPacketsAreInFlight) {
    goLive(3);
    // 1200 samples are cut into five packets numbered 0 to 4, handed over faster than any of them
    // can finish sending.
    client->send(tone(5 * 240));  // five packets at once, nothing in flight
    barrier();
    settle();
    ASSERT_EQ(host.datagrams.size(), 4u);
    const auto sent = packets();
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(sent[i].sequence, i);

    // The fifth was dropped, not queued: the next packet follows with the next number.
    client->send(tone(240));
    ASSERT_TRUE(waitUntil([&] { return host.datagrams.size() == 5; }));
    // The dropped packet used up number 4, so the host sees a gap between 3 and 5 and can tell
    // that voice is missing.
    EXPECT_EQ(packets()[4].sequence, 5u);
    const std::size_t from = recorder.snapshots.size();
    client->setVocalGain(recorder.last().vocalGainDB);  // publishes without changing anything
    // Four from the burst and one after it: dropped packets aren't counted as sent.
    EXPECT_EQ(nextSnapshot(from).packetsSent, 5u);
}

// The singer's last snapshot of a connection says how much voice went out, however it ended; a
// new connection counts afresh.
TEST_F(SessionClientControls, EveryTeardownKeepsTheCountOfPacketsSent) {
    struct Case {
        const char* what;
        std::function<void()> end;
    };
    // The actions are stored and run later, each on a connection of its own, so a new way to end a
    // connection needs just one more entry.
    const std::vector<Case> cases = {
        {"the host closes the control channel", [&] { host.closeControl(); }},
        {"the host says why", [&] {
             Message rejected;
             rejected.kind = MessageKind::rejected;
             rejected.reason = "The computer removed you from the room.";
             host.send(rejected);
         }},
        {"the host stops answering", [&] { clock->advance(SessionClient::livenessLimit + 1.0); }},
        {"the singer leaves", [&] { client->disconnect(); }},
    };
    // Raised for each case, so each connection goes live in an epoch not used before.
    std::uint64_t epoch = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!recorder.last().isReady) joinScripted(*client, host, recorder);
        // Sits ahead of goLive() to catch a count carried over from the previous case's
        // connection.
        EXPECT_EQ(recorder.last().packetsSent, 0u);
        goLive(++epoch);
        // Each packet is awaited before the next is sent, which keeps the number in flight below
        // the limit of four and makes the total exactly three.
        for (std::size_t i = 0; i < 3; ++i) {
            const std::size_t datagrams = host.datagrams.size();
            client->send(tone(240, i * 240));
            ASSERT_TRUE(waitUntil([&] { return host.datagrams.size() == datagrams + 1; }));
        }
        // Brings in a fresh snapshot holding the count, so the value is known to be 3 before the
        // connection ends.
        barrier();
        ASSERT_EQ(recorder.last().packetsSent, 3u);
        const std::size_t from = recorder.snapshots.size();
        c.end();
        ASSERT_TRUE(recorder.waitFor([](const ClientSnapshot& s) { return !s.isReady; }, from));
        // Compares the newest snapshot, so a later publication that reset the count would also be
        // caught.
        EXPECT_EQ(recorder.last().packetsSent, 3u) << recorder.last().message;
    }
}

TEST_F(SessionClientControls, BoostChangesAreCoalescedToOneMessagePerInterval) {
    const std::size_t from = recorder.snapshots.size();
    for (int i = 0; i < 10; ++i) {
        // Ten changes within 0.2 s; each is published (and so handled) before the clock moves on.
        client->setVocalGain(13.0f + float(i));
        ASSERT_TRUE(waitUntil([&] { return recorder.snapshots.size() == from + std::size_t(i) + 1; }));
        // The revision rises with each change, whether or not a message goes out for it.
        ASSERT_EQ(recorder.last().requestedGainRevision, std::uint64_t(i) + 1);
        clock->advance(0.02);
    }
    // Only the first change was sent, because nothing had been sent before it within the interval.
    // The other nine are waiting as one pending value.
    ASSERT_EQ(host.count(MessageKind::gain), 1u);
    const Message first = lastOf(MessageKind::gain);
    EXPECT_EQ(first.revision, 1u);
    EXPECT_EQ(first.vocalGainDB, 13.0f);

    clock->advance(0.07);  // just past 0.26 s after the first message
    ASSERT_TRUE(waitUntil([&] { return host.count(MessageKind::gain) == 2; }));
    const Message second = lastOf(MessageKind::gain);
    // Revisions 2 to 9 never reach the host; the pending message carries the newest value, 13 + 9
    // = 22, with its revision.
    EXPECT_EQ(second.revision, 10u);
    EXPECT_EQ(second.vocalGainDB, 22.0f);
    // Leaves time for a further message to show up, since the client must have nothing left to
    // send.
    settle();
    EXPECT_EQ(host.count(MessageKind::gain), 2u);
}

TEST_F(SessionClientControls, BoostIsClampedAndNonFiniteValuesAreIgnored) {
    client->setVocalGain(30.0f);
    ASSERT_TRUE(host.waitFor(MessageKind::gain));
    // The request is limited to the range 0 to 24 before it is sent, so 30 becomes 24 and, further
    // down, -5 becomes 0.
    EXPECT_EQ(lastOf(MessageKind::gain).vocalGainDB, 24.0f);
    // Moves past the send interval, so the next valid change isn't held back behind the first.
    clock->advance(1.0);
    client->setVocalGain(std::numeric_limits<float>::quiet_NaN());
    client->setVocalGain(std::numeric_limits<float>::infinity());
    client->setVocalGain(-5.0f);
    ASSERT_TRUE(waitUntil([&] { return host.count(MessageKind::gain) == 2; }));
    EXPECT_EQ(lastOf(MessageKind::gain).vocalGainDB, 0.0f);
    // Revision 2, not 4: the NaN and the infinity were dropped before a revision was assigned.
    EXPECT_EQ(lastOf(MessageKind::gain).revision, 2u);
}

TEST_F(SessionClientControls, SameBoostOnlyPublishesTheNewIntentAndClearsTheError) {
    client->setVocalGain(20.0f);
    ASSERT_TRUE(host.waitFor(MessageKind::gain));
    std::size_t from = recorder.snapshots.size();
    // The refusal puts the boost back to 12, which makes 12 the value in force for the request
    // below.
    host.send(gainAnswer(1, 12.0f, false, "No"));
    ASSERT_EQ(nextSnapshot(from).controlError, "No");

    clock->advance(1.0);
    const Uuid intent = Uuid::random();
    from = recorder.snapshots.size();
    // Equal to the value in force, so there is nothing to ask the host. The caller still gets a
    // snapshot with its intent ID, the revision stays at 1 and the old error goes away.
    client->setVocalGain(12.0f, intent);
    const ClientSnapshot same = nextSnapshot(from);
    EXPECT_EQ(same.gainIntentID, intent);
    EXPECT_EQ(same.requestedGainRevision, 1u);
    EXPECT_FALSE(same.controlError);
    settle();
    EXPECT_EQ(host.count(MessageKind::gain), 1u);
}

TEST_F(SessionClientControls, AcceptedBoostIsAcknowledgedOnlyForTheLatestRevision) {
    const Uuid intent = Uuid::random();
    client->setVocalGain(15.0f, intent);
    ASSERT_TRUE(host.waitFor(MessageKind::gain));
    // Longer than the send interval, so the second change goes out as its own message and the host
    // has two revisions to answer.
    clock->advance(0.3);
    client->setVocalGain(16.0f);
    ASSERT_TRUE(waitUntil([&] { return host.count(MessageKind::gain) == 2; }));

    std::size_t from = recorder.snapshots.size();
    host.send(gainAnswer(1, 15.0f, true));        // superseded
    host.send(gainAnswer(2, 17.0f, true));        // not the value asked for
    host.send(gainAnswer(2, 25.0f, false, "x"));  // out of range
    // Without a success field the answer counts as accepted, provided the revision and the value
    // match the latest request.
    host.send(gainAnswer(2, 16.0f, std::nullopt));
    ASSERT_TRUE(recorder.waitFor([](const ClientSnapshot& s) { return s.acknowledgedGainRevision == 2; }, from));
    // One publication for four answers: the first three left no trace.
    EXPECT_EQ(recorder.snapshots.size(), from + 1);
    EXPECT_EQ(recorder.last().vocalGainDB, 16.0f);
    EXPECT_EQ(recorder.last().requestedGainRevision, 2u);

    from = recorder.snapshots.size();
    host.send(gainAnswer(2, 16.0f, true));  // a repeat
    barrier();
    ASSERT_EQ(recorder.snapshots.size(), from + 1);  // the barrier's own publication only
    EXPECT_EQ(recorder.last().acknowledgedGainRevision, 2u);
    // The barrier's marker took revision 3, while the acknowledged revision stays at 2 because the
    // host never answers the marker.
    EXPECT_EQ(recorder.last().requestedGainRevision, 3u);
}

TEST_F(SessionClientControls, RefusedBoostFallsBackToTheHostsValueWithItsReason) {
    client->setVocalGain(20.0f);
    ASSERT_TRUE(host.waitFor(MessageKind::gain));
    std::size_t from = recorder.snapshots.size();
    host.send(gainAnswer(1, 12.0f, false, "Please wait before changing controls again"));
    // A refusal counts as an acknowledgement of its revision; it is the value that differs from
    // the request.
    const ClientSnapshot& refused = nextSnapshot(from);
    EXPECT_EQ(refused.vocalGainDB, 12.0f);
    EXPECT_EQ(refused.acknowledgedGainRevision, 1u);
    EXPECT_EQ(refused.controlError, "Please wait before changing controls again");

    // The fallback is the value in force: asking for 20 again is a new request.
    clock->advance(1.0);
    from = recorder.snapshots.size();
    client->setVocalGain(20.0f);
    EXPECT_FALSE(nextSnapshot(from).controlError);
    ASSERT_TRUE(waitUntil([&] { return host.count(MessageKind::gain) == 2; }));
    EXPECT_EQ(lastOf(MessageKind::gain).revision, 2u);
    EXPECT_EQ(lastOf(MessageKind::gain).vocalGainDB, 20.0f);

    from = recorder.snapshots.size();
    // A refusal without a reason brings no error text, unlike a failed player command, which falls
    // back to a general one.
    host.send(gainAnswer(2, 12.0f, false));
    EXPECT_FALSE(nextSnapshot(from).controlError);
}

TEST_F(SessionClientControls, PlayerCommandsCarryFreshRequestIDsAndOnlyTheLatestAnswerCounts) {
    client->sendPlayback(PlaybackAction::playPause);
    client->sendPlayback(PlaybackAction::next);
    // Both arrive with no clock movement between them, so player commands are neither merged nor
    // delayed as boost changes are.
    ASSERT_TRUE(waitUntil([&] { return host.count(MessageKind::playback) == 2; }));
    std::vector<Message> requests;
    for (const Message& m : host.received)
        if (m.kind == MessageKind::playback) requests.push_back(m);
    EXPECT_EQ(requests[0].action, "playPause");
    EXPECT_EQ(requests[1].action, "next");
    // The usual text form of a UUID: 32 hex digits and 4 hyphens.
    ASSERT_EQ(requests[0].requestID->size(), 36u);
    EXPECT_TRUE(Uuid::fromText(*requests[0].requestID));
    EXPECT_NE(requests[0].requestID, requests[1].requestID);

    Message first;
    first.kind = MessageKind::playbackResult;
    first.requestID = requests[0].requestID;
    first.success = false;
    first.reason = "first";
    std::size_t from = recorder.snapshots.size();
    host.send(first);  // replaced by the second request: ignored
    Message noSuccess = first;
    noSuccess.requestID = requests[1].requestID;
    noSuccess.success.reset();
    host.send(noSuccess);  // no outcome: ignored
    // Built up from the ignored answer, so the added success field is what makes this one count.
    Message second = noSuccess;
    second.success = false;
    // With no reason given, the client has to show its own general failure text.
    second.reason.reset();
    // The title is 170 characters long and must be cut to 160, as the comparison below expects.
    // The answer's playback info is taken over even though the command failed.
    second.playbackInfo = PlaybackInfo(true, std::string(170, 's'), "Band", false);
    host.send(second);
    const ClientSnapshot& answered = nextSnapshot(from);
    // Three answers were sent and one publication came, so the first two were ignored.
    EXPECT_EQ(recorder.snapshots.size(), from + 1);
    EXPECT_EQ(answered.controlError, SessionClient::playbackFailedText);
    EXPECT_EQ(answered.playback, PlaybackInfo(true, std::string(160, 's'), "Band", false));

    from = recorder.snapshots.size();
    host.send(second);  // answered already
    barrier();
    EXPECT_EQ(recorder.snapshots.size(), from + 1);  // the barrier's own publication only
}

TEST_F(SessionClientControls, PlayerCommandFailureShowsTheHostsReasonAndSuccessClearsIt) {
    // The failure comes first so that the successful command has an error to clear.
    for (const bool success : {false, true}) {
        client->sendPlayback(PlaybackAction::previous);
        ASSERT_TRUE(waitUntil([&] { return host.count(MessageKind::playback) == (success ? 2u : 1u); }));
        Message answer;
        answer.kind = MessageKind::playbackResult;
        answer.requestID = lastOf(MessageKind::playback).requestID;
        answer.success = success;
        // Sent with the successful answer too, where it must not be shown.
        answer.reason = "Spotify is not running";
        const std::size_t from = recorder.snapshots.size();
        host.send(answer);
        const ClientSnapshot& shown = nextSnapshot(from);
        EXPECT_EQ(shown.controlError, success ? std::nullopt : std::optional<std::string>("Spotify is not running"));
    }
}

TEST_F(SessionClientControls, PlayerCommandsNeedTheHostsPlayerControl) {
    Message status;
    status.kind = MessageKind::status;
    status.playbackInfo = PlaybackInfo(false, "Song", "Artist", std::nullopt, "Enable Spotify controls on your computer");
    std::size_t from = recorder.snapshots.size();
    host.send(status);
    // Waits until the client has taken in the status; a command sent earlier would still be
    // allowed.
    ASSERT_FALSE(nextSnapshot(from).playback.available);
    client->sendPlayback(PlaybackAction::next);
    // The command would travel ahead of the marker on the same stream, so a count of 0 afterwards
    // is final. The boost still works here, as it doesn't depend on the player.
    barrier();
    EXPECT_EQ(host.count(MessageKind::playback), 0u);
}

TEST_F(SessionClientControls, ControlsNeedAHostWithSingerControls) {
    Message welcome = host.welcome();
    welcome.controlsVersion = 1;
    // Joins again with the altered welcome, because SetUp() has already joined with the usual one.
    joinScripted(*client, host, recorder, welcome);
    client->setVocalGain(20.0f);
    client->sendPlayback(PlaybackAction::next);
    client->setMuted(false);  // mute works with every host
    // The mute request was made last, so its arrival shows that the two calls before it have been
    // handled.
    ASSERT_TRUE(host.waitFor(MessageKind::mute));
    // barrier() can't be used here: its marker is a boost request, which this host's version rules
    // out.
    settle();
    EXPECT_EQ(host.count(MessageKind::gain), 0u);
    EXPECT_EQ(host.count(MessageKind::playback), 0u);
    const std::size_t from = recorder.snapshots.size();
    // Even an answer that looks like an acceptance must be ignored when the host has no singer
    // controls, so no snapshot may follow.
    host.send(gainAnswer(1, 20.0f, true));
    settle();
    EXPECT_EQ(recorder.snapshots.size(), from);
}

}  // namespace
}  // namespace quaverly::test
