// Opening the player when it is not running: finding its desktop entry in the XDG data
// directories, reading its command, and starting it.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "player/DesktopEntry.h"
#include "player/MprisPlayer.h"
#include "player/MprisPlayers.h"
#include "player/SpotifyController.h"
#include "PlayerTestSupport.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// Each case pairs an Exec value with the argument list it must split into, or with nullopt when
// the command must be refused. Runs of white space outside quotes count as one separator. A file
// or URL code standing alone vanishes, while "" stays as an empty argument, so the case with ""
// and nine such codes after app gives app and one empty argument. Refused are an open quote, an
// unknown or unfinished code, and a command whose program is missing or empty.
TEST(DesktopEntryCommand, SplitsQuotesAndExpandsFieldCodes) {
    const QString name = QStringLiteral("My Player");
    const QString icon = QStringLiteral("my-player");
    const QString path = QStringLiteral("/usr/share/applications/my.desktop");
    const struct {
        const char* exec;
        std::optional<QStringList> expected;
    } cases[] = {
        {"spotify %U", QStringList{"spotify"}},
        {"mpv --player-operation-mode=pseudo-gui -- %U", QStringList{"mpv", "--player-operation-mode=pseudo-gui", "--"}},
        {"  player\t -a   -b  ", QStringList{"player", "-a", "-b"}},
        {"\"/opt/My Player/run\" --title \"%c\" %i", QStringList{"/opt/My Player/run", "--title", "My Player", "--icon", "my-player"}},
        {"sh -c \"echo \\\"hi\\\" \\$HOME \\\\ \\`x\\`\"", QStringList{"sh", "-c", "echo \"hi\" $HOME \\ `x`"}},
        {"app 100%% %k", QStringList{"app", "100%", "/usr/share/applications/my.desktop"}},
        {"app \"\" %f %F %u %d %D %n %N %v %m", QStringList{"app", ""}},
        {"app --file=%f", QStringList{"app", "--file="}},
        {"app \"unterminated", std::nullopt},
        {"app %z", std::nullopt},
        {"app %", std::nullopt},
        {"", std::nullopt},
        {"%U", std::nullopt},
        {"\"\" arg", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        // The name, icon and path feed %c, %i and %k. A quoted %c stays one argument although the
        // name holds a space, and %i turns into two, --icon and my-player.
        EXPECT_EQ(DesktopEntry::splitCommand(QString::fromUtf8(c.exec), name, icon, path), c.expected);
    }
    // %i without an icon expands to nothing.
    EXPECT_EQ(DesktopEntry::splitCommand(QStringLiteral("app %i"), name, QString(), path), QStringList{"app"});
}

// Points the XDG data variables at two temporary directories, one for the user's entries and one
// for the system's. Googletest builds a new fixture for each test, so no entry or marker carries
// over from one test to the next.
class DesktopEntryFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid() && system.isValid());
        ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("applications")));
        ASSERT_TRUE(QDir(system.path()).mkpath(QStringLiteral("applications")));
        // The old values must be read before the two qputenv calls below replace them, as TearDown
        // puts them back.
        savedHome = qgetenv("XDG_DATA_HOME");
        savedDirs = qgetenv("XDG_DATA_DIRS");
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        qputenv("XDG_DATA_DIRS", system.path().toUtf8());
    }
    void TearDown() override {
        // A variable that was unset before comes back as an empty one, which the XDG rules treat
        // the same as unset.
        qputenv("XDG_DATA_HOME", savedHome);
        qputenv("XDG_DATA_DIRS", savedDirs);
    }

    // Replaces any file of that name, so one file name can serve case after case. The QFile closes
    // as the function returns, which puts the text on disk before the caller loads the path.
    QString write(const QTemporaryDir& dir, const QString& fileName, const QByteArray& text) {
        const QString path = dir.filePath(QStringLiteral("applications/") + fileName);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        return path;
    }

    // An entry whose command leaves a marker file behind, so the test sees that it ran.
    QByteArray markerEntry(const QString& marker, const QByteArray& extra = {}) {
        // The redirection is the shell's work, so all of it must reach sh as one double-quoted
        // argument; the single quotes inside keep a marker path with spaces together. The %U has
        // no URL to stand for and drops out. Lines in extra join the main group ahead of Exec and
        // must bring their own newlines.
        return "[Desktop Entry]\nType=Application\nName=Test Player\n" + extra + "Exec=sh -c \"echo started > '"
               + marker.toUtf8() + "'\" %U\n";
    }

    QTemporaryDir home, system, work;
    QByteArray savedHome, savedDirs;
};

TEST_F(DesktopEntryFiles, ReadsOnlyLaunchableApplications) {
    const struct {
        const char* name;
        QByteArray text;
        bool loads;
    } cases[] = {
        {"plain", "[Desktop Entry]\nType=Application\nName=P\nExec=player --x\n", true},
        {"comments, spaces and other groups",
         "# c\n[Desktop Entry]\n Type = Application \nName[de]=Spieler\nName=P\nExec=player --x\n"
         "[Desktop Action new]\nExec=other\n",
         true},
        {"a link", "[Desktop Entry]\nType=Link\nName=P\nURL=https://example.com\nExec=player --x\n", false},
        {"hidden", "[Desktop Entry]\nType=Application\nHidden=true\nExec=player --x\n", false},
        {"no command", "[Desktop Entry]\nType=Application\nName=P\n", false},
        {"missing TryExec program", "[Desktop Entry]\nType=Application\nTryExec=/nonexistent/player\nExec=player --x\n", false},
        {"present TryExec program", "[Desktop Entry]\nType=Application\nName=P\nTryExec=sh\nExec=player --x\n", true},
        {"command outside the main group", "[Other]\nType=Application\nExec=player --x\n", false},
        {"malformed command", "[Desktop Entry]\nType=Application\nExec=player \"--x\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path goes straight to load, so this test is about reading one file and not about the
        // search through the data directories.
        const auto entry = DesktopEntry::load(write(system, QStringLiteral("case.desktop"), c.text));
        // This has to be an assertion, because the lines below dereference the entry.
        ASSERT_EQ(entry.has_value(), c.loads);
        if (c.loads) {
            // The cases that load share one command and one name, so fixed values serve for them.
            // In the second case they also show that neither Name[de] nor the other group's Exec
            // displaced the main group's own keys.
            EXPECT_EQ(entry->command, (QStringList{"player", "--x"}));
            EXPECT_EQ(entry->name, QStringLiteral("P"));
        }
    }
    // The file holds A\sB, where \s is the desktop entry escape for a space. The name thus reads A
    // B, and %c passes it on as a single argument.
    const auto escaped = DesktopEntry::load(
        write(system, QStringLiteral("escaped.desktop"), "[Desktop Entry]\nType=Application\nName=A\\sB\nExec=p %c\n"));
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->command, (QStringList{"p", "A B"}));
}

TEST_F(DesktopEntryFiles, NamesComeFromThePlayersDesktopEntryThenItsBusName) {
    // The last part of the bus name gives the first file name to try; for spotify a second one
    // follows it.
    EXPECT_EQ(MprisPlayer(QStringLiteral("org.mpris.MediaPlayer2.spotify")).desktopEntryNames(),
              (QStringList{"spotify.desktop", "com.spotify.Client.desktop"}));
    // The instance suffix is cut off first, so mpv.instance4711 leads to mpv.desktop.
    EXPECT_EQ(MprisPlayer(QStringLiteral("org.mpris.MediaPlayer2.mpv.instance4711")).desktopEntryNames(),
              QStringList{"mpv.desktop"});
    // An entry named by the player itself comes first, and the name made from the bus name stays
    // as the fallback.
    EXPECT_EQ(MprisPlayer(QStringLiteral("org.mpris.MediaPlayer2.mpv.instance4711")).desktopEntryNames(QStringLiteral("io.mpv.Mpv")),
              (QStringList{"io.mpv.Mpv.desktop", "mpv.desktop"}));
    // When both sources give the same file name, it is listed once.
    EXPECT_EQ(MprisPlayer(QStringLiteral("org.mpris.MediaPlayer2.mpv")).desktopEntryNames(QStringLiteral("mpv")),
              QStringList{"mpv.desktop"});
    EXPECT_EQ(MprisPlayer(QStringLiteral("org.mpris.MediaPlayer2.x")).desktopEntryNames(QStringLiteral("../x")),
              QStringList{"x.desktop"}) << "a path is no desktop entry";
    // Without the MPRIS prefix there is no player part to build a file name from.
    EXPECT_EQ(MprisPlayer(QStringLiteral("org.example.Player")).desktopEntryNames(), QStringList{});
}

TEST_F(DesktopEntryFiles, LaunchStartsTheInstalledEntryAndNothingOtherwise) {
    const QString marker = work.filePath(QStringLiteral("started"));
    const MprisPlayer player(QStringLiteral("org.mpris.MediaPlayer2.quaverlylaunch.instance7"));
    // This must run before the entries are written below, while both data directories are still
    // empty.
    EXPECT_FALSE(player.launch()) << "not installed: nothing happens";
    EXPECT_FALSE(QFileInfo::exists(marker));

    // The user's entry wins over the system's; a hidden user entry hides it.
    write(system, QStringLiteral("quaverlylaunch.desktop"), markerEntry(marker));
    // The command false leaves no marker, so a marker found below can only come from the system's
    // entry.
    write(home, QStringLiteral("quaverlylaunch.desktop"), "[Desktop Entry]\nType=Application\nHidden=true\nExec=false\n");
    ASSERT_TRUE(player.launch()) << "the hidden entry is skipped, the system one is used";
    // The marker is written by another process after launch has returned, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(marker); }, 10s));
}

// The chosen player, not running: named by its desktop entry (it has never told its Identity),
// and opened by it.
TEST_F(DesktopEntryFiles, ControllerNamesAndOpensTheChosenPlayer) {
    ASSERT_TRUE(test::privateSessionBus());
    const QString marker = work.filePath(QStringLiteral("opened"));
    write(home, QStringLiteral("quaverlyopen.desktop"), markerEntry(marker));
    qputenv(MprisPlayer::busNameVariable, "org.mpris.MediaPlayer2.quaverlyopen");
    auto controller = std::make_shared<SpotifyController>();
    // Opening depends on an earlier look at the player, and none has been made yet.
    EXPECT_FALSE(controller->openPlayer()) << "nothing found yet, nothing to open";
    const PlayerPresence found = test::located(*controller);
    EXPECT_FALSE(found.running);
    // The name comes from the Name line of the entry, as no process owns the bus name and could be
    // asked.
    EXPECT_EQ(found.name, "Test Player");
    EXPECT_EQ(test::refreshed(*controller).reason, "Open Test Player on your computer to choose a song.");
    // The choice is withdrawn before the player is opened, so openPlayer has to work from what the
    // look above found.
    qunsetenv(MprisPlayer::busNameVariable);
    EXPECT_TRUE(controller->openPlayer());
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(marker); }, 10s));
    // Starting the player grants no access by itself, and no reason is reported for that either.
    EXPECT_FALSE(controller->hasAccess());
    EXPECT_FALSE(controller->accessReason());

    // Without a desktop entry, the last part of its bus name.
    EXPECT_EQ(MprisPlayers::fallbackName(QStringLiteral("org.mpris.MediaPlayer2.quaverlynone.instance3")), "quaverlynone");
}

}  // namespace
}  // namespace quaverly
