// Which player the controller talks to, on the program's own session bus: the chosen one while it
// runs, otherwise the active one (two real mpv players, one playing), a hung player among them,
// and what a name given by the user means.
#include <QSettings>
#include <QStandardPaths>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "player/MprisPlayer.h"
#include "player/MprisPlayers.h"
#include "player/SpotifyController.h"
#include "support/MusicPlayer.h"
#include "PlayerTestSupport.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;
using test::refreshed;
using test::FakePlayerProcess;

class MprisPlayersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::privateSessionBus());
        ASSERT_TRUE(settings.isValid() && media.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
        qunsetenv(MprisPlayer::busNameVariable);
    }
    void TearDown() override { qunsetenv(MprisPlayer::busNameVariable); }

    // Refreshes until the state shows what is wanted; the last state when it never does.
    PlaybackInfo refreshUntil(SpotifyController& controller, const std::function<bool(const PlaybackInfo&)>& wanted) {
        PlaybackInfo last;
        waitUntil([&] { return wanted(last = refreshed(controller)); }, 20s);
        return last;
    }

    QTemporaryDir settings, media;
};

// Like a desktop's media keys: the player that plays, else the one that was last active, whatever
// order the bus lists them in; commands go to that one too.
TEST_F(MprisPlayersTest, TheActivePlayerIsFollowedWhenNoneIsChosen) {
    for (const char* tool : {"mpv", "sox", "metaflac"})
        ASSERT_FALSE(QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) << tool << ": run scripts/setup";
    ASSERT_TRUE(QFileInfo::exists(test::mprisPlugin)) << "mpv-mpris: run scripts/setup";
    test::MusicPlayer first(media.path(), {QStringLiteral("First Song"), QStringLiteral("One"), false});
    test::MusicPlayer second(media.path(), {QStringLiteral("Second Song"), QStringLiteral("Two"), true});
    QString firstName, secondName;
    ASSERT_TRUE(waitUntil([&] { return !(firstName = first.busName()).isEmpty() && !(secondName = second.busName()).isEmpty(); }, 20s));

    auto controller = std::make_shared<SpotifyController>();
    ASSERT_TRUE(test::accessGranted(*controller));
    auto now = refreshUntil(*controller, [](const PlaybackInfo& info) { return info.title == "First Song"; });
    EXPECT_EQ(now, PlaybackInfo(true, "First Song", "One", true, std::nullopt));
    EXPECT_EQ(controller->player().busName, firstName.toStdString());
    ASSERT_EQ(controller->lookup().running.size(), 2u);
    for (const auto& player : controller->lookup().running) EXPECT_EQ(player.name, "mpv");
    EXPECT_TRUE(controller->lookup().chosen.empty());

    // The first pauses and the second plays: the second is followed.
    ASSERT_TRUE(first.call(QStringLiteral("Pause")));
    ASSERT_TRUE(second.call(QStringLiteral("Play")));
    now = refreshUntil(*controller, [](const PlaybackInfo& info) { return info.title == "Second Song" && info.isPlaying == true; });
    EXPECT_EQ(now, PlaybackInfo(true, "Second Song", "Two", true, std::nullopt));
    EXPECT_EQ(controller->player().busName, secondName.toStdString());

    // Both paused (by a singer's key): the last active one stays, and takes the next command.
    EXPECT_EQ(test::performed(*controller, PlaybackAction::playPause), (SpotifyController::CommandResult{true, std::nullopt}));
    now = refreshUntil(*controller, [](const PlaybackInfo& info) { return info.isPlaying == false; });
    EXPECT_EQ(now, PlaybackInfo(true, "Second Song", "Two", false, std::nullopt));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(refreshed(*controller).title, "Second Song");
    EXPECT_EQ(test::performed(*controller, PlaybackAction::playPause), (SpotifyController::CommandResult{true, std::nullopt}));
    now = refreshUntil(*controller, [](const PlaybackInfo& info) { return info.isPlaying == true; });
    EXPECT_EQ(now.title, "Second Song") << "the command went to the followed player";
}

// The chosen player is controlled while it runs even when another plays; gone, the active one
// stands in; another instance of the chosen player counts as the chosen one.
TEST_F(MprisPlayersTest, TheChosenPlayerWinsWhileItRuns) {
    const QString quietName = test::uniqueBusName("quiet");
    const QString loudName = test::uniqueBusName("loud");
    auto quiet = std::make_unique<FakePlayerProcess>(quietName, QStringLiteral("Quiet Player"));
    FakePlayerProcess loud(loudName, QStringLiteral("Loud Player"));
    ASSERT_TRUE(quiet->ready() && loud.ready());
    quiet->setStatus(QStringLiteral("Paused"));
    loud.setStatus(QStringLiteral("Playing"));

    auto players = std::make_shared<MprisPlayers>();
    const auto look = [&](const QString& chosen) {
        std::optional<PlayerLookup> found;
        players->look(chosen, MprisPlayers::States::whenFollowing, [&](PlayerLookup lookup) { found = std::move(lookup); });
        EXPECT_TRUE(waitUntil([&] { return found.has_value(); }, 10s));
        return found.value_or(PlayerLookup{});
    };
    auto found = look({});
    EXPECT_EQ(found.player.name, "Loud Player") << "none chosen: the one playing";
    EXPECT_TRUE(found.player.playing);
    found = look(quietName);
    EXPECT_EQ(found.player.name, "Quiet Player") << "chosen, though paused";
    EXPECT_EQ(found.chosen, quietName.toStdString());
    EXPECT_EQ(found.running.size(), 2u);

    quiet.reset();  // the chosen one quits
    ASSERT_TRUE(waitUntil([&] { return look(quietName).running.size() == 1; }, 10s));
    found = look(quietName);
    EXPECT_EQ(found.player.name, "Loud Player") << "the active one stands in";
    EXPECT_EQ(found.chosen, quietName.toStdString());

    // Another start of the chosen player, under an instance name.
    FakePlayerProcess again(quietName + QStringLiteral(".instance4711"), QStringLiteral("Quiet Player"));
    ASSERT_TRUE(again.ready());
    found = look(quietName);
    EXPECT_EQ(found.player.busName, (quietName + QStringLiteral(".instance4711")).toStdString());

    // With nothing chosen running and nothing else either: the chosen one, named as it named itself.
    FakePlayerProcess* none[] = {&loud, &again};
    for (auto* player : none) player->vanish();
    ASSERT_TRUE(waitUntil([&] { return look(quietName).running.empty(); }, 10s));
    found = look(quietName);
    EXPECT_EQ(found.player, (PlayerPresence{quietName.toStdString(), "Quiet Player", false, std::nullopt, "", false}));
    found = look({});
    EXPECT_EQ(found.player, PlayerPresence{}) << "nothing chosen, nothing running: no player at all";
}

// A hung player among them costs a look at most one time-out and the others still answer.
TEST_F(MprisPlayersTest, AHungPlayerDelaysALookByOneTimeOutAtMost) {
    FakePlayerProcess hung(test::uniqueBusName("hung"), QStringLiteral("Hung Player"));
    FakePlayerProcess fine(test::uniqueBusName("fine"), QStringLiteral("Fine Player"));
    ASSERT_TRUE(hung.ready() && fine.ready());
    fine.setStatus(QStringLiteral("Paused"));
    hung.setStatus(QStringLiteral("Paused"));
    auto players = std::make_shared<MprisPlayers>();
    std::optional<PlayerLookup> found;
    players->look({}, MprisPlayers::States::whenFollowing, [&](PlayerLookup lookup) { found = std::move(lookup); });
    ASSERT_TRUE(waitUntil([&] { return found.has_value(); }, 10s));
    fine.setStatus(QStringLiteral("Playing"));
    hung.hang();
    const auto start = std::chrono::steady_clock::now();
    found.reset();
    players->look({}, MprisPlayers::States::whenFollowing, [&](PlayerLookup lookup) { found = std::move(lookup); });
    ASSERT_TRUE(waitUntil([&] { return found.has_value(); }, 10s));
    const double took = test::secondsSince(start);
    EXPECT_LT(took, 1.8);
    EXPECT_EQ(found->player.name, "Fine Player");
    EXPECT_EQ(found->running.size(), 2u) << "still running, as far as the bus knows";
    hung.resume();
}

TEST(MprisPlayersMatch, ANameMeansABusNameItsEndingOrAnIdentity) {
    const auto player = [](const char* busName, const char* name) {
        return PlayerPresence{busName, name, true, 1, "", false};
    };
    const std::vector<PlayerPresence> running{
        player("org.mpris.MediaPlayer2.mpv", "mpv"),
        player("org.mpris.MediaPlayer2.mpv.instance4711", "mpv"),
        player("org.mpris.MediaPlayer2.vlc", "VLC media player"),
        player("org.mpris.MediaPlayer2.spotify", "Spotify"),
    };
    const struct {
        const char* name;
        const char* busName;  // null: no match
        const char* error;
    } cases[] = {
        {"vlc media player", "org.mpris.MediaPlayer2.vlc", nullptr},
        {"  SPOTIFY ", "org.mpris.MediaPlayer2.spotify", nullptr},
        {"vlc", "org.mpris.MediaPlayer2.vlc", nullptr},
        {"org.mpris.MediaPlayer2.VLC", "org.mpris.MediaPlayer2.vlc", nullptr},
        // "mpv" is a bus name's ending before it is two players' Identity.
        {"mpv", "org.mpris.MediaPlayer2.mpv", nullptr},
        {"mpv.instance4711", "org.mpris.MediaPlayer2.mpv.instance4711", nullptr},
        {"VLC media", nullptr, "No running music player is called \u201CVLC media\u201D; see quaverly --list-players."},
        {"", nullptr, "Name a music player; see quaverly --list-players."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto matched = MprisPlayers::match(QString::fromUtf8(c.name), running);
        ASSERT_EQ(matched.hasValue(), c.busName != nullptr);
        if (c.busName) EXPECT_EQ(matched->busName, c.busName);
        else EXPECT_EQ(matched.error(), c.error);
    }
    // Two players share an Identity that is no bus name's ending: the user has to say which.
    std::vector<PlayerPresence> twins{player("org.mpris.MediaPlayer2.a", "Twin"), player("org.mpris.MediaPlayer2.b", "twin")};
    const auto twin = MprisPlayers::match(QStringLiteral("Twin"), twins);
    ASSERT_FALSE(twin.hasValue());
    EXPECT_EQ(twin.error(), "Several music players are called \u201CTwin\u201D: name one of a, b instead.");
}

}  // namespace
}  // namespace quaverly
