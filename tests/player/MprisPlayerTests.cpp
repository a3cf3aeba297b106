// The default operations over MPRIS, against fake_mpris_player on the private session bus: the
// exact calls made, the metadata mapping, a stopped, a hung and a vanished player.
#include <csignal>
#include <memory>

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "player/MprisPlayer.h"
#include "player/PlayerScripts.h"
#include "player/SpotifyController.h"
#include "PlayerTestSupport.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;
using Items = std::vector<std::string>;
using Result = SpotifyController::CommandResult;

const QString fakeInterface = QStringLiteral("org.quaverly.FakePlayer");
const std::string notResponding = "Spotify isn\u2019t responding. Check it on your computer.";
const std::string commandFailed = "Spotify couldn\u2019t complete that action. Check the player on your computer.";

PlaybackInfo unavailable(const std::string& reason) {
    return PlaybackInfo(false, "Spotify on your computer", "", std::nullopt, reason);
}

// One fake player process owning its own bus name.
class FakePlayerProcess {
public:
    explicit FakePlayerProcess(QString busName) : busName_(std::move(busName)) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        test::dieWithTest(process_);
        process_.start(QStringLiteral(FAKE_MPRIS_PLAYER), {busName_});
    }
    ~FakePlayerProcess() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGCONT);
        process_.kill();
        process_.waitForFinished(5000);
    }

    ::testing::AssertionResult ready() {
        if (!process_.waitForStarted(5000)) return ::testing::AssertionFailure() << "fake player did not start";
        const qint64 pid = process_.processId();
        if (!waitUntil([&] { return test::ownerPid(busName_) == pid; }, 10s))
            return ::testing::AssertionFailure() << "fake player did not take " << busName_.toStdString();
        return ::testing::AssertionSuccess();
    }

    QDBusMessage control(const QString& member, const QVariantList& args = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(busName_, QStringLiteral("/org/mpris/MediaPlayer2"),
                                                           fakeInterface, member);
        call.setArguments(args);
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    }
    void setStatus(const QString& status) { EXPECT_EQ(control("SetStatus", {status}).type(), QDBusMessage::ReplyMessage); }
    void setMetadata(const QVariantMap& metadata) {
        EXPECT_EQ(control("SetMetadata", {QVariant::fromValue(metadata)}).type(), QDBusMessage::ReplyMessage);
    }
    void setFailing(bool failing) { EXPECT_EQ(control("SetFailing", {failing}).type(), QDBusMessage::ReplyMessage); }
    QStringList takeCalls() {
        const QDBusMessage reply = control("Calls");
        control("ClearCalls");
        return reply.arguments().value(0).toStringList();
    }

    void hang() { ::kill(static_cast<pid_t>(process_.processId()), SIGSTOP); }
    void resume() { ::kill(static_cast<pid_t>(process_.processId()), SIGCONT); }
    void vanish() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    std::int32_t pid() const { return static_cast<std::int32_t>(process_.processId()); }

private:
    QString busName_;
    QProcess process_;
};

QString uniqueBusName(const char* role) {
    static int counter = 0;
    return QStringLiteral("org.mpris.MediaPlayer2.quaverly%1_p%2_%3")
        .arg(QLatin1String(role))
        .arg(QCoreApplication::applicationPid())
        .arg(++counter);
}

QVariantMap track(const QVariant& title, const QVariant& artist) {
    QVariantMap metadata{{QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath("/org/quaverly/t/1"))}};
    if (title.isValid()) metadata.insert(QStringLiteral("xesam:title"), title);
    if (artist.isValid()) metadata.insert(QStringLiteral("xesam:artist"), artist);
    return metadata;
}

class MprisPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::privateSessionBus());
        busName = uniqueBusName("fake");
        fake = std::make_unique<FakePlayerProcess>(busName);
        ASSERT_TRUE(fake->ready());
        // The controller's defaults pick the player from the environment at construction.
        qputenv(MprisPlayer::busNameVariable, busName.toUtf8());
        controller = std::make_shared<SpotifyController>();
        qunsetenv(MprisPlayer::busNameVariable);
    }

    // The controller with access granted through the bus (the player's process ID checks out).
    void grantAccess() {
        std::optional<bool> granted;
        controller->checkAccess(true, [&](bool value) { granted = value; });
        ASSERT_TRUE(waitUntil([&] { return granted.has_value(); }, 10s));
        ASSERT_TRUE(*granted);
        ASSERT_TRUE(controller->hasAccess());
    }

    QString busName;
    std::unique_ptr<FakePlayerProcess> fake;
    std::shared_ptr<SpotifyController> controller;
};

TEST_F(MprisPlayerTest, StatusReadsTwoPropertiesAndNothingElse) {
    EXPECT_TRUE(controller->runningCheck());
    grantAccess();
    EXPECT_EQ(fake->takeCalls(), QStringList{}) << "the access check asks only the bus";
    fake->setMetadata(track(QStringLiteral("Song"), QStringList{QStringLiteral("A"), QStringLiteral("B")}));

    EXPECT_EQ(controller->refresh(), PlaybackInfo(true, "Song", "A, B", true, std::nullopt));
    EXPECT_EQ(fake->takeCalls(), (QStringList{QStringLiteral("Get org.mpris.MediaPlayer2.Player PlaybackStatus"),
                                              QStringLiteral("Get org.mpris.MediaPlayer2.Player Metadata")}));
}

TEST_F(MprisPlayerTest, MetadataAndStateMapToTheStatusAnswer) {
    const MprisPlayer player(busName);
    const struct {
        const char* name;
        QString status;
        QVariantMap metadata;
        Items items;
    } cases[] = {
        {"one artist", "Playing", track(QStringLiteral("T\u00e9l\u00e9 \u266b"), QStringList{QStringLiteral("Solo")}),
         {"T\u00e9l\u00e9 \u266b", "Solo", "playing"}},
        {"three artists", "Paused", track(QStringLiteral("T"), QStringList{"X", "Y", "Z"}), {"T", "X, Y, Z", "paused"}},
        {"artist as one text", "Playing", track(QStringLiteral("T"), QStringLiteral("Only")), {"T", "Only", "playing"}},
        {"no title", "Playing", track({}, QStringList{"A"}), {"", "A", "playing"}},
        {"no artist", "Paused", track(QStringLiteral("T"), {}), {"T", "", "paused"}},
        {"no track at all", "Playing", QVariantMap{}, {"playing"}},
        {"stopped", "Stopped", track(QStringLiteral("T"), QStringList{"A"}),
         {"Spotify", "Choose a song on your computer", "stopped"}},
        {"not an MPRIS state", "Buffering", track(QStringLiteral("T"), QStringList{"A"}), {"T", "A", "Buffering"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->setStatus(c.status);
        fake->setMetadata(c.metadata);
        fake->takeCalls();
        const auto result = player.execute(PlayerScripts::statusScript());
        ASSERT_TRUE(result.hasValue());
        EXPECT_EQ(result.value(), c.items);
        // A stopped player is not asked for its track.
        EXPECT_EQ(fake->takeCalls().size(), c.status == QLatin1String("Stopped") ? 1 : 2);
    }
}

TEST_F(MprisPlayerTest, RefreshShowsStoppedEmptyAndUnknownStates) {
    grantAccess();
    fake->setStatus(QStringLiteral("Stopped"));
    EXPECT_EQ(controller->refresh(), PlaybackInfo(true, "Spotify", "Choose a song on your computer", false, std::nullopt));
    fake->setStatus(QStringLiteral("Paused"));
    fake->setMetadata(track({}, QStringList{"A"}));
    EXPECT_EQ(controller->refresh(), PlaybackInfo(true, "Spotify", "A", false, std::nullopt));
    fake->setMetadata({});
    EXPECT_EQ(controller->refresh(), unavailable("Choose a song in Spotify on your computer."));
    fake->setStatus(QStringLiteral("Buffering"));
    fake->setMetadata(track(QStringLiteral("T"), QStringList{"A"}));
    EXPECT_EQ(controller->refresh(), unavailable("Choose a song in Spotify on your computer."));
    fake->setFailing(true);
    EXPECT_EQ(controller->refresh(), unavailable(notResponding));
}

TEST_F(MprisPlayerTest, CommandsCallTheirMethodOnce) {
    grantAccess();
    const struct {
        PlaybackAction action;
        const char* call;
    } cases[] = {
        {PlaybackAction::previous, "org.mpris.MediaPlayer2.Player.Previous"},
        {PlaybackAction::playPause, "org.mpris.MediaPlayer2.Player.PlayPause"},
        {PlaybackAction::next, "org.mpris.MediaPlayer2.Player.Next"},
    };
    fake->takeCalls();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(controller->perform(c.action), (Result{true, std::nullopt}));
        EXPECT_EQ(fake->takeCalls(), QStringList{QString::fromLatin1(c.call)});
    }
    fake->setFailing(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(controller->perform(c.action), (Result{false, commandFailed}));
        EXPECT_EQ(fake->takeCalls(), QStringList{QString::fromLatin1(c.call)});
    }
    // The play/pause call reached the player: its state flipped.
    fake->setFailing(false);
    fake->setStatus(QStringLiteral("Paused"));
    EXPECT_EQ(controller->perform(PlaybackAction::playPause), (Result{true, std::nullopt}));
    EXPECT_EQ(controller->refresh().isPlaying, true);
}

TEST_F(MprisPlayerTest, AnyOtherScriptFailsWithoutACall) {
    const MprisPlayer player(busName);
    const std::string status = PlayerScripts::statusScript();
    const std::string others[] = {
        "",
        status + "\n",
        status.substr(0, status.size() - 1),
        PlayerScripts::commandScript("pause"),
        PlayerScripts::commandScript("next track") + "\n",
        PlayerScripts::commandScript("Next Track"),
        "tell application id \"com.spotify.client\" to quit",
    };
    fake->takeCalls();
    for (const auto& script : others) {
        SCOPED_TRACE(script);
        EXPECT_FALSE(player.execute(script).hasValue());
    }
    EXPECT_EQ(fake->takeCalls(), QStringList{});
}

TEST_F(MprisPlayerTest, HungPlayerTimesOutAfterOneAndTwoSeconds) {
    grantAccess();
    fake->hang();
    EXPECT_TRUE(controller->runningCheck()) << "the bus still knows the player";

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(controller->refresh(), unavailable(notResponding));
    const double statusWait = test::secondsSince(start);
    EXPECT_GE(statusWait, 0.9);
    EXPECT_LT(statusWait, 1.8);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(controller->perform(PlaybackAction::next), (Result{false, commandFailed}));
    const double commandWait = test::secondsSince(start);
    EXPECT_GE(commandWait, 1.9);
    EXPECT_LT(commandWait, 2.8);
    std::printf("hung player: status gave up after %.3f s, command after %.3f s\n", statusWait, commandWait);

    // Once it runs again it answers again (the calls that timed out are delivered late; the
    // player acts on them, but their answers are dropped).
    fake->resume();
    EXPECT_TRUE(waitUntil([&] { return controller->refresh().available; }, 10s));
}

TEST_F(MprisPlayerTest, VanishedPlayerIsNotRunning) {
    grantAccess();
    const std::int32_t pid = fake->pid();
    fake->vanish();
    ASSERT_TRUE(waitUntil([&] { return !controller->runningCheck(); }, 10s));
    EXPECT_EQ(controller->refresh(), unavailable("Open Spotify on your computer to choose a song."));
    EXPECT_EQ(controller->perform(PlaybackAction::playPause), (Result{false, "Open Spotify on your computer first."}));

    const MprisPlayer player(busName);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(player.execute(PlayerScripts::statusScript()).hasValue());
    EXPECT_FALSE(player.execute(PlayerScripts::commandScript("playpause")).hasValue());
    EXPECT_LT(test::secondsSince(start), 0.5) << "an unknown name answers at once";
    EXPECT_EQ(player.processIdentifier(), std::nullopt);
    EXPECT_EQ(player.permissionRequest(pid, true), -600);

    std::optional<bool> granted;
    controller->checkAccess(true, [&](bool value) { granted = value; });
    EXPECT_EQ(granted, false) << "answered at once";
    EXPECT_FALSE(controller->hasAccess());
}

TEST_F(MprisPlayerTest, AccessFollowsTheOwnersProcessId) {
    const MprisPlayer player(busName);
    EXPECT_TRUE(player.isRunning());
    EXPECT_EQ(player.processIdentifier(), fake->pid());
    EXPECT_EQ(player.permissionRequest(fake->pid(), true), 0);
    EXPECT_EQ(player.permissionRequest(fake->pid(), false), 0) << "there is no dialog to ask";
    EXPECT_EQ(player.permissionRequest(fake->pid() + 1, true), -600) << "another process owns the name";
    const MprisPlayer nobody(uniqueBusName("nobody"));
    EXPECT_FALSE(nobody.isRunning());
    EXPECT_EQ(nobody.processIdentifier(), std::nullopt);
    EXPECT_EQ(nobody.permissionRequest(fake->pid(), true), -600);
}

TEST(MprisPlayerConfiguration, BusNameFromEnvironmentThenSettingThenDefault) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    qunsetenv(MprisPlayer::busNameVariable);
    EXPECT_EQ(MprisPlayer::configuredBusName(), QStringLiteral("org.mpris.MediaPlayer2.spotify"));

    QSettings(QStringLiteral("Quaverly"), QStringLiteral("Quaverly"))
        .setValue(QStringLiteral("playerBusName"), QStringLiteral("org.mpris.MediaPlayer2.mpv"));
    EXPECT_EQ(MprisPlayer::configuredBusName(), QStringLiteral("org.mpris.MediaPlayer2.mpv"));

    qputenv(MprisPlayer::busNameVariable, "org.mpris.MediaPlayer2.vlc.instance42");
    EXPECT_EQ(MprisPlayer::configuredBusName(), QStringLiteral("org.mpris.MediaPlayer2.vlc.instance42"));

    // Names that are not MPRIS player names are ignored, in either place.
    for (const char* bad : {"org.freedesktop.DBus", "org.mpris.MediaPlayer2.", "org.mpris.MediaPlayer2.1player",
                            "org.mpris.MediaPlayer2.a b", ":1.42", "org.mpris.MediaPlayer2..x"}) {
        SCOPED_TRACE(bad);
        qputenv(MprisPlayer::busNameVariable, bad);
        EXPECT_EQ(MprisPlayer::configuredBusName(), QStringLiteral("org.mpris.MediaPlayer2.mpv"));
        QSettings(QStringLiteral("Quaverly"), QStringLiteral("Quaverly"))
            .setValue(QStringLiteral("playerBusName"), QString::fromLatin1(bad));
        EXPECT_EQ(MprisPlayer::configuredBusName(), QStringLiteral("org.mpris.MediaPlayer2.spotify"));
        QSettings(QStringLiteral("Quaverly"), QStringLiteral("Quaverly"))
            .setValue(QStringLiteral("playerBusName"), QStringLiteral("org.mpris.MediaPlayer2.mpv"));
    }
    qunsetenv(MprisPlayer::busNameVariable);
    EXPECT_FALSE(MprisPlayer::isValidPlayerBusName(QStringLiteral("org.mpris.MediaPlayer2.") + QString(240, u'x')));
}

}  // namespace
}  // namespace quaverly
