// The controller driving a real player: mpv with its MPRIS plugin, on a null audio output, playing
// tagged files made for the test, on the program's own session bus. mpv names itself "mpv".
#include <csignal>
#include <memory>

#include <QDBusMessage>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "player/MprisPlayer.h"
#include "player/SpotifyController.h"
#include "PlayerTestSupport.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;
using test::refreshed;
using test::performed;

// SetUp checks that this file exists before it starts mpv, so a machine without the plugin fails
// at once with a setup hint and not after the 20 s wait for a bus name.
const QString mprisPlugin = QStringLiteral("/usr/lib/mpv-mpris/mpris.so");

// One generated audio file: its name in the temporary directory, the tags written into it and the
// pitch of its tone in hertz.
struct Track {
    const char* file;
    const char* title;
    const char* artist;
    int frequency;
};
// The order matters: SetUp appends the files to mpv's playlist in this order, and the tests rely
// on tracks[0] playing first and tracks[1] and tracks[2] following.
const Track tracks[] = {
    {"one.flac", "Quaverly Test One", "First Artist", 330},
    {"two.flac", "Quaverly Test Two", "Second Artist", 440},
    {"three.flac", "Quaverly Test Three", "Third Artist", 550},
};

::testing::AssertionResult run(const QString& program, const QStringList& args) {
    QProcess process;
    // Merged, so that the failure message below also holds what the tool wrote to standard error.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    // waitForFinished is also false when the program could not be started. The exit status is
    // tested before the exit code because the code means nothing after a crash.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return ::testing::AssertionFailure() << program.toStdString() << " " << args.join(u' ').toStdString()
                                             << " failed: " << process.readAll().toStdString();
    return ::testing::AssertionSuccess();
}

// Each test gets a fresh mpv, its own files and a new controller, so a pause or track change in
// one test does not reach the next.
class MpvPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::privateSessionBus());
        for (const char* tool : {"mpv", "sox", "metaflac"})
            ASSERT_FALSE(QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                << tool << " is missing: run scripts/setup";
        ASSERT_TRUE(QFileInfo::exists(mprisPlugin)) << "mpv-mpris is missing: run scripts/setup";
        ASSERT_TRUE(media.isValid());

        QStringList files;
        for (const Track& t : tracks) {
            const QString path = media.filePath(QLatin1String(t.file));
            // With -n sox reads no input and synthesizes a 60 s mono tone. That is long beside the
            // 15 s a state wait may take, so a track should change because of a command and not
            // because it ran out.
            ASSERT_TRUE(run(QStringLiteral("sox"), {"-n", "-r", "8000", "-c", "1", path, "synth", "60", "sine",
                                                    QString::number(t.frequency)}));
            ASSERT_TRUE(run(QStringLiteral("metaflac"), {QStringLiteral("--set-tag=TITLE=") + QLatin1String(t.title),
                                                         QStringLiteral("--set-tag=ARTIST=") + QLatin1String(t.artist),
                                                         path}));
            files << path;
        }

        mpv.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mpv.setStandardOutputFile(QProcess::nullDevice());
        // Has to come before start(), because the modifier runs in the child process between fork
        // and exec.
        test::dieWithTest(mpv);
        // --no-config keeps the user's own mpv settings out of the test, and the endless playlist
        // loop with --idle=yes keeps the player running, so it ends only when it is told to.
        mpv.start(QStringLiteral("mpv"), QStringList{"--no-config", "--no-video", "--ao=null", "--no-terminal",
                                                     "--idle=yes", "--loop-playlist=inf",
                                                     "--script=" + mprisPlugin} + files);
        ASSERT_TRUE(mpv.waitForStarted(10000));
        // The plugin takes org.mpris.MediaPlayer2.mpv, or an instance name if another mpv has it.
        ASSERT_TRUE(waitUntil([&] { return findBusName(); }, 20s))
            << "mpv did not appear on the session bus";

        // Set to the name this very process owns, and before the controller is built, so that
        // another mpv on the same bus is not the one named.
        qputenv(MprisPlayer::busNameVariable, busName.toUtf8());
        controller = std::make_shared<SpotifyController>();
        ASSERT_TRUE(test::accessGranted(*controller)) << "access is granted to the bus name's owner";
    }

    // GoogleTest also calls this after a fatal failure in SetUp, so mpv may never have been
    // started; a test may also have ended it already.
    void TearDown() override {
        // Comes before the early return, since the environment belongs to the whole program and
        // would carry over into the next test.
        qunsetenv(MprisPlayer::busNameVariable);
        if (mpv.state() == QProcess::NotRunning) return;
        mpv.terminate();
        if (!mpv.waitForFinished(5000)) {
            mpv.kill();
            mpv.waitForFinished(5000);
        }
    }

    // Finds the name by process id and stores it in busName. If another mpv with pid 100 owns the
    // plain name and ours has pid 200, the plain name is passed over and the instance name owned
    // by 200 is taken.
    bool findBusName() {
        const QString preferred = QStringLiteral("org.mpris.MediaPlayer2.mpv");
        QStringList candidates{preferred};
        QDBusMessage list = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                           QStringLiteral("/org/freedesktop/DBus"),
                                                           QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
        const QDBusMessage names = QDBusConnection::sessionBus().call(list, QDBus::Block, 2000);
        // A failed call has no string list in its first argument, which gives an empty list here,
        // so just the plain name is tried. The added dot keeps out names that merely begin with
        // the same letters.
        for (const QString& name : names.arguments().value(0).toStringList())
            if (name.startsWith(preferred + u'.')) candidates << name;
        for (const QString& name : candidates)
            if (test::ownerPid(name) == mpv.processId()) busName = name;
        return !busName.isEmpty();
    }

    // Polls the now-playing state until it satisfies the condition.
    ::testing::AssertionResult waitForState(const std::function<bool(const PlaybackInfo&)>& condition,
                                            const char* what) {
        // Kept outside the lambda so that the failure message can show the last state polled.
        PlaybackInfo last;
        if (waitUntil([&] { return condition(last = refreshed(*controller)); }, 15s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no " << what << "; last state: available " << last.available
                                             << ", title \"" << last.title << "\", artist \"" << last.artist
                                             << "\", playing " << (last.isPlaying ? (*last.isPlaying ? "yes" : "no") : "-")
                                             << ", reason \"" << last.reason.value_or("") << "\"";
    }

    // The returned function keeps a reference to the track, so the track must outlive it; the
    // callers pass elements of the static array. It does not look at isPlaying.
    static std::function<bool(const PlaybackInfo&)> showing(const Track& t) {
        return [&t](const PlaybackInfo& info) {
            return info.available && info.title == t.title && info.artist == t.artist && !info.reason;
        };
    }

    QTemporaryDir media;
    QProcess mpv;
    QString busName;
    std::shared_ptr<SpotifyController> controller;
};

TEST_F(MpvPlayerTest, RefreshShowsTheTaggedTrackPlaying) {
    EXPECT_TRUE(controller->runningCheck());
    EXPECT_EQ(controller->player().name, "mpv") << "its MPRIS Identity";
    // Both conditions sit in one predicate, so they have to hold in the same refresh.
    EXPECT_TRUE(waitForState(
        [](const PlaybackInfo& info) { return showing(tracks[0])(info) && info.isPlaying == true; },
        "first track playing"));
}

TEST_F(MpvPlayerTest, PlayPauseAndTrackCommandsChangeThePlayer) {
    ASSERT_TRUE(waitForState(showing(tracks[0]), "first track"));
    // playPause toggles, so the test has to begin from a playing state: the first command must
    // then pause and the second play again.
    ASSERT_TRUE(waitForState([](const PlaybackInfo& info) { return info.isPlaying == true; }, "playing"));

    using Result = SpotifyController::CommandResult;
    // The result answers for the command alone; the change in the player is waited for separately
    // by polling.
    EXPECT_EQ(performed(*controller, PlaybackAction::playPause), (Result{true, std::nullopt}));
    EXPECT_TRUE(waitForState([](const PlaybackInfo& info) { return info.isPlaying == false; }, "pause"));
    EXPECT_EQ(performed(*controller, PlaybackAction::playPause), (Result{true, std::nullopt}));
    EXPECT_TRUE(waitForState([](const PlaybackInfo& info) { return info.isPlaying == true; }, "playing again"));

    EXPECT_EQ(performed(*controller, PlaybackAction::next), (Result{true, std::nullopt}));
    EXPECT_TRUE(waitForState(showing(tracks[1]), "second track after next"));
    EXPECT_EQ(performed(*controller, PlaybackAction::next), (Result{true, std::nullopt}));
    EXPECT_TRUE(waitForState(showing(tracks[2]), "third track after next"));
    // Steps back from tracks[2], so tracks[1] is expected and not the first track.
    EXPECT_EQ(performed(*controller, PlaybackAction::previous), (Result{true, std::nullopt}));
    EXPECT_TRUE(waitForState(showing(tracks[1]), "second track after previous"));
}

TEST_F(MpvPlayerTest, QuittingPlayerIsNoLongerRunningAndIsNamedAsBefore) {
    // Makes sure the controller has seen mpv running with a track before it quits.
    ASSERT_TRUE(waitForState(showing(tracks[0]), "first track"));
    mpv.terminate();
    ASSERT_TRUE(mpv.waitForFinished(10000));
    // The process has ended, but the controller's view may lag behind, hence the polling.
    EXPECT_TRUE(waitUntil([&] { return !test::located(*controller).running; }, 10s));
    // Without a player the title carries its name, the artist is empty, the playing state is
    // unknown and the reason tells the user what to do.
    EXPECT_EQ(refreshed(*controller), PlaybackInfo(false, "mpv on your computer", "", std::nullopt,
                                                   "Open mpv on your computer to choose a song."));
}

}  // namespace
}  // namespace quaverly
