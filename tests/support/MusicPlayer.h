#pragma once
// mpv with its MPRIS plugin, playing one tagged song on a loop with no sound, on the run's
// session bus: the desktop music player of tests that need a real one.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <csignal>
#include <sys/prctl.h>

namespace quaverly::test {

inline const QString mprisPlugin = QStringLiteral("/usr/lib/mpv-mpris/mpris.so");

inline ::testing::AssertionResult run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return ::testing::AssertionFailure() << program.toStdString() << " failed: " << process.readAll().toStdString();
    return ::testing::AssertionSuccess();
}

// mpv playing one tagged file on a loop, with no sound, on the run's session bus.
class MusicPlayer {
public:
    struct Song {
        QString title = QStringLiteral("Fault Song");
        QString artist = QStringLiteral("Test Band");
        bool paused = false;  // loaded, but paused from the start
    };

    explicit MusicPlayer(const QString& directory) : MusicPlayer(directory, Song{}) {}
    MusicPlayer(const QString& directory, const Song& tags) {
        static int made = 0;  // several players may share the directory
        const QString song = directory + QStringLiteral("/song%1.flac").arg(++made);
        EXPECT_TRUE(run(QStringLiteral("sox"), {"-n", "-r", "8000", "-c", "1", song, "synth", "60", "sine", "330"}));
        EXPECT_TRUE(run(QStringLiteral("metaflac"),
                        {"--set-tag=TITLE=" + tags.title, "--set-tag=ARTIST=" + tags.artist, song}));
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        QStringList arguments{"--no-config", "--no-video", "--ao=null", "--no-terminal", "--idle=yes",
                              "--loop-playlist=inf", "--script=" + mprisPlugin};
        if (tags.paused) arguments << QStringLiteral("--pause");
        process_.start(QStringLiteral("mpv"), arguments << song);
        EXPECT_TRUE(process_.waitForStarted(10000));
    }
    ~MusicPlayer() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(pid_t(process_.processId()), SIGCONT);
        process_.kill();
        process_.waitForFinished(5000);
    }

    int processId() const { return int(process_.processId()); }

    // The bus name the plugin took: org.mpris.MediaPlayer2.mpv, or an instance name of it when
    // another test's mpv holds that one.
    QString busName() const {
        QDBusConnection bus = QDBusConnection::sessionBus();
        auto ask = [&](const QString& member, const QVariantList& arguments) {
            QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                               QStringLiteral("/org/freedesktop/DBus"),
                                                               QStringLiteral("org.freedesktop.DBus"), member);
            call.setArguments(arguments);
            return bus.call(call, QDBus::Block, 2000);
        };
        const QString preferred = QStringLiteral("org.mpris.MediaPlayer2.mpv");
        for (const QString& name : ask(QStringLiteral("ListNames"), {}).arguments().value(0).toStringList()) {
            if (name != preferred && !name.startsWith(preferred + u'.')) continue;
            const auto owner = ask(QStringLiteral("GetConnectionUnixProcessID"), {name}).arguments().value(0).toUInt();
            if (owner == process_.processId()) return name;
        }
        return {};
    }

    // Calls one method of its player interface ("PlayPause", "Next", ...); true when it answered.
    bool call(const QString& method) const {
        const QString name = busName();
        if (name.isEmpty()) return false;
        const QDBusMessage reply = QDBusConnection::sessionBus().call(
            QDBusMessage::createMethodCall(name, QStringLiteral("/org/mpris/MediaPlayer2"),
                                           QStringLiteral("org.mpris.MediaPlayer2.Player"), method),
            QDBus::Block, 5000);
        return reply.type() == QDBusMessage::ReplyMessage;
    }

private:
    QProcess process_;
};

}  // namespace quaverly::test
