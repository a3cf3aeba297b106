// The desktop music player hanging (mpv with its MPRIS plugin, stopped with SIGSTOP) while two
// singers are in the room: a playback command answers with a time-out text, the singers' own
// state shows why, and nothing else waits for the player: the other singer's mute control, the
// voices, and the heartbeat that keeps the singers joined.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QStandardPaths>
#include <csignal>
#include <sys/prctl.h>

#include "faults/ProcessFaultsFixture.h"
#include "support/MusicPlayer.h"
#include "support/Wait.h"

namespace quaverly::test::faults {
namespace {

// The player's time-out texts, as the singers see them, naming the player as it names itself
// (mpv's MPRIS Identity is "mpv").
const QString commandFailed = QStringLiteral("mpv couldn\u2019t complete that action. Check the player on your computer.");
const QString notResponding = QStringLiteral("mpv isn\u2019t responding. Check it on your computer.");
// Whether the singer printed the text after position `mark` of its output.
bool printedAfter(SingerProcess& singer, qsizetype mark, const QString& text) {
    return singer.output().indexOf(text, mark) >= 0;
}

TEST_F(ProcessFaultsTest, AHungMusicPlayerAnswersWithItsTimeOutTextsAndHoldsUpNothingElse) {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected())
        << "needs the run's session bus (scripts/services/dbus-session)";
    for (const char* tool : {"mpv", "sox", "metaflac"})
        ASSERT_FALSE(QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) << tool << ": run scripts/setup";
    ASSERT_TRUE(QFileInfo::exists(mprisPlugin)) << "mpv-mpris: run scripts/setup";
    QTemporaryDir media;
    ASSERT_TRUE(media.isValid());
    MusicPlayer player(media.path());
    QString busName;
    ASSERT_TRUE(waitUntil([&] { return !(busName = player.busName()).isEmpty(); }, 20s)) << "mpv is not on the bus";

    openRoom({{QStringLiteral("QUAVERLY_PLAYER_BUS_NAME"), busName}});
    ASSERT_TRUE(host->waitFor(
        [](const nlohmann::json& s) { return s["playback"].value("title", std::string()) == "Fault Song"; }, 20s))
        << "the host never saw the player";
    auto presser = join("Ada", 440.0, {.live = true, .terminal = true});
    auto muter = join("Bea", 660.0, {.live = false, .terminal = true});
    ASSERT_TRUE(presser.process.waitForOutput(QStringLiteral("Now playing: Fault Song \u2014 Test Band (playing)")))
        << presser.process.output().toStdString();
    ASSERT_TRUE(muter.process.waitForOutput(QStringLiteral("\u00b7 muted"))) << muter.process.output().toStdString();
    MonitorRecorder recorder(speaker);
    const qsizetype presserMark = presser.process.output().size();
    const qsizetype muterMark = muter.process.output().size();
    const std::size_t from = host->lines().size();

    ASSERT_EQ(::kill(player.processId(), SIGSTOP), 0);
    const auto stopped = Clock::now();
    presser.process.type("n");
    muter.process.type("m");

    // The mute control is the host thread's own business: answered at once, not after the
    // player's time-out. (An unmute, because the singer shows it only once the host has answered.)
    ASSERT_TRUE(waitUntil([&] { return printedAfter(muter.process, muterMark, QStringLiteral("\u00b7 LIVE")); }, 10s))
        << muter.process.output().mid(muterMark).toStdString();
    const double unmuted = secondsBetween(stopped, Clock::now());
    reportFigure("unmuteAnsweredAfterSeconds", unmuted);
    EXPECT_LT(unmuted, 1.5) << "the mute control waited for the player";

    // The command ends with one of the time-out texts: the command's own (2 s), or, when the host's
    // once-every-2-s status read (1 s time-out) found the player hung first, the reason it gives.
    QString answer;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const QString& text : {commandFailed, notResponding})
                if (printedAfter(presser.process, presserMark, QStringLiteral("Last control error: ") + text))
                    answer = text;
            return !answer.isEmpty();
        },
        10s))
        << presser.process.output().mid(presserMark).toStdString();
    reportFigure("commandAnsweredAfterSeconds", secondsBetween(stopped, Clock::now()));
    RecordProperty("commandAnswer", answer.toStdString());
    ASSERT_TRUE(waitUntil(
        [&] {
            return printedAfter(presser.process, presserMark,
                                QStringLiteral("Now playing: not available (") + notResponding + QStringLiteral(")"));
        },
        10s))
        << presser.process.output().mid(presserMark).toStdString();

    // The voices play on meanwhile (both: no single pitch to measure).
    expectHeard(recorder, recorder.frames(), anyPitch, 10s);

    // Hung for longer than the singers' own liveness limit (5 s without a "pong" ends their
    // connection): both stay joined, so the host thread kept answering their heartbeats.
    waitUntil([&] { return secondsBetween(stopped, Clock::now()) >= 7.0; }, 10s);
    for (auto* singer : {&presser.process, &muter.process}) {
        const QString since = singer->output().mid(singer == &presser.process ? presserMark : muterMark);
        EXPECT_FALSE(since.contains(QStringLiteral("Connection lost")) || since.contains(QStringLiteral("Cause:")) ||
                     since.contains(QStringLiteral("Computer disconnected")))
            << since.toStdString();
    }
    const auto& lines = host->lines();
    ASSERT_GT(lines.size(), from);
    for (std::size_t i = from; i < lines.size(); ++i)
        EXPECT_TRUE(singerNamed(lines[i].state, "Ada") && singerNamed(lines[i].state, "Bea")) << lines[i].state.dump();
    EXPECT_TRUE(host->waitFor(
        [](const nlohmann::json& s) {
            const auto* bea = singerNamed(s, "Bea");
            return bea != nullptr && !(*bea)["muted"].get<bool>();
        },
        5s, from));

    // Running again, the player is shown again.
    const qsizetype resumed = presser.process.output().size();
    ASSERT_EQ(::kill(player.processId(), SIGCONT), 0);
    EXPECT_TRUE(waitUntil(
        [&] { return printedAfter(presser.process, resumed, QStringLiteral("Now playing: Fault Song \u2014 Test Band")); },
        15s))
        << presser.process.output().mid(resumed).toStdString();
}

}  // namespace
}  // namespace quaverly::test::faults
