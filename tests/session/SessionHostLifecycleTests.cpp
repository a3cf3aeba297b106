// Rooms and invites: start, stop, renewal of the pairing code, the connection limit, liveness.
#include "SessionHostFixture.h"

using namespace quaverly;
using namespace quaverly::test;

using SessionHostLifecycle = SessionHostFixture;

// The first snapshot comes before the listener is up, so it says running with an empty code, and
// port stays 0 until clients can connect. Waiting on the port, not on a snapshot count, lets other
// snapshots come in between.
TEST_F(SessionHostLifecycle, StartPublishesStartingThenTheCodeOnceTheListenerIsReady) {
    host->start();
    ASSERT_TRUE(waitUntil([&] { return last().port != 0; }));
    EXPECT_EQ(snapshots.front().message, "Starting secure session\u2026");
    EXPECT_TRUE(snapshots.front().running);
    EXPECT_TRUE(snapshots.front().code.empty());
    EXPECT_EQ(last().message, "Scan to join. Built-in or wired speakers recommended.");
    EXPECT_TRUE(PairingCode::parse(last().code));
}

TEST_F(SessionHostLifecycle, StopOnAnIdleHostPublishesTheDefaultsAndSessionEnded) {
    host->stop();
    ASSERT_TRUE(waitUntil([&] { return !snapshots.empty(); }));
    // Only the message differs from a default snapshot. Comparing the whole value also catches a
    // field that stop leaves set.
    HostSnapshot expected;
    expected.message = "Session ended";
    EXPECT_EQ(last(), expected);
}

TEST_F(SessionHostLifecycle, RestartDisconnectsEveryoneAndOpensANewCode) {
    const HostSnapshot first = startRoom();
    TestPeer& singer = join("A");
    host->start();
    EXPECT_TRUE(singer.waitClosed());
    const HostSnapshot second = waitForCode(first.code);
    EXPECT_NE(second.code, first.code);
    EXPECT_TRUE(second.singers.empty());

    host->stop();
    ASSERT_TRUE(waitUntil([&] { return last().message == "Session ended"; }));
    EXPECT_FALSE(last().running);
    EXPECT_EQ(last().port, 0);
    EXPECT_TRUE(last().code.empty());
    // The old invite no longer connects.
    TestPeer& late = connect(second);
    // The copy in second still holds the port and code that last() has dropped, so the late peer
    // really tries the old invite.
    late.hello();
    EXPECT_TRUE(late.waitClosed());
    EXPECT_EQ(late.count(MessageKind::welcome), 0u);
}

TEST_F(SessionHostLifecycle, AdmissionRenewsTheCodeAndTheOldCodeNoLongerConnects) {
    const HostSnapshot before = startRoom();
    TestPeer& singer = join("A");
    const HostSnapshot after = waitForCode(before.code);
    ASSERT_EQ(after.singers.size(), 1u);
    EXPECT_EQ(after.singers[0].name, "A");

    TestPeer& stale = connect(before);
    EXPECT_TRUE(stale.waitClosed());
    // The peer may or may not finish its handshake before it is closed, and both are accepted.
    // What may not happen is a welcome.
    EXPECT_FALSE(stale.ready && stale.count(MessageKind::welcome) > 0);
    EXPECT_FALSE(singer.ended);
}

TEST_F(SessionHostLifecycle, AWaitingPeerOfARenewedInviteIsTurnedAwayAtHello) {
    const HostSnapshot invite = startRoom();
    TestPeer& waiting = connect(invite);
    // The handshake has to be finished before the other peer is admitted. Otherwise the stale code
    // could already fail at connect, and the check made at hello would go untested.
    ASSERT_TRUE(waiting.waitReady());
    TestPeer& first = connect(invite);
    first.hello("First");
    ASSERT_TRUE(first.waitFor(MessageKind::welcome));  // admission renews the invite
    waiting.hello("Late");
    EXPECT_TRUE(waiting.waitClosed());
    EXPECT_EQ(waiting.count(MessageKind::welcome), 0u);
}

TEST_F(SessionHostLifecycle, TwoSingersCloseTheInviteAndALeaveReopensIt) {
    startRoom();
    TestPeer& a = join("A");
    join("B");
    ASSERT_TRUE(waitUntil([&] { return last().message == "Two singers connected"; }));
    EXPECT_EQ(last().port, 0);
    EXPECT_TRUE(last().code.empty());
    ASSERT_EQ(last().singers.size(), 2u);
    EXPECT_EQ(last().singers[0].id, 0u);
    EXPECT_EQ(last().singers[1].id, 1u);

    Message leave;
    leave.kind = MessageKind::leave;
    a.send(leave);
    // The port was 0 a moment ago, so the default empty previous code is enough here: any open
    // invite must be a new one. B keeps id 1, since slots are not renumbered when A leaves.
    const HostSnapshot reopened = waitForCode();
    ASSERT_EQ(reopened.singers.size(), 1u);
    EXPECT_EQ(reopened.singers[0].id, 1u);
    // The freed slot 0 goes to the next singer.
    TestPeer& c = join("C");
    EXPECT_EQ(welcomeOf(c).slot, 0u);
}

// The ticks add up to 120 s. At 119 s the code must still stand and at 120 s it must change, so
// the limit itself already counts as expired. tick settles after the new snapshot, so the check in
// between reads the state after the first move.
TEST_F(SessionHostLifecycle, TheInviteIsRenewedAtTheFirstTickAfterTwoMinutes) {
    const HostSnapshot first = startRoom();
    tick(119.0);
    EXPECT_EQ(last().code, first.code);
    tick(1.0);
    const HostSnapshot renewed = waitForCode(first.code);
    EXPECT_NE(renewed.code, first.code);
}

TEST_F(SessionHostLifecycle, AHelloAfterTheInviteExpiredIsRefusedEvenBeforeRenewal) {
    const HostSnapshot invite = startRoom();
    TestPeer& peer = connect(invite);
    ASSERT_TRUE(peer.waitReady());
    // Time passes but no tick has run: the invite is still the current one, only expired.
    clock->skip(121.0);
    // The handshake was done before the clock moved, so only a check of the invite's age at hello
    // can refuse this peer; 121 s is just past the two minutes.
    peer.hello();
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_EQ(peer.count(MessageKind::welcome), 0u);
}

TEST_F(SessionHostLifecycle, AFifthConnectionIsCancelledUntilOneLeaves) {
    const HostSnapshot invite = startRoom();
    std::vector<TestPeer*> waiting;
    for (int i = 0; i < 4; ++i) waiting.push_back(&connect(invite));
    // All four must hold their places before the fifth tries, or the fifth could be let in ahead
    // of a slower one. None of them says hello, so connections count towards the limit before
    // admission.
    for (auto* p : waiting) ASSERT_TRUE(p->waitReady());
    TestPeer& fifth = connect(invite);
    EXPECT_TRUE(fifth.waitClosed());
    EXPECT_FALSE(fifth.ready);

    Message leave;
    leave.kind = MessageKind::leave;
    waiting[0]->send(leave);
    ASSERT_TRUE(waiting[0]->waitClosed());
    // Nobody has been admitted yet, so the first invite is still the current one and can be used
    // again. The wait for the close before this makes sure the place is free.
    TestPeer& again = connect(invite);
    EXPECT_TRUE(again.waitReady());
    again.hello("Again");
    EXPECT_TRUE(again.waitFor(MessageKind::welcome));
}

TEST_F(SessionHostLifecycle, SilentPeersAreRemovedJustOverFiveSecondsLater) {
    const HostSnapshot invite = startRoom();
    TestPeer& silent = connect(invite);
    ASSERT_TRUE(silent.waitReady());
    TestPeer& singer = join("Pinging");
    Message ping;
    ping.kind = MessageKind::ping;
    // Each round waits for the pong before moving the clock, so the host has heard the singer at
    // the old time. The singer is heard at 0, 1, 2, 3 and 4 s, while the silent peer has sent
    // nothing since its handshake at 0 s.
    for (int second = 0; second < 5; ++second) {
        singer.send(ping);
        ASSERT_TRUE(waitUntil([&] { return singer.count(MessageKind::pong) > std::size_t(second); }));
        tick(1.0);
    }
    EXPECT_FALSE(silent.ended);  // exactly 5 s of silence is not yet too long
    // This sixth ping counts at 5 s, so after the next tick the singer has been quiet for 1 s and
    // the silent peer for 6 s. Only the second is over the limit.
    singer.send(ping);
    ASSERT_TRUE(waitUntil([&] { return singer.count(MessageKind::pong) == 6; }));
    tick(1.0);
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_FALSE(singer.ended);
    ASSERT_EQ(last().singers.size(), 1u);
}

TEST_F(SessionHostLifecycle, PublishesEverySecondWithSingersInSlotOrder) {
    startRoom();
    join("A");
    join("B");
    const std::size_t before = snapshots.size();
    tick(3.0);
    // One move of 3 s must yield a snapshot for each second, not a single one for the whole jump.
    // tick waits for the first and the others arrive while it settles. More than three are
    // allowed, as other events publish too.
    EXPECT_GE(snapshots.size(), before + 3);
    ASSERT_EQ(last().singers.size(), 2u);
    EXPECT_EQ(last().singers[0].name, "A");
    EXPECT_EQ(last().singers[1].name, "B");
}

TEST_F(SessionHostLifecycle, UpdatePlaybackBoundsTextsAndTellsOnlySingers) {
    startRoom();
    TestPeer& singer = join("A");
    TestPeer& waiting = connect(waitForCode());
    ASSERT_TRUE(waiting.waitReady());
    // The title is cut from 200 to 160 characters and the reason from 300 to 240. The tab is
    // dropped and not replaced by a space, which gives "ArtistName".
    host->updatePlayback(PlaybackInfo(true, std::string(200, 't'), "Artist\tName", true, std::string(300, 'r')));
    auto status = singer.waitFor(MessageKind::status);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->playbackInfo->title, std::string(160, 't'));
    EXPECT_EQ(status->playbackInfo->artist, "ArtistName");
    EXPECT_EQ(status->playbackInfo->reason, std::string(240, 'r'));
    ASSERT_TRUE(waitUntil([&] { return last().playback.title.size() == 160; }));
    // A count of zero proves something only after a wrongly sent status has had time to arrive.
    settle();
    EXPECT_EQ(waiting.count(MessageKind::status), 0u);
}

// One character can be a base with thousands of combining marks (any file's tags can carry one):
// texts are bounded in bytes too, so every status, pong and welcome still fits a frame and nobody
// is cut off while such a song plays.
TEST_F(SessionHostLifecycle, HugeCharactersInTheNowPlayingTextsNeverPushAMessageOverAFrame) {
    std::string giant = "e";
    for (int i = 0; i < 3000; ++i) giant += "\xCC\x81";  // U+0301, 6000 bytes in one character
    std::string family;  // 160 characters of 25 bytes each: 40 fit in 1024 bytes
    for (int i = 0; i < 160; ++i) family += "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
    startRoom();
    TestPeer& first = join("A");
    host->updatePlayback(PlaybackInfo(true, "Song " + giant, family, true, giant + giant));
    auto status = first.waitFor(MessageKind::status);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->playbackInfo->title, "Song ");
    // Cuts fall between whole characters: 40 families take 1000 bytes and a 41st would make 1025,
    // over 1024. By the same rule the title keeps only the 5 bytes before its giant character, and
    // the reason, which starts with one, ends up empty.
    EXPECT_EQ(status->playbackInfo->artist, family.substr(0, 40 * 25));
    EXPECT_EQ(status->playbackInfo->reason, "");

    TestPeer& second = join("B");
    EXPECT_EQ(welcomeOf(second).playbackInfo->title, "Song ");
    Message ping;
    ping.kind = MessageKind::ping;
    // Seven rounds of one second go past the five-second silence limit, so a peer whose traffic
    // had stopped would be gone by the end. Counts are taken before sending, so each round needs a
    // fresh pong from both.
    for (int second_ = 0; second_ < 7; ++second_) {
        const std::size_t firstPongs = first.count(MessageKind::pong), secondPongs = second.count(MessageKind::pong);
        first.send(ping);
        second.send(ping);
        ASSERT_TRUE(waitUntil([&] { return first.count(MessageKind::pong) > firstPongs &&
                                           second.count(MessageKind::pong) > secondPongs; }));
        tick(1.0);
    }
    EXPECT_FALSE(first.ended);
    EXPECT_FALSE(second.ended);
    EXPECT_EQ(last().singers.size(), 2u);
}

namespace {
// Collects Qt's warnings for the test's length.
class QtWarnings {
public:
    // Qt takes a plain function pointer with no context argument, so the collected state has to be
    // static. While this object lives, messages are kept here and not passed on to the previous
    // handler.
    QtWarnings() { previous_ = qInstallMessageHandler(&QtWarnings::collect); }
    ~QtWarnings() { qInstallMessageHandler(previous_); }
    // Returns a copy and leaves the list as it is.
    static std::vector<std::string> taken() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    static void collect(QtMsgType, const QMessageLogContext&, const QString& message) {
        // Qt calls the handler on whichever thread logs the message, including the host's, hence
        // the lock.
        std::lock_guard lock(mutex_);
        messages_.push_back(message.toStdString());
    }
    static inline std::mutex mutex_;
    static inline std::vector<std::string> messages_;
    QtMessageHandler previous_;
};
}  // namespace

// On the real clock, a host destroyed right after an audio handshake still has that candidate's
// three-second deadline running: the timer must end on the host's own thread, without Qt's
// complaint that a timer was stopped from another thread.
TEST(SessionHostOnTheRealClock, DestroyedRightAfterAnAudioHandshakeEndsItsTimersOnItsOwnThread) {
    // Declared first and so destroyed last: the handler stays installed until the host and the
    // peer are gone.
    QtWarnings warnings;
    QObject context;
    auto host = SessionHost::make(Clock::system());
    std::vector<HostSnapshot> snapshots;
    host->onSnapshot = [&](const HostSnapshot& s) { snapshots.push_back(s); };
    host->start();
    ASSERT_TRUE(waitUntil([&] { return !snapshots.empty() && snapshots.back().port != 0; }));
    auto peer = std::make_unique<TestPeer>(snapshots.back().port, snapshots.back().code, &context);
    peer->hello("Tester");
    const auto welcome = peer->waitFor(MessageKind::welcome);
    ASSERT_TRUE(welcome);
    auto audio = peer->openAudio(*welcome);
    // Either outcome ends the wait, so a failed handshake is reported at once by the next line and
    // not after a timeout.
    ASSERT_TRUE(waitUntil([&] { return audio->ready || audio->ended; }));
    ASSERT_TRUE(audio->ready);
    // There is no stop() first, because the destructor itself must end the running deadline. The
    // pause after it is far shorter than three seconds, so the deadline cannot simply have run
    // out, yet it leaves time for a warning to be logged.
    host.reset();
    settle(std::chrono::milliseconds(100));
    audio.reset();
    peer.reset();
    for (const std::string& message : warnings.taken())
        EXPECT_EQ(message.find("Timers cannot be stopped"), std::string::npos) << message;
}
