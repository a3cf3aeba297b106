// The command-line singer against our host (in this process, on a manual clock): it joins by join
// link, sings its tone and leaves with the exact count of packets that went out; every way of
// failing says what failed; in a terminal its keys drive mute, boost and playback; a bad command
// line is refused.
#include <QTcpServer>

#include "core/PairingCode.h"

#include "e2e/SessionEndToEndFixture.h"
#include "e2e/SingerProcess.h"
#include "support/Wait.h"

namespace quaverly::test {
namespace {

QString linkTo(const HostSnapshot& invite) {
    return QStringLiteral("quaverly://join?host=127.0.0.1&port=%1&code=%2")
        .arg(invite.port)
        .arg(QString::fromStdString(invite.code));
}

std::size_t sentCount(const QString& output) {
    const qsizetype at = output.lastIndexOf(QStringLiteral("quaverly-singer: Sent "));
    if (at < 0) return 0;
    return output.mid(at + 22).section(u' ', 0, 0).toULongLong();
}

TEST_F(SessionEndToEnd, SingerToolJoinsSingsAndLeaves) {
    startHost();
    const HostSnapshot invite = hostState();
    const SingerRun run = runSinger({linkTo(invite), QStringLiteral("--name"), QStringLiteral("Tool"),
                                     QStringLiteral("--tone"), QStringLiteral("440"), QStringLiteral("--unmute"),
                                     QStringLiteral("--boost"), QStringLiteral("6"), QStringLiteral("--seconds"),
                                     QStringLiteral("1")});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    for (const char* line : {"quaverly-singer: Connecting securely\u2026",
                             "quaverly-singer: Connected. Tap Start microphone when ready.",
                             "quaverly-singer: Joined in slot 0", "quaverly-singer: Microphone live",
                             "quaverly-singer: Disconnected"})
        EXPECT_TRUE(run.output.contains(QString::fromUtf8(line))) << line << "\n" << run.output.toStdString();

    // A second of voice is 200 packets (a burst beyond the four datagrams in flight is dropped by
    // the singer and not counted). The count said at the end is what went out: never fewer than
    // the host received. The host may miss the last few, which it still had to read when the
    // "leave" on the control channel overtook them.
    const std::size_t sent = sentCount(run.output);
    EXPECT_LE(sent, 200u) << run.output.toStdString();
    EXPECT_GE(sent, 150u) << run.output.toStdString();
    ASSERT_TRUE(waitUntil([&] { return audioCount() + 8 >= sent; })) << audioCount() << " of " << sent;
    settle();
    const std::vector<AudioPacket> packets = audioPackets();
    EXPECT_LE(packets.size(), sent);
    for (std::size_t i = 1; i < packets.size(); ++i) {
        ASSERT_EQ(packets[i].epoch, packets[0].epoch);
        ASSERT_GT(packets[i].sequence, packets[i - 1].sequence);
    }
    ASSERT_FALSE(vocalGains().empty());
    EXPECT_EQ(vocalGains().back(), std::make_pair(std::uint32_t(0), 6.0f)) << "--boost reached the host";
    // The singer left: the host offers a new code to nobody in particular.
    ASSERT_TRUE(waitForHost([&](const HostSnapshot& s) { return s.singers.empty() && s.port != 0 && s.code != invite.code; }));
}

TEST_F(SessionEndToEnd, SingerToolRefusesABadCommandLine) {
    for (const QStringList& arguments :
         {QStringList{QStringLiteral("https://example.com")}, QStringList{QStringLiteral("--host"), QStringLiteral("h")},
          QStringList{}, QStringList{QStringLiteral("--code"), QStringLiteral("C"), QStringLiteral("--tone"), QStringLiteral("440"),
                                     QStringLiteral("--file"), QStringLiteral("x.wav")},
          QStringList{QStringLiteral("--code"), QStringLiteral("C"), QStringLiteral("--boost"), QStringLiteral("25")},
          QStringList{QStringLiteral("--code"), QStringLiteral("C"), QStringLiteral("--loop")}}) {
        const SingerRun run = runSinger(arguments);
        EXPECT_EQ(run.exitCode, 2) << arguments.join(u' ').toStdString();
        EXPECT_FALSE(run.output.trimmed().isEmpty());
    }
}

// Every failure keeps the singer's status text and adds the cause; the exit status is 1.
TEST_F(SessionEndToEnd, SingerToolSaysWhatFailed) {
    startHost();
    const HostSnapshot invite = hostState();
    std::string mistyped = invite.code;
    for (char symbol : PairingCode::alphabet) {
        mistyped.back() = symbol;
        if (!PairingCode::parse(mistyped)) break;  // the checksum no longer holds
    }
    ASSERT_FALSE(PairingCode::parse(mistyped));
    quint16 closedPort = 0;
    {
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        closedPort = server.serverPort();
    }
    const QString port = QString::number(invite.port);
    const QString code = QString::fromStdString(invite.code);
    const QString lost = QString::fromUtf8(SessionClient::connectionLostText);
    struct Case {
        const char* what;
        QStringList arguments;
        std::map<std::string, std::string> environment;
        QString status;
        QString cause;  // empty: no cause line
    };
    const std::vector<Case> cases = {
        {"a mistyped code", {"--host", "127.0.0.1", "--port", port, "--code", QString::fromStdString(mistyped)}, {},
         QString::fromUtf8(SessionClient::invalidCodeText), {}},
        {"another room's code", {"--host", "127.0.0.1", "--port", port, "--code",
                                 QString::fromStdString(PairingCode::generate())}, {},
         lost, "The secure handshake failed: the code is wrong or expired."},
        {"a closed port", {"--host", "127.0.0.1", "--port", QString::number(closedPort), "--code", code}, {},
         lost, "Connection refused: nothing listens on that port (the room is full or closed, or its code has changed)."},
        {"an unknown host", {"--host", "no-such-host.invalid", "--port", port, "--code", code}, {}, lost,
         "Host not found."},
        {"an unknown room name", {"--code", code, "--service", "No Such Room"}, {},
         "No room called \"No Such Room\" on the local network.", "No such room on the local network."},
        {"no Avahi daemon", {"--code", code}, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quaverly-bus"}},
         "Could not look for rooms.", "No Avahi daemon is running: rooms on the local network cannot be found."},
    };
    for (const Case& c : cases) {
        SingerProcess::Options options;
        options.environment = c.environment;
        const SingerRun run = runSinger(c.arguments, options);
        EXPECT_EQ(run.exitCode, 1) << c.what << "\n" << run.output.toStdString();
        EXPECT_TRUE(run.output.contains("quaverly-singer: " + c.status + "\n")) << c.what << "\n" << run.output.toStdString();
        if (c.cause.isEmpty())
            EXPECT_FALSE(run.output.contains(QStringLiteral("Cause:"))) << c.what << "\n" << run.output.toStdString();
        else
            EXPECT_TRUE(run.output.contains("quaverly-singer: Cause: " + c.cause + "\n"))
                << c.what << "\n" << run.output.toStdString();
    }
    EXPECT_TRUE(hostState().singers.empty());
}

// A full room listens for nobody: a code handed out before the second singer came is refused.
TEST_F(SessionEndToEnd, SingerToolCannotJoinAFullRoom) {
    startHost();
    auto first = makeSinger();
    join(*first, "Ada");
    const HostSnapshot invite = waitForInvite();
    auto second = makeSinger();
    join(*second, "Bea");
    ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return s.singers.size() == 2 && s.port == 0; }));
    const SingerRun run = runSinger({linkTo(invite)});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.output.contains(QStringLiteral("quaverly-singer: Cause: Connection refused")))
        << run.output.toStdString();
}

TEST_F(SessionEndToEnd, SingerToolSaysWhenTheHostEndsTheRoom) {
    startHost();
    SingerProcess singer({linkTo(hostState()), QStringLiteral("--tone"), QStringLiteral("440"), QStringLiteral("--unmute")});
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("quaverly-singer: Microphone live"))) << singer.output().toStdString();
    host->stop();
    EXPECT_EQ(singer.waitForExit(), 1);
    EXPECT_TRUE(singer.output().contains(QStringLiteral("quaverly-singer: Cause: The host ended the room.\n")))
        << singer.output().toStdString();
    EXPECT_FALSE(singer.output().contains(QString::fromUtf8(SessionClient::audioFailedText))) << singer.output().toStdString();
}

// In a terminal the keys drive the room: m, + and -, n, space and b, then q leaves.
TEST_F(SessionEndToEnd, SingerToolKeysDriveMuteBoostAndPlayback) {
    startHost();
    host->updatePlayback(PlaybackInfo(true, "Song", "Artist", true));
    SingerProcess singer({linkTo(hostState()), QStringLiteral("--tone"), QStringLiteral("440"), QStringLiteral("--name"),
                          QStringLiteral("Keys")},
                         SingerProcess::Options{.terminal = true, .environment = {}});
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("Now playing: Song \u2014 Artist (playing)"))) << singer.output().toStdString();
    ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return s.singers.size() == 1 && s.singers[0].muted; }));

    auto hostSinger = [&](auto condition) {
        return waitForHost([&](const HostSnapshot& s) { return s.singers.size() == 1 && condition(s.singers[0]); });
    };
    singer.type("m");
    ASSERT_TRUE(hostSinger([](const SingerSnapshot& s) { return !s.muted; })) << singer.output().toStdString();
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("LIVE")));
    ASSERT_TRUE(waitUntil([&] { return audioCount() > 20; })) << "a live singer's tone arrives";

    singer.type("+");
    ASSERT_TRUE(waitUntil([&] { return !vocalGains().empty() && vocalGains().back().second == 13.0f; }));
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("boost 13 dB")));
    singer.type("-");
    ASSERT_TRUE(waitUntil([&] { return vocalGains().back().second == 12.0f; }));

    const std::vector<std::pair<const char*, PlaybackAction>> commands = {{"n", PlaybackAction::next},
                                                                          {" ", PlaybackAction::playPause}};
    for (const auto& [key, action] : commands) {
        const std::size_t before = playbackActions.size();
        singer.type(key);
        ASSERT_TRUE(waitUntil([&] { return playbackActions.size() == before + 1; })) << "key '" << key << "'";
        EXPECT_EQ(playbackActions.back(), action) << "key '" << key << "'";
    }
    // A fifth control within a second is refused by the host; the view shows why.
    singer.type("b");
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("Last control error: Please wait before changing controls again")))
        << singer.output().toStdString();
    clock->advance(1.0);
    const std::size_t before = playbackActions.size();
    singer.type("b");
    ASSERT_TRUE(waitUntil([&] { return playbackActions.size() == before + 1; }));
    EXPECT_EQ(playbackActions.back(), PlaybackAction::previous);

    singer.type("m");
    ASSERT_TRUE(hostSinger([](const SingerSnapshot& s) { return s.muted; }));
    singer.type("q");
    EXPECT_EQ(singer.waitForExit(), 0) << singer.output().toStdString();
    EXPECT_TRUE(singer.output().contains(QStringLiteral("Sent "))) << singer.output().toStdString();
    ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return s.singers.empty(); }));
}

}  // namespace
}  // namespace quaverly::test
