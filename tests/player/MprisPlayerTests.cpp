// The default operations over MPRIS, against fake_mpris_player on the program's own session bus:
// the exact calls made, the metadata mapping, the player's name, a stopped, a hung and a vanished
// player, and the main thread never waiting for any of them.
#include <csignal>
#include <memory>

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "player/MprisPlayer.h"
#include "player/PlayerScripts.h"
#include "player/SpotifyController.h"
#include "PlayerTestSupport.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;
using test::refreshed;
using test::performed;
using test::FakePlayerProcess;
using Items = std::vector<std::string>;
using Result = SpotifyController::CommandResult;

// The fake names itself "Fake Jukebox": every text uses that, not its bus name.
const std::string notResponding = "Fake Jukebox isn\u2019t responding. Check it on your computer.";
// Expected both when the player answers a command with an error and when it does not answer in
// time.
const std::string commandFailed = "Fake Jukebox couldn\u2019t complete that action. Check the player on your computer.";

// The full answer for a player that cannot be used: the player's name stands in the title, the
// artist is empty, and whether it plays is unknown (nullopt) rather than false.
PlaybackInfo unavailable(const std::string& reason) {
    return PlaybackInfo(false, "Fake Jukebox on your computer", "", std::nullopt, reason);
}

// An invalid QVariant leaves its key out altogether, which is how the cases without a title or
// artist are made. The track ID is there in any case, so track({}, {}) still differs from an empty
// map.
QVariantMap track(const QVariant& title, const QVariant& artist) {
    QVariantMap metadata{{QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath("/org/quaverly/t/1"))}};
    if (title.isValid()) metadata.insert(QStringLiteral("xesam:title"), title);
    if (artist.isValid()) metadata.insert(QStringLiteral("xesam:artist"), artist);
    return metadata;
}

// What one asynchronous operation of MprisPlayer answers, waited for; `missing` when none comes.
template <typename T, typename Start>
T answerOf(Start start, T missing = T{}) {
    std::optional<T> answer;
    start([&](T value) { answer = std::move(value); });
    // This check comes before any waiting, so an answer found here was given during start itself.
    EXPECT_FALSE(answer.has_value()) << "answered inside the call";
    EXPECT_TRUE(waitUntil([&] { return answer.has_value(); }, 10s));
    // Handing back missing after a time-out lets the caller go on to its own expectations without
    // dereferencing an empty optional.
    return answer ? std::move(*answer) : std::move(missing);
}

// When no answer comes, the result is a plain failure, so callers can check hasValue in either
// case.
MprisPlayer::ScriptResult executed(const MprisPlayer& player, const std::string& script) {
    return answerOf<MprisPlayer::ScriptResult>([&](auto done) { player.execute(script, done); },
                                               Unexpected{ScriptFailure::failed});
}

// The main thread's lateness: a 10 ms timer, and the most any tick came late.
class LoopLag {
public:
    // The ticks are delivered by the main thread's event loop, so a blocked thread delays them. A
    // block of one second shows up as a gap of about 1000 ms and a lateness of about 990 ms.
    LoopLag() {
        // A precise timer keeps to the millisecond, so that the lateness measured is the loop's
        // and not the timer's own slack.
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            // A gap of 35 ms between two ticks counts as 25 ms late. The first tick has nothing to
            // compare with and only sets last_; a tick that comes early gives a negative figure
            // and leaves worst_ alone.
            if (last_ >= 0) worst_ = std::max(worst_, (now - last_) / 1000000.0 - 10.0);
            last_ = now;
        });
        // The clock has to run before the timer starts, since every tick reads it.
        clock_.start();
        timer_.start(10);
    }
    // A delay is counted when the next tick arrives, so one still going on at the time of this
    // call is not included.
    double worstMs() const { return worst_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    double worst_ = 0;
};

// Each test gets its own player process under its own bus name, so a player that one test hangs,
// stops or sets to failing is not met by the next.
class MprisPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::privateSessionBus());
        busName = test::uniqueBusName("fake");
        fake = std::make_unique<FakePlayerProcess>(busName, QStringLiteral("Fake Jukebox"));
        // The player must be on the bus before a controller looks for it.
        ASSERT_TRUE(fake->ready());
        // The controller's defaults read the choice of player at every look.
        qputenv(MprisPlayer::busNameVariable, busName.toUtf8());
        controller = std::make_shared<SpotifyController>();
    }

    void TearDown() override {
        qunsetenv(MprisPlayer::busNameVariable);
        // The controller is released here, ahead of the fake, which as a member lasts until the
        // fixture itself is destroyed.
        controller.reset();
        test::settle(20ms);
    }

    // The controller with access granted through the bus (the player's process ID checks out).
    void grantAccess() {
        ASSERT_TRUE(test::accessGranted(*controller));
        ASSERT_TRUE(controller->hasAccess());
    }

    QString busName;
    std::unique_ptr<FakePlayerProcess> fake;
    std::shared_ptr<SpotifyController> controller;
};

TEST_F(MprisPlayerTest, StatusReadsTwoPropertiesAndThePlayersNameOnce) {
    const PlayerPresence found = test::located(*controller);
    EXPECT_TRUE(found.running);
    EXPECT_EQ(found.busName, busName.toStdString());
    EXPECT_EQ(found.name, "Fake Jukebox");
    EXPECT_EQ(found.processIdentifier, fake->pid());
    // takeCalls also empties the record, so each expectation covers just the calls made since the
    // one before. The single GetAll brings the Identity and the DesktopEntry together.
    EXPECT_EQ(fake->takeCalls(), QStringList{QStringLiteral("GetAll org.mpris.MediaPlayer2")})
        << "a look asks the player for its name, once";
    grantAccess();
    EXPECT_EQ(fake->takeCalls(), QStringList{}) << "the access check asks only the bus";
    fake->setMetadata(track(QStringLiteral("Song"), QStringList{QStringLiteral("A"), QStringLiteral("B")}));

    // Several artists are joined into one text with a comma and a space.
    EXPECT_EQ(refreshed(*controller), PlaybackInfo(true, "Song", "A, B", true, std::nullopt));
    // The order matters too: the status is read first, as it decides whether the track is asked
    // for at all.
    EXPECT_EQ(fake->takeCalls(), (QStringList{QStringLiteral("Get org.mpris.MediaPlayer2.Player PlaybackStatus"),
                                              QStringLiteral("Get org.mpris.MediaPlayer2.Player Metadata")}))
        << "the chosen player runs: no other state is read";
}

TEST_F(MprisPlayerTest, MetadataAndStateMapToTheStatusAnswer) {
    // This goes to MprisPlayer directly, so the expected items are its raw answer, before the
    // controller fills in names or turns states into reasons.
    const MprisPlayer player(busName);
    const struct {
        const char* name;
        QString status;
        QVariantMap metadata;
        // The items are the title, the artist and the state, in that order. Without any metadata
        // the state stands alone.
        Items items;
    } cases[] = {
        {"one artist", "Playing", track(QStringLiteral("T\u00e9l\u00e9 \u266b"), QStringList{QStringLiteral("Solo")}),
         {"T\u00e9l\u00e9 \u266b", "Solo", "playing"}},
        {"three artists", "Paused", track(QStringLiteral("T"), QStringList{"X", "Y", "Z"}), {"T", "X, Y, Z", "paused"}},
        {"artist as one text", "Playing", track(QStringLiteral("T"), QStringLiteral("Only")), {"T", "Only", "playing"}},
        {"no title", "Playing", track({}, QStringList{"A"}), {"", "A", "playing"}},
        {"no artist", "Paused", track(QStringLiteral("T"), {}), {"T", "", "paused"}},
        {"no track at all", "Playing", QVariantMap{}, {"playing"}},
        // The controller puts the player's name in the empty title.
        {"stopped", "Stopped", track(QStringLiteral("T"), QStringList{"A"}), {"", "Choose a song on your computer", "stopped"}},
        {"not an MPRIS state", "Buffering", track(QStringLiteral("T"), QStringList{"A"}), {"T", "A", "Buffering"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->setStatus(c.status);
        fake->setMetadata(c.metadata);
        // Drops whatever was recorded before this case, so that the count below covers one script
        // only.
        fake->takeCalls();
        const auto result = executed(player, PlayerScripts::statusScript());
        ASSERT_TRUE(result.hasValue());
        // Playing, Paused and Stopped come back in lower case, while a state unknown to MPRIS is
        // passed on unchanged.
        EXPECT_EQ(result.value(), c.items);
        // A stopped player is not asked for its track.
        EXPECT_EQ(fake->takeCalls().size(), c.status == QLatin1String("Stopped") ? 1 : 2);
    }
}

TEST_F(MprisPlayerTest, RefreshShowsStoppedEmptyAndUnknownStates) {
    grantAccess();
    fake->setStatus(QStringLiteral("Stopped"));
    // A stopped player still counts as available. Its empty title is replaced by the player's
    // name, and the hint takes the artist's place.
    EXPECT_EQ(refreshed(*controller), PlaybackInfo(true, "Fake Jukebox", "Choose a song on your computer", false, std::nullopt));
    fake->setStatus(QStringLiteral("Paused"));
    fake->setMetadata(track({}, QStringList{"A"}));
    // A missing title alone does not make the player unavailable as long as other track data is
    // there.
    EXPECT_EQ(refreshed(*controller), PlaybackInfo(true, "Fake Jukebox", "A", false, std::nullopt));
    fake->setMetadata({});
    // With no track data the answer has only the state in it, and the controller then asks for a
    // song to be chosen.
    EXPECT_EQ(refreshed(*controller), unavailable("Choose a song in Fake Jukebox on your computer."));
    fake->setStatus(QStringLiteral("Buffering"));
    fake->setMetadata(track(QStringLiteral("T"), QStringList{"A"}));
    // MprisPlayer passes this state on, but the controller does not accept it, even with a
    // complete track.
    EXPECT_EQ(refreshed(*controller), unavailable("Choose a song in Fake Jukebox on your computer."));
    fake->setFailing(true);
    EXPECT_EQ(refreshed(*controller), unavailable(notResponding));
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
    // Clears the record so that the first command is compared with its own call alone.
    fake->takeCalls();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(performed(*controller, c.action), (Result{true, std::nullopt}));
        // The list must hold this one call and nothing else, so a command may not read the status
        // before or after it.
        EXPECT_EQ(fake->takeCalls(), QStringList{QString::fromLatin1(c.call)});
    }
    fake->setFailing(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(performed(*controller, c.action), (Result{false, commandFailed}));
        // One call again, although it failed: a command is not retried, which could otherwise skip
        // two songs.
        EXPECT_EQ(fake->takeCalls(), QStringList{QString::fromLatin1(c.call)});
    }
    // The play/pause call reached the player: its state flipped.
    fake->setFailing(false);
    // PlayPause toggles, so the starting state is fixed here; from Paused the flip must lead to
    // Playing.
    fake->setStatus(QStringLiteral("Paused"));
    EXPECT_EQ(performed(*controller, PlaybackAction::playPause), (Result{true, std::nullopt}));
    EXPECT_EQ(refreshed(*controller).isPlaying, true);
}

TEST_F(MprisPlayerTest, AnyOtherScriptFailsWithoutACall) {
    const MprisPlayer player(busName);
    const std::string status = PlayerScripts::statusScript();
    // A script is accepted only when its whole text matches a known one. The near misses here
    // include an added newline, a last character cut off and other capitals.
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
        EXPECT_FALSE(executed(player, script).hasValue());
    }
    // Checked once after the loop, so it covers all the scripts: they are turned down before
    // anything goes to the bus.
    EXPECT_EQ(fake->takeCalls(), QStringList{});
}

// A hung player gives up after the status read's 1 s and the command's 2 s, as before; the main
// thread runs on meanwhile: its 10 ms timer is never late by much.
TEST_F(MprisPlayerTest, HungPlayerTimesOutAfterOneAndTwoSecondsWhileTheMainThreadRunsOn) {
    grantAccess();
    fake->hang();
    // Created only now, so that it measures the two waits below and not the work of setting up.
    const LoopLag lag;

    // The bus library's time-outs run on coarse timers, which may fire up to 5 % early.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(refreshed(*controller), unavailable(notResponding));
    const double statusWait = test::secondsSince(start);
    // One second less 5 % is 0.95 s, and the bound leaves some room below that. The upper bound
    // lies under 2 s, so a second read that also ran into its time-out would be noticed.
    EXPECT_GE(statusWait, 0.85);
    EXPECT_LT(statusWait, 1.8);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(performed(*controller, PlaybackAction::next), (Result{false, commandFailed}));
    const double commandWait = test::secondsSince(start);
    // Two seconds less 5 % is 1.9 s, so a command that used the status read's limit of one second
    // would fail here.
    EXPECT_GE(commandWait, 1.8);
    EXPECT_LT(commandWait, 2.8);
    EXPECT_TRUE(controller->runningCheck()) << "the bus still knows the player";
    std::printf("hung player: status gave up after %.3f s, command after %.3f s; main loop at most %.1f ms late\n",
                statusWait, commandWait, lag.worstMs());
    // Waiting inside the main thread would hold up a tick for about a second or more, far beyond
    // this limit.
    EXPECT_LT(lag.worstMs(), 100.0) << "the main thread waited for the player";

    // Once it runs again it answers again (the calls that timed out are delivered late; the
    // player acts on them, but their answers are dropped).
    fake->resume();
    // Tried repeatedly, because the player first has to work through the calls that piled up while
    // it hung.
    EXPECT_TRUE(waitUntil([&] { return refreshed(*controller).available; }, 10s));
}

TEST_F(MprisPlayerTest, VanishedPlayerIsNotRunningAndKeepsItsName) {
    grantAccess();
    // Taken while the player still runs; the ID is needed further down, after the process has
    // gone.
    const std::int32_t pid = fake->pid();
    fake->vanish();
    ASSERT_TRUE(waitUntil([&] { return !test::located(*controller).running; }, 10s));
    // Still the chosen one: named as it named itself while it ran.
    EXPECT_EQ(refreshed(*controller), unavailable("Open Fake Jukebox on your computer to choose a song."));
    // A command gets its own, shorter text, different from the reason that a refresh gives for the
    // same state.
    EXPECT_EQ(performed(*controller, PlaybackAction::playPause), (Result{false, "Open Fake Jukebox on your computer first."}));

    const MprisPlayer player(busName);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(executed(player, PlayerScripts::statusScript()).hasValue());
    EXPECT_FALSE(executed(player, PlayerScripts::commandScript("playpause")).hasValue());
    // The limit covers both scripts together and is well under either time-out, so neither may
    // have waited for an answer from a player.
    EXPECT_LT(test::secondsSince(start), 0.5) << "an unknown name answers at once";
    EXPECT_EQ(answerOf<std::optional<std::int32_t>>([&](auto done) { player.processIdentifier(done); }), std::nullopt);
    // Even the player's former process ID is turned down once nobody owns the name.
    EXPECT_EQ(player.permissionRequest(pid, true), -600);

    // The optional keeps an answer of false apart from no answer at all.
    std::optional<bool> granted;
    controller->checkAccess(true, [&](bool value) { granted = value; });
    EXPECT_TRUE(waitUntil([&] { return granted.has_value(); }, 5s));
    EXPECT_EQ(granted, false);
    EXPECT_FALSE(controller->hasAccess());
}

TEST_F(MprisPlayerTest, AccessFollowsTheOwnersProcessId) {
    const MprisPlayer player(busName);
    // The process ID is that of the name's current owner on the bus, here the fake's own process.
    EXPECT_EQ(answerOf<std::optional<std::int32_t>>([&](auto done) { player.processIdentifier(done); }), fake->pid());
    EXPECT_EQ(player.permissionRequest(fake->pid(), true), 0);
    EXPECT_EQ(player.permissionRequest(fake->pid(), false), 0) << "there is no dialog to ask";
    // The name still has an owner, but its process ID differs from the one asked about, so the
    // request fails.
    EXPECT_EQ(player.permissionRequest(fake->pid() + 1, true), -600) << "another process owns the name";
    const MprisPlayer nobody(test::uniqueBusName("nobody"));
    EXPECT_EQ(answerOf<std::optional<std::int32_t>>([&](auto done) { nobody.processIdentifier(done); }), std::nullopt);
    // A name that nobody owns gives the same result as a name owned by another process.
    EXPECT_EQ(nobody.permissionRequest(fake->pid(), true), -600);
}

// What a player says about itself goes into texts on the phones: one line, not too long.
TEST(MprisPlayerNames, IdentityAndDesktopEntryAreReadAndTidied) {
    // This test has no fixture, so it must see to the private bus itself.
    ASSERT_TRUE(test::privateSessionBus());
    // A run of white space, control and invisible characters becomes one space, and both ends are
    // trimmed. An identity of 80 characters is cut to 64. A desktop entry that holds a path is
    // dropped as a whole and not shortened to its last part.
    const struct {
        const char* name;
        QString identity, desktopEntry;
        std::string expectedIdentity, expectedEntry;
    } cases[] = {
        {"plain", QStringLiteral("Fake Jukebox"), QStringLiteral("fakejukebox"), "Fake Jukebox", "fakejukebox"},
        {"none given", QString(), QString(), "", ""},
        {"white space and controls", QStringLiteral("  Line\nTwo\t\u200b Three "), QString(), "Line Two Three", ""},
        {"too long", QString(80, u'x'), QString(), std::string(64, 'x'), ""},
        {"not a file name", QStringLiteral("P"), QStringLiteral("../../evil"), "P", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString busName = test::uniqueBusName("named");
        // The names are fixed when the process starts, so each case needs a player of its own.
        FakePlayerProcess fake(busName, c.identity, c.desktopEntry);
        ASSERT_TRUE(fake.ready());
        // This MprisPlayer is a temporary that is gone as soon as describe returns, while the
        // answer comes later. The pending call must therefore not refer back to the object.
        const auto description = answerOf<std::optional<MprisPlayer::Description>>(
            [&](auto done) { MprisPlayer(busName).describe(done); });
        // A player that names nothing still gives a description, with both texts empty; nullopt
        // would mean that it could not be read.
        ASSERT_TRUE(description);
        EXPECT_EQ(description->identity, c.expectedIdentity);
        EXPECT_EQ(description->desktopEntry, c.expectedEntry);
    }
}

TEST(MprisPlayerConfiguration, BusNameFromEnvironmentThenSettingThenNone) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    // Has to come before the first QSettings object is made, since it does not affect existing
    // ones. From here on the settings go to the temporary directory and the user's own stay
    // untouched.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    qunsetenv(MprisPlayer::busNameVariable);
    EXPECT_EQ(MprisPlayer::configuredBusName(), QString()) << "no fixed player: the active one is followed";

    EXPECT_TRUE(MprisPlayer::saveBusName(QStringLiteral("org.mpris.MediaPlayer2.mpv")));
    // Read through a separate QSettings object, which ties the test to the key and the application
    // name under which the choice is stored.
    EXPECT_EQ(QSettings(QStringLiteral("Quaverly"), QStringLiteral("Quaverly")).value(QStringLiteral("playerBusName")),
              QStringLiteral("org.mpris.MediaPlayer2.mpv"));
    EXPECT_EQ(MprisPlayer::configuredBusName(), QStringLiteral("org.mpris.MediaPlayer2.mpv"));

    qputenv(MprisPlayer::busNameVariable, "org.mpris.MediaPlayer2.vlc.instance42");
    // The environment wins while the saved setting stays in place; the loop below falls back to
    // it.
    EXPECT_EQ(MprisPlayer::configuredBusName(), QStringLiteral("org.mpris.MediaPlayer2.vlc.instance42"));

    // Names that are not MPRIS player names are ignored, in either place, and never saved.
    for (const char* bad : {"org.freedesktop.DBus", "org.mpris.MediaPlayer2.", "org.mpris.MediaPlayer2.1player",
                            "org.mpris.MediaPlayer2.a b", ":1.42", "org.mpris.MediaPlayer2..x"}) {
        SCOPED_TRACE(bad);
        qputenv(MprisPlayer::busNameVariable, bad);
        // A bad name in the environment counts as absent, so the saved choice applies.
        EXPECT_EQ(MprisPlayer::configuredBusName(), QStringLiteral("org.mpris.MediaPlayer2.mpv"));
        EXPECT_FALSE(MprisPlayer::saveBusName(QString::fromLatin1(bad)));
        // Writes past saveBusName, which would refuse the name, to see that a bad value already in
        // the settings is ignored when read.
        QSettings(QStringLiteral("Quaverly"), QStringLiteral("Quaverly"))
            .setValue(QStringLiteral("playerBusName"), QString::fromLatin1(bad));
        // Now both places hold the bad name, so no player is configured.
        EXPECT_EQ(MprisPlayer::configuredBusName(), QString());
        // Puts the good name back, because the next round again expects it as the fallback.
        MprisPlayer::saveBusName(QStringLiteral("org.mpris.MediaPlayer2.mpv"));
    }
    qunsetenv(MprisPlayer::busNameVariable);
    EXPECT_TRUE(MprisPlayer::saveBusName({}));
    EXPECT_EQ(MprisPlayer::configuredBusName(), QString()) << "an empty choice removes the setting";
    // The prefix has 23 characters, so this name has 263, more than the 255 that D-Bus allows for
    // a bus name.
    EXPECT_FALSE(MprisPlayer::isValidPlayerBusName(QStringLiteral("org.mpris.MediaPlayer2.") + QString(240, u'x')));

    // Instance names change with every start; the player behind them stays the same.
    const struct {
        const char *chosen, *running;
        bool same;
    } instances[] = {
        {"org.mpris.MediaPlayer2.mpv", "org.mpris.MediaPlayer2.mpv", true},
        {"org.mpris.MediaPlayer2.mpv", "org.mpris.MediaPlayer2.mpv.instance4711", true},
        {"org.mpris.MediaPlayer2.mpv.instance1", "org.mpris.MediaPlayer2.mpv.instance4711", true},
        {"org.mpris.MediaPlayer2.mpv", "org.mpris.MediaPlayer2.mpvx", false},
        {"org.mpris.MediaPlayer2.mpv", "org.mpris.MediaPlayer2.vlc", false},
        {"", "org.mpris.MediaPlayer2.vlc", false},
    };
    for (const auto& c : instances) {
        SCOPED_TRACE(std::string(c.chosen) + " / " + c.running);
        // The instance suffix is ignored on both sides, so instance1 and instance4711 of mpv
        // match. A shared beginning is not enough, as mpvx shows, and an empty choice matches no
        // player.
        EXPECT_EQ(MprisPlayer::isSamePlayer(QString::fromLatin1(c.chosen), QString::fromLatin1(c.running)), c.same);
    }
}

}  // namespace
}  // namespace quaverly
