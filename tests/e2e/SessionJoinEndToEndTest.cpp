// Joining our host with our client: the handshake, a full room, wrong codes, teardowns from both
// sides, reconnecting, the heartbeat against the host's liveness rule, and DNS-SD.
#include <QProcess>

#include "core/PairingCode.h"
#include "e2e/SessionEndToEndFixture.h"
#include "support/Wait.h"

namespace quaverly::test {
namespace {

TEST_F(SessionEndToEnd, JoinShowsConnectedAndTheHostAdmitsTheSinger) {
    startHost();
    auto singer = makeSinger();
    const HostSnapshot invite = join(*singer, "Ada\tLovelace");

    const ClientSnapshot& ready = singer->last();
    EXPECT_EQ(ready.message, "Connected. Tap Start microphone when ready.");
    EXPECT_TRUE(ready.isMuted);
    EXPECT_EQ(ready.slot, 0u);
    EXPECT_TRUE(ready.epoch.has_value());
    EXPECT_TRUE(ready.supportsSingerControls);
    EXPECT_EQ(ready.vocalGainDB, 12.0f);
    EXPECT_EQ(ready.playback, PlaybackInfo{});

    // The host lists the singer, told its owner the starting boost and offers a new code.
    ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return s.singers.size() == 1 && s.port != 0; }));
    const HostSnapshot room = hostState();
    EXPECT_EQ(room.singers[0].id, 0u);
    EXPECT_EQ(room.singers[0].name, "AdaLovelace");
    EXPECT_TRUE(room.singers[0].muted);
    EXPECT_NE(room.code, invite.code);
    EXPECT_EQ(vocalGains(), (std::vector<std::pair<std::uint32_t, float>>{{0, 12.0f}}));
}

TEST_F(SessionEndToEnd, SecondSingerGetsSlotOneAndAThirdFindsTheRoomClosed) {
    startHost();
    auto first = makeSinger();
    auto second = makeSinger();
    join(*first, "One");
    const HostSnapshot lastInvite = join(*second, "Two");
    EXPECT_EQ(second->last().slot, 1u);
    ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return s.singers.size() == 2; }));
    EXPECT_EQ(hostState().message, "Two singers connected");
    EXPECT_EQ(hostState().port, 0);
    EXPECT_TRUE(hostState().code.empty());

    // With both slots taken the host has no listener at all: the last code shown admits nobody.
    auto third = makeSinger();
    third->client->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", lastInvite.port), lastInvite.code, "Three");
    ASSERT_TRUE(third->waitForMessage(SessionClient::connectionLostText));
    EXPECT_FALSE(third->last().isReady);
    EXPECT_EQ(third->last().failure, ClientFailure::connectionRefused);
    settle();
    EXPECT_TRUE(first->last().isReady);
    EXPECT_TRUE(second->last().isReady);
    EXPECT_EQ(hostState().singers.size(), 2u);
}

TEST_F(SessionEndToEnd, WrongCodesFail) {
    startHost();
    const HostSnapshot invite = hostState();
    auto singer = makeSinger();

    // A typing mistake: the checksum no longer matches.
    std::string mistyped = invite.code;
    for (char symbol : PairingCode::alphabet) {
        mistyped[0] = symbol;
        auto parsed = PairingCode::parse(mistyped);
        if (!parsed && parsed.error() == PairingCodeError::invalidChecksum) break;
    }
    singer->client->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", invite.port), mistyped, "Ada");
    ASSERT_TRUE(singer->waitForMessage(SessionClient::invalidCodeText));

    // A well-formed code of another room cannot complete the handshake.
    std::size_t from = singer->snapshots.size();
    singer->client->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", invite.port), PairingCode::generate(),
                            "Ada");
    ASSERT_TRUE(singer->waitFor(
        [](const ClientSnapshot& s) {
            return s.message == SessionClient::connectionLostText || s.message == SessionClient::timedOutText;
        },
        from));
    EXPECT_FALSE(singer->last().isReady);
    settle();
    EXPECT_TRUE(hostState().singers.empty());
    EXPECT_EQ(hostState().code, invite.code);  // nobody was admitted
}

TEST_F(SessionEndToEnd, HostStoppingEndsTheClient) {
    startHost();
    auto singer = makeSinger();
    join(*singer);
    goLive(*singer);
    const std::size_t from = singer->snapshots.size();
    host->stop();
    // The host closes the audio and the control channel together; the client stops its voice on
    // the first it notices, waits for the control channel's close and says once that the room has
    // ended (not that the audio failed).
    ASSERT_TRUE(singer->waitFor([](const ClientSnapshot& s) { return !s.isReady; }, from));
    const ClientSnapshot ended = singer->last();
    EXPECT_EQ(ended.message, SessionClient::connectionLostText);
    EXPECT_EQ(ended.failure, ClientFailure::hostEndedRoom);
    EXPECT_TRUE(ended.isMuted);
    EXPECT_FALSE(ended.slot.has_value());
    settle();
    EXPECT_EQ(singer->snapshots.size(), from + 1);
}

TEST_F(SessionEndToEnd, DisconnectMakesTheHostOfferANewCode) {
    startHost();
    auto singer = makeSinger();
    join(*singer);
    ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return s.singers.size() == 1 && s.port != 0; }));
    const std::string offered = hostState().code;

    singer->client->disconnect();
    ASSERT_TRUE(singer->waitForMessage(SessionClient::disconnectedText));
    EXPECT_FALSE(singer->last().isReady);
    ASSERT_TRUE(waitForHost([&](const HostSnapshot& s) {
        return s.singers.empty() && s.port != 0 && !s.code.empty() && s.code != offered;
    }));
}

TEST_F(SessionEndToEnd, ReconnectAfterTeardownWorks) {
    startHost();
    auto singer = makeSinger();
    const HostSnapshot first = join(*singer);
    host->stop();
    ASSERT_TRUE(singer->waitFor([](const ClientSnapshot& s) { return !s.isReady; }));
    ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return s.message == "Session ended"; }));

    host->start();
    waitForInvite(first.code);
    join(*singer, "Again");
    EXPECT_EQ(singer->last().message, SessionClient::connectedText);
    EXPECT_EQ(singer->last().slot, 0u);
    goLive(*singer);

    singer->client->disconnect();
    ASSERT_TRUE(singer->waitForMessage(SessionClient::disconnectedText));
    ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return s.singers.empty() && s.port != 0; }));
    join(*singer, "Once more");
    ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return s.singers.size() == 1; }));
    EXPECT_EQ(hostState().singers[0].name, "Once more");
}

TEST_F(SessionEndToEnd, HeartbeatKeepsTheSingerInTheRoom) {
    startHost();
    auto singer = makeSinger();
    join(*singer);
    // Every second the client pings and the host answers; the host's liveness rule (more than 5 s
    // without a message) never strikes.
    for (int second = 1; second <= 8; ++second) {
        const std::size_t clientFrom = singer->snapshots.size();
        const std::size_t hostFrom = hostSnapshots.size();
        clock->advance(1.0);
        ASSERT_TRUE(waitUntil([&] { return singer->snapshots.size() > clientFrom && hostSnapshots.size() > hostFrom; }))
            << second;
    }
    EXPECT_TRUE(singer->last().isReady);
    EXPECT_EQ(hostState().singers.size(), 1u);
}

// The room's DNS-SD name, as avahi-browse reports it for the instance on `port`.
std::optional<std::string> serviceNameOnPort(quint16 port) {
    QProcess browse;
    browse.start(QStringLiteral("avahi-browse"), {QStringLiteral("-rtp"), QStringLiteral("_quaverly._tcp")});
    if (!browse.waitForFinished(10000)) return std::nullopt;
    for (const QString& line : QString::fromUtf8(browse.readAllStandardOutput()).split(u'\n')) {
        const QStringList fields = line.split(u';');
        if (fields.size() < 9 || fields[0] != QStringLiteral("=") || fields[8] != QString::number(port)) continue;
        // Decimal escapes of bytes (\032 for a space) and backslash escapes of punctuation.
        QString name;
        const QString raw = fields[3];
        for (qsizetype i = 0; i < raw.size(); ++i) {
            if (raw[i] != u'\\' || i + 1 >= raw.size()) {
                name += raw[i];
            } else if (i + 3 < raw.size() && raw[i + 1].isDigit() && raw[i + 2].isDigit() && raw[i + 3].isDigit()) {
                name += QChar(raw.mid(i + 1, 3).toInt());
                i += 3;
            } else {
                name += raw[++i];
            }
        }
        return name.toStdString();
    }
    return std::nullopt;
}

TEST_F(SessionEndToEnd, JoinsTheServiceFoundThroughDnsSd) {
    ASSERT_TRUE(qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS"))
        << "DBUS_SYSTEM_BUS_ADDRESS is not set: run through scripts/test, which starts the private Avahi daemon";
    startHost();
    const HostSnapshot invite = hostState();
    // Other programs' rooms may be advertised on the same daemon at the same time (and then carry a
    // renamed instance name): find ours by its port.
    std::optional<std::string> name;
    ASSERT_TRUE(waitUntil([&] { return bool(name = serviceNameOnPort(invite.port)); }, std::chrono::seconds(20)))
        << "the room was not advertised";

    auto singer = makeSinger();
    singer->client->connect(SessionClientEndpoint::service(*name), invite.code, "Ada");
    ASSERT_TRUE(singer->waitFor([](const ClientSnapshot& s) { return s.isReady; }))
        << (singer->snapshots.empty() ? "no snapshot" : singer->last().message);
    ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return s.singers.size() == 1; }));
}

}  // namespace
}  // namespace quaverly::test
