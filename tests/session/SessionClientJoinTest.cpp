// Session client: connecting, the join handshake, the host's connection messages, the heartbeat
// and every teardown, against a scripted host over real loopback TLS and DTLS with a manual clock.
#include <QUdpSocket>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/PairingCode.h"
#include "session/SessionClient.h"
#include "session/SessionClientScriptedHost.h"
#include "support/ManualClock.h"
#include "support/Wait.h"

namespace quaverly::test {
namespace {

// Every test gets its own fixture. The order of the members matters: the client is made from the
// clock and the recorder from the client, so both must be declared after what they use.
class SessionClientJoin : public ::testing::Test {
protected:
    // Shared with the client, whose time-outs and heartbeats therefore move when a test calls
    // advance. Network traffic still runs in real time, which is why the tests mix clock steps
    // with waits.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScriptedHost host;
    std::shared_ptr<SessionClient> client = SessionClient::make(clock);
    SnapshotRecorder recorder{*client};

    // Gives up the fixture's hold on the client while the recorder and the host still exist. Left
    // to the destructors, the recorder would go first, being declared last.
    void TearDown() override { client.reset(); }

    // Starts a connection over loopback and waits for nothing, so a caller must wait on the
    // recorder or the host before it checks a result.
    void connectTo(const ScriptedHost& target, const std::string& code, const std::string& name = "Ada") {
        client->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", target.port), code, name);
    }

    // Whether any publication from `from` on carried `message`.
    bool published(const std::string& message, std::size_t from = 0) const {
        // Looks at what has been recorded so far and does not wait. A snapshot count taken earlier
        // serves as `from`, as it is the index of the next publication. Where a message must not
        // appear, something has to give it time to arrive first.
        for (std::size_t i = from; i < recorder.snapshots.size(); ++i)
            if (recorder.snapshots[i].message == message) return true;
        return false;
    }
};

// A code of the right shape whose checksum does not match.
std::string codeWithWrongChecksum(const std::string& code) {
    // Swaps the first symbol for others of the alphabet until the parser complains about the
    // checksum itself. A variant that parses, or fails for another reason, is passed over, so the
    // caller gets a code that fails for exactly this reason.
    for (char symbol : PairingCode::alphabet) {
        std::string changed = code;
        if (changed[0] == symbol) continue;
        changed[0] = symbol;
        auto parsed = PairingCode::parse(changed);
        if (!parsed && parsed.error() == PairingCodeError::invalidChecksum) return changed;
    }
    // FAIL would return without a value, which this function cannot do, so the failure is recorded
    // and the unchanged code is returned.
    ADD_FAILURE() << "no variant with a wrong checksum";
    return code;
}

// Walks through one join step by step: the connecting text, the hello, the welcome, then ready.
// Waiting for each step before causing the next makes the checks that it is not ready yet
// meaningful.
TEST_F(SessionClientJoin, JoinsWithHelloAndIsReadyOnlyOnceTheAudioChannelIsUp) {
    EXPECT_EQ(ClientSnapshot{}.message, "Choose a computer to join");
    // 40 characters, the first an emoji of several scalars: the first 32 characters go out.
    const std::string singer = "\U0001F469\u200D\U0001F3A4";
    // The emoji is one character to a reader but three code points and 11 bytes in UTF-8. The name
    // has 1 + 39 = 40 characters and must be cut to the emoji and 31 letters. Counting code points
    // would leave 29 letters, and counting bytes 21.
    connectTo(host, host.code, singer + std::string(39, 'a'));

    ASSERT_TRUE(recorder.waitForMessage(SessionClient::connectingText));
    EXPECT_FALSE(recorder.last().isReady);
    auto hello = host.waitFor(MessageKind::hello);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->name, singer + std::string(31, 'a'));
    EXPECT_FALSE(recorder.last().isReady);

    Message welcome = host.welcome();
    welcome.slot = 1;
    // The largest unsigned 64-bit value: a route through a signed integer or a double on the way
    // to the snapshot would change it.
    welcome.epoch = 0xFFFF'FFFF'FFFF'FFFFull;
    welcome.vocalGainDB = 9.5f;
    // The title is longer than the limit and the artist holds a tab, so this also checks the
    // tidying: 200 letters become 160, and the tab is removed rather than turned into a space.
    welcome.playbackInfo = PlaybackInfo(true, std::string(200, 't'), "Artist\tName", false, std::nullopt);
    host.send(welcome);

    ASSERT_TRUE(recorder.waitFor([](const ClientSnapshot& s) { return s.isReady; }));
    // A copy, so that the checks below read one and the same snapshot even if another is published
    // meanwhile.
    const ClientSnapshot ready = recorder.last();
    EXPECT_EQ(ready.message, SessionClient::connectedText);
    EXPECT_TRUE(ready.isMuted);
    EXPECT_EQ(ready.slot, 1u);
    EXPECT_EQ(ready.epoch, 0xFFFF'FFFF'FFFF'FFFFull);
    EXPECT_TRUE(ready.supportsSingerControls);
    EXPECT_EQ(ready.vocalGainDB, 9.5f);
    EXPECT_EQ(ready.playback.title, std::string(160, 't'));
    EXPECT_EQ(ready.playback.artist, "ArtistName");
    EXPECT_EQ(ready.playback.isPlaying, false);
    EXPECT_EQ(host.audioConnections, 1);
    // Only ready snapshots after the welcome: nothing was published between welcome and ready.
    EXPECT_EQ(std::count_if(recorder.snapshots.begin(), recorder.snapshots.end(),
                            [](const ClientSnapshot& s) { return s.slot.has_value() && !s.isReady; }),
              0);
    // The first heartbeat goes out at once, without the clock moving.
    EXPECT_TRUE(host.waitFor(MessageKind::ping));
}

TEST_F(SessionClientJoin, CodeThatDoesNotParseFailsAtOnceWithoutConnecting) {
    // The three codes fail at different depths: empty, not shaped like a code, and well formed
    // with a checksum that does not match.
    for (const std::string& code : {std::string(), std::string("not a pairing code"), codeWithWrongChecksum(host.code)}) {
        SCOPED_TRACE(code);
        const std::size_t from = recorder.snapshots.size();
        connectTo(host, code);
        // The predicate accepts anything, so this waits for the first publication after the
        // connect. Checking that entry instead of the last one proves that no connecting text came
        // before the refusal.
        ASSERT_TRUE(recorder.waitFor([](const ClientSnapshot&) { return true; }, from));
        EXPECT_EQ(recorder.snapshots[from].message, SessionClient::invalidCodeText);
        EXPECT_FALSE(recorder.snapshots[from].isReady);
    }
    // Gives a stray connection time to reach the host; without the pause a count of zero would
    // prove little.
    settle();
    EXPECT_EQ(host.controlConnections, 0);
}

TEST_F(SessionClientJoin, CodeOfAnotherRoomLosesTheConnectionWhenTheHandshakeFails) {
    // A generated code is well formed and passes the parser, so the failure has to come from the
    // handshake. The host must end up with no message at all, not even a hello.
    connectTo(host, PairingCode::generate());
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::connectionLostText));
    EXPECT_FALSE(recorder.last().isReady);
    EXPECT_TRUE(host.received.empty());
}

TEST_F(SessionClientJoin, InvalidWelcomeEndsTheConnection) {
    struct Case {
        const char* what;
        std::function<void(Message&)> spoil;
    };
    // Each row damages one field of an otherwise good welcome, so the refusal can be put down to
    // that field. Slot 1 is accepted in the join test and 2 is the first value past it. The secret
    // has to be 16 bytes, tried here with one too few and one too many.
    const std::vector<Case> cases = {
        {"slot 2", [](Message& m) { m.slot = 2; }},
        {"no slot", [](Message& m) { m.slot.reset(); }},
        {"epoch 0", [](Message& m) { m.epoch = 0; }},
        {"no epoch", [](Message& m) { m.epoch.reset(); }},
        {"port 0", [](Message& m) { m.port = 0; }},
        {"no port", [](Message& m) { m.port.reset(); }},
        {"15-byte secret", [](Message& m) { m.secret->pop_back(); }},
        {"17-byte secret", [](Message& m) { m.secret->push_back(1); }},
        {"no secret", [](Message& m) { m.secret.reset(); }},
        {"muted false", [](Message& m) { m.muted = false; }},
        {"no muted", [](Message& m) { m.muted.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t from = recorder.snapshots.size();
        const int connections = host.controlConnections;
        connectTo(host, host.code);
        // The count was taken before connecting, so one more means that the host holds this
        // round's connection. The welcome then cannot go to the one that the previous row ended.
        ASSERT_TRUE(waitUntil([&] { return host.controlConnections == connections + 1; }));
        ASSERT_TRUE(host.waitFor(MessageKind::hello));
        Message welcome = host.welcome();
        c.spoil(welcome);
        host.send(welcome);
        // Searching from `from` is essential: earlier rows published the same text, and a search
        // from the start would succeed at once.
        ASSERT_TRUE(recorder.waitForMessage(SessionClient::invalidMessageText, from));
        EXPECT_FALSE(recorder.last().isReady);
        EXPECT_FALSE(recorder.last().slot.has_value());
        EXPECT_TRUE(waitUntil([&] { return host.controlClosed; }));
    }
    settle();
    // Checked after all rows: a bad welcome is turned down before any audio channel is opened,
    // even when its port and secret are good.
    EXPECT_EQ(host.audioConnections, 0);
}

TEST_F(SessionClientJoin, SecondWelcomeEndsTheConnection) {
    // Before the audio channel is up (a channel is already being opened) and after it.
    connectTo(host, host.code);
    ASSERT_TRUE(waitUntil([&] { return host.controlConnections == 1; }));
    ASSERT_TRUE(host.waitFor(MessageKind::hello));
    host.send(host.welcome());
    // Sent straight after the first, so it arrives while the client is still busy opening the
    // audio channel.
    host.send(host.welcome());
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::invalidMessageText));
    EXPECT_TRUE(waitUntil([&] { return host.controlClosed; }));

    // Taken before the second join, because the text awaited below is already in the list from the
    // first half.
    const std::size_t from = recorder.snapshots.size();
    joinScripted(*client, host, recorder);
    host.send(host.welcome());
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::invalidMessageText, from));
    EXPECT_FALSE(recorder.last().isReady);
    EXPECT_TRUE(waitUntil([&] { return host.controlClosed; }));
}

TEST_F(SessionClientJoin, ControlsVersionDecidesWhetherTheWelcomeBoostAndNowPlayingCount) {
    struct Case {
        std::optional<std::int64_t> version;
        float gain;
        bool supported;
        float expectedGain;
    };
    const PlaybackInfo info(true, "Song", "Artist", true);
    // Below version 2, or with none, the welcome's gain and now playing are ignored: the gain is
    // 12 and the playback info is the default. From version 2 on they count, and 0 is a valid
    // gain. A gain out of range falls back to 12 rather than to the nearest limit: -1 gives 12,
    // not 0.
    for (const Case& c : {Case{std::nullopt, 9.0f, false, 12.0f}, Case{1, 9.0f, false, 12.0f},
                          Case{2, 9.0f, true, 9.0f}, Case{3, 0.0f, true, 0.0f}, Case{2, 30.0f, true, 12.0f},
                          Case{2, -1.0f, true, 12.0f}}) {
        // The -1 is just how a missing version is printed in the trace; it is never sent.
        SCOPED_TRACE(testing::Message() << "version " << c.version.value_or(-1) << " gain " << c.gain);
        Message welcome = host.welcome();
        welcome.controlsVersion = c.version;
        welcome.vocalGainDB = c.gain;
        welcome.playbackInfo = info;
        // Joins again without a disconnect, so each row relies on a new connect replacing the
        // connection of the row before.
        joinScripted(*client, host, recorder, welcome);
        const ClientSnapshot& ready = recorder.last();
        EXPECT_EQ(ready.supportsSingerControls, c.supported);
        EXPECT_EQ(ready.vocalGainDB, c.expectedGain);
        EXPECT_EQ(ready.playback, c.supported ? info : PlaybackInfo{});
    }
}

TEST_F(SessionClientJoin, WelcomeWithoutNowPlayingShowsTheDefault) {
    Message welcome = host.welcome();
    // Now playing is optional in a welcome: leaving it out still lets the join succeed, whereas a
    // missing slot, epoch, port, secret or muted flag ends it.
    welcome.playbackInfo.reset();
    joinScripted(*client, host, recorder, welcome);
    EXPECT_EQ(recorder.last().playback, PlaybackInfo{});
}

TEST_F(SessionClientJoin, StatusAndPongPublishNowPlaying) {
    joinScripted(*client, host, recorder);
    const PlaybackInfo before = recorder.last().playback;

    std::size_t from = recorder.snapshots.size();
    // A status without playback info still causes a publication, but must keep the previous info
    // instead of clearing it.
    host.send(MessageKind::status);
    ASSERT_TRUE(recorder.waitFor([](const ClientSnapshot&) { return true; }, from));
    EXPECT_EQ(recorder.last().playback, before);

    from = recorder.snapshots.size();
    Message status;
    status.kind = MessageKind::status;
    // The newline is removed from the title, and the 300 letters of the last text are cut to 240,
    // a longer limit than the title's 160. The empty artist and the missing playing state must
    // come through as they are.
    status.playbackInfo = PlaybackInfo(false, "Next\nSong", "", std::nullopt, std::string(300, 'r'));
    host.send(status);
    ASSERT_TRUE(recorder.waitFor([](const ClientSnapshot&) { return true; }, from));
    EXPECT_EQ(recorder.last().playback,
              PlaybackInfo(false, "NextSong", "", std::nullopt, std::string(240, 'r')));

    from = recorder.snapshots.size();
    Message pong;
    pong.kind = MessageKind::pong;
    // A pong carries now playing as a status does, so both kinds of message have to update the
    // snapshot.
    pong.playbackInfo = PlaybackInfo(true, "Third", "Band", true);
    host.send(pong);
    ASSERT_TRUE(recorder.waitFor([](const ClientSnapshot&) { return true; }, from));
    EXPECT_EQ(recorder.last().playback, PlaybackInfo(true, "Third", "Band", true));
    EXPECT_TRUE(recorder.last().isReady);
}

TEST_F(SessionClientJoin, StatusIsIgnoredWithoutSingerControls) {
    Message welcome = host.welcome();
    welcome.controlsVersion = 1;
    joinScripted(*client, host, recorder, welcome);
    const std::size_t from = recorder.snapshots.size();
    Message status;
    status.kind = MessageKind::status;
    status.playbackInfo = PlaybackInfo(true, "Song", "Artist");
    host.send(status);
    // The status is not dropped altogether: it still leads to a publication, which is what this
    // wait relies on. What must be ignored is its playback info.
    ASSERT_TRUE(recorder.waitFor([](const ClientSnapshot&) { return true; }, from));
    EXPECT_EQ(recorder.last().playback, PlaybackInfo{});
}

TEST_F(SessionClientJoin, NoPongForJustOverFiveSecondsEndsTheConnectionAtTheNextBeat) {
    // Set before the join, because the first ping goes out as soon as the client is ready and
    // needs an answer too.
    host.answerPings = true;
    joinScripted(*client, host, recorder);
    ASSERT_TRUE(host.waitFor(MessageKind::ping));
    // Pongs keep the connection alive well beyond five seconds. Each beat's pong is published
    // before the clock moves on, so the last one counts from the last beat.
    for (int second = 1; second <= 8; ++second) {
        const std::size_t pings = host.count(MessageKind::ping);
        const std::size_t snapshots = recorder.snapshots.size();
        // The clock moves one beat at a time, with both counts read beforehand. A single jump of
        // eight seconds would give the host no chance to answer in between.
        clock->advance(1.0);
        ASSERT_TRUE(waitUntil([&] { return host.count(MessageKind::ping) > pings; }));
        ASSERT_TRUE(waitUntil([&] { return recorder.snapshots.size() > snapshots; }));
    }
    // The last pong counts from second 8. The next five beats, at seconds 9 to 13, find it 1 to 5
    // seconds old, and the one at second 14 finds it 6 seconds old and ends the connection.
    host.answerPings = false;

    // Exactly five seconds without a pong is still alive: the beat sends a ping.
    for (int second = 1; second <= 5; ++second) {
        const std::size_t pings = host.count(MessageKind::ping);
        clock->advance(1.0);
        ASSERT_TRUE(waitUntil([&] { return host.count(MessageKind::ping) > pings; })) << second;
    }
    EXPECT_FALSE(published(SessionClient::hostGoneText));
    EXPECT_TRUE(recorder.last().isReady);

    // Remembered to show that the beat which finds the host gone ends the connection without
    // sending one more ping.
    const std::size_t pings = host.count(MessageKind::ping);
    clock->advance(1.0);
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::hostGoneText));
    EXPECT_FALSE(recorder.last().isReady);
    EXPECT_TRUE(waitUntil([&] { return host.controlClosed; }));
    EXPECT_EQ(host.count(MessageKind::ping), pings);
}

TEST_F(SessionClientJoin, RejectedShowsTheHostsReason) {
    struct Case {
        std::optional<std::string> reason;
        std::string shown;
    };
    // A missing reason gets a stock text. The long one loses its tab, so "Toomany " takes 8
    // characters and 232 of the 300 letters fit within the limit of 240.
    for (const Case& c : {Case{"Session full", "Session full"}, Case{std::nullopt, "Join rejected"},
                          Case{"Too\tmany " + std::string(300, 'x'), "Toomany " + std::string(232, 'x')}}) {
        SCOPED_TRACE(c.shown);
        const std::size_t from = recorder.snapshots.size();
        const int connections = host.controlConnections;
        connectTo(host, host.code);
        ASSERT_TRUE(waitUntil([&] { return host.controlConnections == connections + 1; }));
        ASSERT_TRUE(host.waitFor(MessageKind::hello));
        Message rejected;
        rejected.kind = MessageKind::rejected;
        rejected.reason = c.reason;
        host.send(rejected);
        ASSERT_TRUE(recorder.waitForMessage(c.shown, from));
        EXPECT_FALSE(recorder.last().isReady);
        EXPECT_TRUE(waitUntil([&] { return host.controlClosed; }));
    }
}

TEST_F(SessionClientJoin, ConnectWhileConnectedEndsTheOldConnectionSilently) {
    joinScripted(*client, host, recorder);
    // A second host with its own port and code, so that traffic of the old and the new connection
    // can be told apart.
    ScriptedHost other;
    const std::size_t from = recorder.snapshots.size();
    connectTo(other, other.code, "Bea");
    ASSERT_TRUE(other.waitFor(MessageKind::hello));
    EXPECT_TRUE(waitUntil([&] { return host.controlClosed; }));
    // Being replaced is not the same as disconnecting: the old host sees its channel close but
    // gets no leave.
    EXPECT_EQ(host.count(MessageKind::leave), 0u);
    other.send(other.welcome());
    ASSERT_TRUE(recorder.waitFor([](const ClientSnapshot& s) { return s.isReady; }, from));
    settle();
    // The old channel's end never reached the new connection.
    EXPECT_FALSE(published(SessionClient::connectionLostText, from));
    EXPECT_TRUE(recorder.last().isReady);
}

TEST_F(SessionClientJoin, TimesOutTenSecondsAfterConnectEvenWithTheControlChannelUp) {
    connectTo(host, host.code);
    // The hello shows that the control channel is up. No welcome is ever sent, so the join stays
    // unfinished and the time-out has to end it.
    ASSERT_TRUE(host.waitFor(MessageKind::hello));
    // The limit runs from the connect, not from the hello: at 9.9 seconds the client must still be
    // connecting, and the 0.1 added below makes it 10.
    clock->advance(9.9);
    settle();
    EXPECT_EQ(recorder.last().message, SessionClient::connectingText);
    clock->advance(0.1);
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::timedOutText));
    EXPECT_FALSE(recorder.last().isReady);
    EXPECT_TRUE(waitUntil([&] { return host.controlClosed; }));
}

TEST_F(SessionClientJoin, TimeOutDoesNotTouchAReadyConnection) {
    host.answerPings = true;
    joinScripted(*client, host, recorder);
    ASSERT_TRUE(host.waitFor(MessageKind::ping));
    // Eleven beats carry the clock past the ten-second join limit. The host has to answer pings
    // meanwhile, or the five-second pong rule would end the connection first.
    for (int second = 1; second <= 11; ++second) {
        const std::size_t pings = host.count(MessageKind::ping);
        clock->advance(1.0);
        ASSERT_TRUE(waitUntil([&] { return host.count(MessageKind::ping) > pings; }));
    }
    settle();
    EXPECT_FALSE(published(SessionClient::timedOutText));
    EXPECT_TRUE(recorder.last().isReady);
}

TEST_F(SessionClientJoin, HostClosingTheControlChannelLosesTheConnection) {
    joinScripted(*client, host, recorder);
    host.closeControl();
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::connectionLostText));
    EXPECT_FALSE(recorder.last().isReady);
    EXPECT_TRUE(recorder.last().isMuted);
    // An orderly close by the host, once joined, is the room ending.
    EXPECT_EQ(recorder.last().failure, ClientFailure::hostEndedRoom);
}

// A host closes a singer's audio channel a moment before its control channel, which carries its
// word on why: the client waits for that word (briefly), so that a singer who was let go is told
// so, and only a host that says nothing at all has ended the room.
TEST_F(SessionClientJoin, AudioClosedByTheHostWaitsForTheControlChannelsWord) {
    struct Case {
        const char* what;
        std::optional<std::string> reason;  // sent in a "rejected" after the audio closed
        bool closeControl;
        std::string message;
        std::optional<ClientFailure> failure;
    };
    const std::string removed = "The computer removed you from the room.";
    // The rows differ in what follows the closed audio channel. With a reason, that text is shown
    // and no failure is set, even though the control channel closes right after. The other two end
    // with the same text and failure, one through the close and one through the clock.
    const std::vector<Case> cases = {
        {"a reason, then the close", removed, true, removed, std::nullopt},
        {"the control channel closes", std::nullopt, true, SessionClient::connectionLostText,
         ClientFailure::hostEndedRoom},
        {"nothing said", std::nullopt, false, SessionClient::connectionLostText, ClientFailure::hostEndedRoom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        joinScripted(*client, host, recorder);
        const std::size_t from = recorder.snapshots.size();
        // The client puts its wait for the host's word on the clock as a task, so a higher count
        // shows that it has noticed the closed audio channel. Sending the reason or closing
        // earlier would not test the wait.
        const std::size_t tasks = clock->pendingTasks();
        host.closeAudio();
        // The client has taken the close in once it waits for the word (or, wrongly, has ended).
        ASSERT_TRUE(waitUntil([&] { return clock->pendingTasks() > tasks || recorder.snapshots.size() > from; }));
        ASSERT_EQ(recorder.snapshots.size(), from) << "ended at once: " << recorder.last().message;
        if (c.reason) {
            Message rejected;
            rejected.kind = MessageKind::rejected;
            rejected.reason = c.reason;
            host.send(rejected);
        }
        if (c.closeControl) host.closeControl();
        // Only the silent row needs the clock. A tenth of a second before the grace runs out the
        // singer still counts as ready, and the last tenth ends the connection.
        if (!c.reason && !c.closeControl) {
            clock->advance(SessionClient::hostWordGrace - 0.1);
            settle();
            EXPECT_EQ(recorder.snapshots.size(), from) << "still waiting for the word";
            EXPECT_TRUE(recorder.last().isReady);
            clock->advance(0.1);
        }
        ASSERT_TRUE(recorder.waitFor([](const ClientSnapshot& s) { return !s.isReady; }, from));
        EXPECT_EQ(recorder.last().message, c.message);
        EXPECT_EQ(recorder.last().failure, c.failure);
        EXPECT_TRUE(waitUntil([&] { return host.controlClosed; }));
        settle();
        // The closed audio channel, the reason, the closed control channel and the end of the
        // grace could each report an end. Exactly one publication shows that the first to end the
        // connection silences the rest.
        EXPECT_EQ(recorder.snapshots.size(), from + 1) << "one word on the end";
    }
}

TEST_F(SessionClientJoin, AudioChannelThatCannotBeOpenedEndsTheConnection) {
    quint16 deadPort = 0;
    {
        QUdpSocket socket;
        // Port 0 lets the system pick a free port. The socket closes at the end of this block,
        // which leaves a real port number with no one listening on it.
        ASSERT_TRUE(socket.bind(QHostAddress::LocalHost, 0));
        deadPort = socket.localPort();
    }
    Message welcome = host.welcome();
    welcome.port = deadPort;
    connectTo(host, host.code);
    ASSERT_TRUE(host.waitFor(MessageKind::hello));
    host.send(welcome);
    // The clock is never moved in this test, so the ten-second time-out cannot be what ends the
    // connection; the failed audio channel has to be reported by itself.
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::audioFailedText));
    EXPECT_FALSE(recorder.last().isReady);
    EXPECT_FALSE(recorder.last().failure) << "an audio channel that never opened is no room ending";
    EXPECT_TRUE(waitUntil([&] { return host.controlClosed; }));
}

TEST_F(SessionClientJoin, DisconnectSaysLeaveAndAReconnectWorks) {
    joinScripted(*client, host, recorder);
    client->disconnect();
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::disconnectedText));
    EXPECT_FALSE(recorder.last().isReady);
    // The slot belongs to the connection and must not outlive it in the snapshot.
    EXPECT_FALSE(recorder.last().slot.has_value());
    EXPECT_TRUE(host.waitFor(MessageKind::leave));
    EXPECT_TRUE(waitUntil([&] { return host.controlClosed; }));

    joinScripted(*client, host, recorder);
    EXPECT_EQ(recorder.last().message, SessionClient::connectedText);
    // The count runs over the host's whole life: one connection for each of the two joins, with
    // the same code accepted again after the leave.
    EXPECT_EQ(host.controlConnections, 2);
}

// The leave completes after the voice already handed over has been counted; a connect made right
// after it is a new connection that the leave must not end.
TEST_F(SessionClientJoin, ConnectRightAfterDisconnectKeepsTheNewConnection) {
    joinScripted(*client, host, recorder);
    ScriptedHost other;
    // Deliberately not followed by a wait: the next join has to start while the leave may still be
    // under way.
    client->disconnect();
    joinScripted(*client, other, recorder);
    // The text for a disconnect may rightly appear before the new connection is ready, so the
    // search for it starts here.
    const std::size_t ready = recorder.snapshots.size();
    settle();
    EXPECT_TRUE(host.waitFor(MessageKind::leave)) << "the first host is told";
    EXPECT_FALSE(published(SessionClient::disconnectedText, ready));
    EXPECT_TRUE(recorder.last().isReady);
    EXPECT_EQ(other.count(MessageKind::leave), 0u);
}

TEST_F(SessionClientJoin, ServiceThatCannotBeResolvedLosesTheConnection) {
    // No DNS-SD daemon can be reached on this bus address.
    const QByteArray saved = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // An unset variable and an empty one both read as an empty byte array, so whether it was set
    // is kept separately. The end of the test uses this to choose between restoring and removing
    // it.
    const bool had = qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quaverly-test-bus");
    client->connect(SessionClientEndpoint::service("Quaverly"), host.code, "Ada");
    // Unlike a code that does not parse, a service that cannot be found is discovered after the
    // attempt has begun, so the connecting text comes first.
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::connectingText));
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::connectionLostText));
    // The text shown is the same as when a host ends the room, so the failure value is what tells
    // the two apart.
    EXPECT_EQ(recorder.last().failure, ClientFailure::noDnsDaemon);
    if (had) qputenv("DBUS_SYSTEM_BUS_ADDRESS", saved);
    else qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(SessionClientJoin, LateMessagesOfAnEndedConnectionAreIgnored) {
    joinScripted(*client, host, recorder);
    client->disconnect();
    ASSERT_TRUE(recorder.waitForMessage(SessionClient::disconnectedText));
    const std::size_t from = recorder.snapshots.size();
    // Thirty seconds is past both the five-second pong limit and the ten-second join limit, so a
    // timer left over from the old connection would come due here.
    clock->advance(30.0);  // heartbeat, time-out and gain timers of the old connection
    settle();
    EXPECT_EQ(recorder.snapshots.size(), from);
    // A heartbeat that kept rescheduling itself could go unnoticed in the snapshots but would
    // still leave a task on the clock.
    EXPECT_EQ(clock->pendingTasks(), 0u);
}

}  // namespace
}  // namespace quaverly::test
