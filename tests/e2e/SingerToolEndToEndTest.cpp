// The command-line singer against our host (in this process, on a manual clock): it joins by join
// link, sings its tone and leaves with the exact count of packets that went out, also when the
// room ends; every way of failing says what failed (could not connect, lost, removed); in a
// terminal its keys drive mute, boost and playback, and a sound file holds its place while muted;
// it names its microphone as the host does; a bad command line is refused; it says its version.
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtEndian>
#include <cstring>
#include <nlohmann/json.hpp>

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

// The count said in the last "Sent N audio packets" line (on any display that says lines); 0
// without one.
std::size_t sentCount(const QString& output) {
    static const QRegularExpression said(QStringLiteral("Sent (\\d+) audio packets\\r*\\n"));
    std::size_t count = 0;
    for (auto it = said.globalMatch(output); it.hasNext();) count = it.next().captured(1).toULongLong();
    return count;
}

// The terminal view's last "N packets sent"; nothing if it never showed one.
std::optional<std::size_t> lastShownCount(const QString& output) {
    const qsizetype at = output.lastIndexOf(QStringLiteral(" packets sent"));
    if (at < 0) return std::nullopt;
    qsizetype start = at;
    while (start > 0 && output[start - 1].isDigit()) --start;
    return output.mid(start, at - start).toULongLong();
}

// A mono 48 kHz 16-bit WAV file whose every sample tells where in the file it is: a ramp from 0
// to half scale over `seconds`.
constexpr double rampPeak = 0.5;
void writeRamp(const QString& path, double seconds) {
    const auto frames = std::uint32_t(seconds * 48000);
    QByteArray data(44 + 2 * qsizetype(frames), '\0');
    auto* bytes = reinterpret_cast<uchar*>(data.data());
    auto put32 = [&](int at, std::uint32_t v) { qToLittleEndian<std::uint32_t>(v, bytes + at); };
    auto put16 = [&](int at, std::uint16_t v) { qToLittleEndian<std::uint16_t>(v, bytes + at); };
    std::memcpy(bytes, "RIFF", 4);
    put32(4, std::uint32_t(data.size() - 8));
    std::memcpy(bytes + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);          // PCM
    put16(22, 1);          // mono
    put32(24, 48000);
    put32(28, 48000 * 2);  // bytes a second
    put16(32, 2);          // bytes a frame
    put16(34, 16);
    std::memcpy(bytes + 36, "data", 4);
    put32(40, frames * 2);
    for (std::uint32_t k = 0; k < frames; ++k)
        put16(44 + 2 * int(k), std::uint16_t(std::int16_t(std::lround(rampPeak * 32767.0 * k / frames))));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(data), data.size());
}

// Where in a ramp file of `seconds` a packet's first sample comes from, in seconds.
double placeInRamp(const AudioPacket& packet, double seconds) {
    return double(packet.samples.front()) / (rampPeak * 32767.0) * seconds;
}

// The last line of a --json run, parsed.
nlohmann::json lastJson(const QString& output) {
    return nlohmann::json::parse(output.trimmed().section(u'\n', -1).toStdString(), nullptr, false);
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
                             "quaverly-singer: Joined as Microphone 1", "quaverly-singer: Microphone live",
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

TEST_F(SessionEndToEnd, SingerToolSaysItsVersion) {
    for (const char* option : {"--version", "-v"}) {
        const SingerRun run = runSinger({QString::fromUtf8(option)});
        EXPECT_EQ(run.exitCode, 0) << option;
        EXPECT_EQ(run.output, QStringLiteral("quaverly-singer " QUAVERLY_VERSION "\n")) << option;
    }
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

// A connection that never reached the room says so, with its cause in the same line (never
// "Connection lost", which is for a room that was joined); a failure before any connection keeps
// its own text and adds the cause. The exit status is 1.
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
         "Could not connect: the secure handshake failed: the code is wrong or expired.", {}},
        {"a closed port", {"--host", "127.0.0.1", "--port", QString::number(closedPort), "--code", code}, {},
         "Could not connect: connection refused: nothing listens on that port (the room is full or closed, or its "
         "code has changed).", {}},
        {"an unknown host", {"--host", "no-such-host.invalid", "--port", port, "--code", code}, {},
         "Could not connect: host not found.", {}},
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
        EXPECT_FALSE(run.output.contains(lost)) << c.what << "\n" << run.output.toStdString();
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
    EXPECT_TRUE(run.output.contains(QStringLiteral("quaverly-singer: Could not connect: connection refused")))
        << run.output.toStdString();
}

// The room ends while the singer sings: every display says the connection was lost and why, and
// still says how many packets went out (at least as many as the host received).
TEST_F(SessionEndToEnd, SingerToolSaysWhenTheHostEndsTheRoom) {
    enum class Display { lines, json, terminal };
    std::string previous;
    for (const Display display : {Display::lines, Display::json, Display::terminal}) {
        SCOPED_TRACE(int(display));
        host->start();
        const HostSnapshot invite = waitForInvite(previous);
        previous = invite.code;
        const std::size_t heardBefore = audioCount();
        QStringList arguments{linkTo(invite), QStringLiteral("--tone"), QStringLiteral("440"), QStringLiteral("--unmute")};
        if (display == Display::json) arguments << QStringLiteral("--json");
        SingerProcess singer(arguments, SingerProcess::Options{.terminal = display == Display::terminal, .environment = {}});
        ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return s.singers.size() == 1 && !s.singers[0].muted; }))
            << singer.output().toStdString();
        ASSERT_TRUE(waitUntil([&] { return audioCount() > heardBefore + 20; })) << singer.output().toStdString();
        host->stop();
        ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return s.message == "Session ended"; }));
        EXPECT_EQ(singer.waitForExit(), 1) << singer.output().toStdString();
        const QString output = singer.output();
        const std::size_t heard = audioCount() - heardBefore;
        EXPECT_FALSE(output.contains(QString::fromUtf8(SessionClient::audioFailedText))) << output.toStdString();
        if (display == Display::json) {
            const nlohmann::json last = lastJson(output);
            ASSERT_FALSE(last.is_discarded()) << output.toStdString();
            EXPECT_EQ(last["message"], SessionClient::connectionLostText);
            EXPECT_EQ(last["failure"], "The host ended the room.");
            EXPECT_GE(last["packetsSent"].get<std::size_t>(), heard) << output.toStdString();
            continue;
        }
        EXPECT_TRUE(output.contains(QString::fromUtf8(SessionClient::connectionLostText))) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("Cause: The host ended the room.")));
        EXPECT_GT(sentCount(output), 0u) << output.toStdString();
        EXPECT_GE(sentCount(output), heard) << output.toStdString();
        if (display == Display::terminal) {
            // The status left on the screen keeps the count.
            EXPECT_GE(lastShownCount(output).value_or(0), heard) << output.toStdString();
        }
    }
}

// The computer lets a singer go: the singer says it was removed, not that the room ended.
TEST_F(SessionEndToEnd, SingerToolSaysWhenTheComputerRemovesIt) {
    startHost();
    auto first = makeSinger();
    const HostSnapshot used = join(*first, "Ada");
    const HostSnapshot invite = waitForInvite(used.code);
    SingerProcess singer({linkTo(invite), QStringLiteral("--tone"), QStringLiteral("440"), QStringLiteral("--unmute")});
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("quaverly-singer: Joined as Microphone 2\n")))
        << singer.output().toStdString();
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("quaverly-singer: Microphone live"))) << singer.output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return audioCount() > 20; }));
    host->remove(1);
    EXPECT_EQ(singer.waitForExit(), 1) << singer.output().toStdString();
    const QString output = singer.output();
    EXPECT_TRUE(output.contains(QStringLiteral("quaverly-singer: ") + QString::fromUtf8(SessionHost::removedText) +
                                QStringLiteral("\n")))
        << output.toStdString();
    EXPECT_FALSE(output.contains(QString::fromUtf8(SessionClient::connectionLostText))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("Cause:"))) << output.toStdString();
    EXPECT_GT(sentCount(output), 20u) << output.toStdString();
    // The other singer stays.
    ASSERT_TRUE(waitForHost([](const HostSnapshot& s) { return s.singers.size() == 1 && s.singers[0].id == 0; }));
    EXPECT_TRUE(first->last().isReady);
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
    // The terminal says which key starts the microphone, and names the microphone as the host does.
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("Connected. Press m to start the microphone.")))
        << singer.output().toStdString();
    EXPECT_FALSE(singer.output().contains(QStringLiteral("Tap Start microphone"))) << singer.output().toStdString();
    EXPECT_TRUE(singer.output().contains(QStringLiteral("Joined as Microphone 1"))) << singer.output().toStdString();
    EXPECT_TRUE(singer.output().contains(QStringLiteral("Microphone 1 \u00b7 muted"))) << singer.output().toStdString();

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

// A sound file plays only while it is heard: joined muted, it has not moved when the singer goes
// live a second later, and muted again it resumes where it stopped.
TEST_F(SessionEndToEnd, SingerToolFileHoldsItsPlaceWhileMuted) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString file = directory.filePath(QStringLiteral("ramp.wav"));
    constexpr double seconds = 8.0;
    writeRamp(file, seconds);
    startHost();
    SingerProcess singer({linkTo(hostState()), QStringLiteral("--file"), file},
                         SingerProcess::Options{.terminal = true, .environment = {}});
    ASSERT_TRUE(singer.waitForOutput(QStringLiteral("Connected. Press m to start the microphone.")))
        << singer.output().toStdString();
    auto hostSinger = [&](bool muted) {
        return waitForHost([&](const HostSnapshot& s) { return s.singers.size() == 1 && s.singers[0].muted == muted; });
    };
    ASSERT_TRUE(hostSinger(true));
    // Live for a stretch of `packets`; returns what the host received of that stretch (one epoch).
    auto singFor = [&](std::size_t packets) {
        const std::size_t before = audioCount();
        singer.type("m");
        EXPECT_TRUE(hostSinger(false)) << singer.output().toStdString();
        EXPECT_TRUE(waitUntil([&] { return audioCount() >= before + packets; })) << singer.output().toStdString();
        singer.type("m");
        EXPECT_TRUE(hostSinger(true)) << singer.output().toStdString();
        settle();  // the last packets of the stretch are in
        std::vector<AudioPacket> stretch = audioPackets();
        stretch.erase(stretch.begin(), stretch.begin() + std::ptrdiff_t(before));
        return stretch;
    };

    settle(std::chrono::seconds(1));  // muted: the file must not move meanwhile
    const std::vector<AudioPacket> first = singFor(40);
    ASSERT_GE(first.size(), 40u);
    EXPECT_LT(placeInRamp(first.front(), seconds), 0.05) << "the file starts when the voice is heard";

    settle(std::chrono::seconds(1));
    const std::vector<AudioPacket> second = singFor(40);
    ASSERT_GE(second.size(), 40u);
    EXPECT_NE(second.front().epoch, first.front().epoch);
    const double stopped = placeInRamp(first.back(), seconds);
    const double resumed = placeInRamp(second.front(), seconds);
    EXPECT_GT(resumed, stopped) << "resumed, not started again";
    EXPECT_LT(resumed - stopped, 0.1) << "resumed where it stopped (" << stopped << " s), not " << resumed << " s";

    singer.type("q");
    EXPECT_EQ(singer.waitForExit(), 0) << singer.output().toStdString();
}

}  // namespace
}  // namespace quaverly::test
