// The music player as the host uses and shows it, with real players (mpv with its MPRIS plugin, and
// fake_mpris_player where a player must name itself other than by its bus name) on the program's
// own session bus, and the real window offscreen:
//   - a hung player (SIGSTOP for 6 s) while the window polls it and a singer's key waits on it: the
//     window's event loop is never late by much, and the time-out texts come as before;
//   - the player named by its MPRIS Identity on the card and in what the phones are sent, chosen in
//     the card's picker and saved;
//   - a singer's key with no player at all gets a clear answer;
//   - `quaverly --list-players` and `--player NAME`, in the program itself.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtQuickTest/quicktest.h>
#include <csignal>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>

#include "app/HostModel.h"
#include "app/HostViewModel.h"
#include "app/HostWindows.h"
#include "app/QuaverlyTheme.h"
#include "dispatch/SerialQueue.h"
#include "player/MprisPlayer.h"
#include "player/PlayerTestSupport.h"
#include "session/SessionClient.h"
#include "support/MusicPlayer.h"
#include "support/OwnSessionBus.h"
#include "support/Wait.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

const std::string noPlayer = "No music player is running on the computer.";

// The main thread's lateness: a 10 ms timer, and the most any tick came late.
class LoopLag {
public:
    LoopLag() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            if (last_ >= 0) worst_ = std::max(worst_, (now - last_) / 1000000.0 - 10.0);
            last_ = now;
        });
        clock_.start();
        timer_.start(10);
    }
    double worstMs() const { return worst_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    double worst_ = 0;
};

::testing::AssertionResult toolsPresent() {
    for (const char* tool : {"mpv", "sox", "metaflac"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            return ::testing::AssertionFailure() << tool << " is missing: run scripts/setup";
    if (!QFileInfo::exists(test::mprisPlugin)) return ::testing::AssertionFailure() << "mpv-mpris: run scripts/setup";
    return ::testing::AssertionSuccess();
}

class MusicPlayerHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::privateSessionBus());
        ASSERT_TRUE(settings.isValid() && media.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
        qunsetenv(MprisPlayer::busNameVariable);
    }

    void TearDown() override {
        windows.reset();  // the views go before the model they show
        view.reset();
        if (model) {
            model->endSession();
            waitUntil([&] { return !model->snapshot().running; }, 5s);
        }
        model.reset();
        test::settle(50ms);
    }

    // The model with the default player controller, and its window.
    void openWindow() {
        HostModel::Options options;
        options.followPublishedHostName = false;
        options.browserSingers = false;
        model = HostModel::make(options);
        view = std::make_unique<HostViewModel>(model);
        windows = std::make_unique<HostWindows>(*view, theme);
        window = windows->open();
        ASSERT_TRUE(window);
        window->resize(940, 900);
        ASSERT_TRUE(waitUntil([&] { return window->isExposed() && view->polling(); }, 5s));
    }

    static QQuickItem* find(QQuickItem* root, const QString& name) {
        if (!root) return nullptr;
        if (root->objectName() == name) return root;
        for (QQuickItem* child : root->childItems())
            if (auto* found = find(child, name)) return found;
        return nullptr;
    }
    QQuickItem* item(const char* name) const { return find(window->contentItem(), QString::fromLatin1(name)); }
    std::string textOf(const char* name) const {
        auto* found = item(name);
        return found ? found->property("text").toString().toStdString() : std::string("<missing>");
    }
    bool shown(const char* name) const {
        auto* found = item(name);
        return found && found->isVisible();
    }
    ::testing::AssertionResult cardShows(const char* name, const std::string& text, std::chrono::milliseconds timeout = 15s) {
        if (waitUntil([&] { return textOf(name) == text; }, timeout)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << name << " shows \"" << textOf(name) << "\", not \"" << text << "\"";
    }
    void click(QQuickItem* target) {
        ASSERT_TRUE(target);
        ASSERT_TRUE(waitUntil([&] { return !QQuickTest::qIsPolishScheduled(window); }, 5s));
        ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        ASSERT_TRUE(window->contentItem()->contains(centre)) << "outside the window: " << target->objectName().toStdString();
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    // The music player picker's options, as shown.
    QStringList playerOptions() const {
        QQuickItem* picker = item("musicPlayer");
        QStringList texts;
        for (int i = 0; picker && i < picker->property("count").toInt(); ++i) {
            QString text;
            QMetaObject::invokeMethod(picker, "textAt", Q_RETURN_ARG(QString, text), Q_ARG(int, i));
            texts << text;
        }
        return texts;
    }
    // Opens the picker's menu and clicks the option with this text, as a user would.
    void choosePlayer(const QString& text) {
        QQuickItem* picker = item("musicPlayer");
        ASSERT_TRUE(picker);
        auto* menu = qvariant_cast<QObject*>(picker->property("popup"));
        ASSERT_TRUE(menu);
        click(picker);
        ASSERT_TRUE(waitUntil([&] { return menu->property("opened").toBool(); }, 5s));
        QQuickItem* option = nullptr;
        std::function<void(QQuickItem*)> search = [&](QQuickItem* at) {
            if (!option && at->inherits("QQuickItemDelegate") && at->property("text").toString() == text) option = at;
            for (QQuickItem* child : at->childItems()) search(child);
        };
        ASSERT_TRUE(waitUntil(
            [&] {
                search(qvariant_cast<QQuickItem*>(menu->property("contentItem")));
                return option != nullptr;
            },
            5s))
            << text.toStdString();
        click(option);
        ASSERT_TRUE(waitUntil([&] { return !menu->property("visible").toBool(); }, 5s));
    }
    // A picture of the window, in the build's screenshots/ folder.
    void screenshot(const QString& name) {
        test::settle(150ms);
        QDir().mkpath(QStringLiteral(QUAVERLY_SCREENSHOTS));
        const QString path = QStringLiteral(QUAVERLY_SCREENSHOTS "/%1.png").arg(name);
        EXPECT_TRUE(window->grabWindow().save(path)) << path.toStdString();
    }
    QString savedChoice() const {
        return QSettings(QStringLiteral("Quaverly"), QStringLiteral("Quaverly")).value(QStringLiteral("playerBusName")).toString();
    }

    QTemporaryDir settings, media;
    QuaverlyTheme theme{false};
    std::shared_ptr<HostModel> model;
    std::unique_ptr<HostViewModel> view;
    std::unique_ptr<HostWindows> windows;
    QQuickWindow* window = nullptr;
};

// The player stops answering for 6 s while the window polls it every 2 s and a singer's key waits
// on it. Nothing of it runs on the window's thread: its 10 ms timer is never more than 100 ms late.
// The singers still get the time-out texts, naming the player.
TEST_F(MusicPlayerHostTest, AHungPlayerNeverHoldsUpTheWindow) {
    ASSERT_TRUE(toolsPresent());
    test::MusicPlayer mpv(media.path());
    ASSERT_TRUE(waitUntil([&] { return !mpv.busName().isEmpty(); }, 20s)) << "mpv is not on the bus";
    openWindow();
    model->enableSpotify();
    ASSERT_TRUE(cardShows("spotifyTitle", "Fault Song"));
    ASSERT_TRUE(model->spotify()->hasAccess());

    const LoopLag lag;
    ASSERT_EQ(::kill(mpv.processId(), SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();
    // A singer's key, as the room hands it to the model.
    std::optional<std::pair<bool, std::optional<std::string>>> answer;
    model->host()->onPlayback()(PlaybackAction::next, [&](bool success, std::optional<std::string> reason) {
        answer.emplace(success, std::move(reason));
    });
    EXPECT_FALSE(answer) << "the key does not wait for the player";
    waitUntil([&] { return test::secondsSince(stopped) >= 6.0; }, 10s);
    const double worst = lag.worstMs();
    ASSERT_EQ(::kill(mpv.processId(), SIGCONT), 0);

    std::printf("hung player for 6 s: the window's event loop was at most %.1f ms late\n", worst);
    EXPECT_LT(worst, 100.0) << "the window's thread waited for the player";
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::pair(false, std::optional<std::string>(
                                            "mpv couldn\u2019t complete that action. Check the player on your computer.")));
    EXPECT_EQ(model->spotifyInfo().reason, "mpv isn\u2019t responding. Check it on your computer.");
    EXPECT_EQ(textOf("spotifySubtitle"), "mpv isn\u2019t responding. Check it on your computer.");
    EXPECT_EQ(model->snapshot().playback.reason, "mpv isn\u2019t responding. Check it on your computer.")
        << "what the phones are sent";
    // Running again, it is shown again.
    EXPECT_TRUE(cardShows("spotifyTitle", "Fault Song"));
}

// The card and the phones call the player what it calls itself (its MPRIS Identity): mpv says
// "mpv"; the fake says "Fake Jukebox", though its bus name says otherwise. The picker lists them
// so, and a pick is saved and followed at once.
TEST_F(MusicPlayerHostTest, ThePlayerIsNamedAsItNamesItselfAndChosenInTheCard) {
    ASSERT_TRUE(toolsPresent());
    test::MusicPlayer mpv(media.path());
    const QString fakeName = test::uniqueBusName("jukebox");
    test::FakePlayerProcess fake(fakeName, QStringLiteral("Fake Jukebox"));
    ASSERT_TRUE(fake.ready());
    fake.setStatus(QStringLiteral("Stopped"));
    ASSERT_TRUE(waitUntil([&] { return !mpv.busName().isEmpty(); }, 20s)) << "mpv is not on the bus";
    openWindow();

    // Nothing chosen: the one playing.
    ASSERT_TRUE(cardShows("enableSpotify", "Enable mpv controls"));
    EXPECT_EQ(textOf("spotifyTitle"), "mpv on your computer");
    EXPECT_EQ(textOf("spotifySubtitle"), "Enable mpv controls in Quaverly on your computer.");
    EXPECT_TRUE(waitUntil([&] {
        return model->snapshot().playback == PlaybackInfo(false, "mpv on your computer", "", std::nullopt,
                                                          "Enable mpv controls in Quaverly on your computer.");
    }, 10s)) << "what the phones are sent: " << model->snapshot().playback.title;
    ASSERT_TRUE(waitUntil([&] { return shown("musicPlayer") && playerOptions().size() == 3; }, 10s))
        << playerOptions().join(u'|').toStdString();
    EXPECT_EQ(playerOptions(), (QStringList{QStringLiteral("Whichever player is playing"), QStringLiteral("mpv"),
                                            QStringLiteral("Fake Jukebox")}));
    EXPECT_EQ(item("musicPlayer")->property("displayText").toString(), QStringLiteral("Whichever player is playing"));
    screenshot(QStringLiteral("music-card-players"));

    choosePlayer(QStringLiteral("Fake Jukebox"));
    EXPECT_EQ(savedChoice(), fakeName);
    ASSERT_TRUE(cardShows("enableSpotify", "Enable Fake Jukebox controls"));
    EXPECT_EQ(item("musicPlayer")->property("displayText").toString(), QStringLiteral("Fake Jukebox"));
    click(item("enableSpotify"));
    // Stopped: the player's own name stands as the title, on the card and on the phones.
    ASSERT_TRUE(cardShows("spotifyTitle", "Fake Jukebox"));
    EXPECT_EQ(textOf("spotifySubtitle"), "Choose a song on your computer");
    EXPECT_TRUE(waitUntil([&] { return model->snapshot().playback.title == "Fake Jukebox"; }, 10s));
    EXPECT_TRUE(model->snapshot().playback.available);

    // Back to whichever plays: mpv, and the choice is gone from the settings.
    choosePlayer(QStringLiteral("Whichever player is playing"));
    EXPECT_TRUE(cardShows("spotifyTitle", "Fault Song"));
    EXPECT_EQ(savedChoice(), QString());
}

// A singer's key after the only player has quit (before the next look shows it) gets a clear
// answer; then the card and the phones say there is no player, with no button or picker to offer.
TEST_F(MusicPlayerHostTest, ASingersKeyWithoutAnyPlayerSaysSo) {
    auto fake = std::make_unique<test::FakePlayerProcess>(test::uniqueBusName("jukebox"), QStringLiteral("Fake Jukebox"));
    ASSERT_TRUE(fake->ready());
    openWindow();
    model->start();
    ASSERT_TRUE(model->renderer()) << model->snapshot().message;
    ASSERT_TRUE(waitUntil([&] { return model->snapshot().port != 0 && !model->snapshot().code.empty(); }, 15s));
    model->enableSpotify();
    ASSERT_TRUE(waitUntil([&] { return model->snapshot().playback.available; }, 15s));

    auto client = SessionClient::make();
    std::vector<ClientSnapshot> seen;
    client->onSnapshot = [&](const ClientSnapshot& snapshot) { seen.push_back(snapshot); };
    client->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", model->snapshot().port), model->snapshot().code, "Ada");
    ASSERT_TRUE(waitUntil([&] { return !seen.empty() && seen.back().isReady && seen.back().playback.available; }, 15s))
        << (seen.empty() ? "nothing" : seen.back().message);

    // The player quits; no look has seen it yet (the poll is held), so the key reaches the host.
    view->setPolling(false);
    fake.reset();
    client->sendPlayback(PlaybackAction::next);
    EXPECT_TRUE(waitUntil([&] { return seen.back().controlError == noPlayer; }, 10s))
        << seen.back().controlError.value_or("no error");

    // The next look: the phones and the card say so.
    view->setPolling(true);
    EXPECT_TRUE(waitUntil([&] { return seen.back().playback.reason == noPlayer; }, 10s))
        << seen.back().playback.reason.value_or("no reason");
    EXPECT_EQ(seen.back().playback.title, "Music on your computer");
    EXPECT_FALSE(seen.back().playback.available);
    EXPECT_TRUE(cardShows("spotifySubtitle", noPlayer));
    EXPECT_EQ(textOf("spotifyTitle"), "Music on your computer");
    EXPECT_FALSE(shown("enableSpotify")) << "no player to open or enable";
    EXPECT_FALSE(shown("musicPlayer"));
    client->disconnect();
    test::settle(100ms);
    client.reset();
}

// The program: runs `quaverly` with the arguments on the program's bus and its own settings.
struct ProgramRun {
    int status = -1;
    QString out, err;
};

class PlayerOptionsTest : public MusicPlayerHostTest {
protected:
    QProcessEnvironment environment() const {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        environment.remove(QString::fromLatin1(MprisPlayer::busNameVariable));
        return environment;
    }
    ProgramRun quaverly(const QStringList& arguments) const {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process.start(QStringLiteral(QUAVERLY_PATH), arguments);
        const bool finished = process.waitForFinished(30000);
        EXPECT_TRUE(finished) << arguments.join(u' ').toStdString();
        return {finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
    }
    QString saved() const {
        return QSettings(config.filePath(QStringLiteral("Quaverly/Quaverly.conf")), QSettings::IniFormat)
            .value(QStringLiteral("playerBusName"))
            .toString();
    }
    QTemporaryDir config;
};

TEST_F(PlayerOptionsTest, ListPlayersAndChooseOneByItsNameOrBusName) {
    ASSERT_TRUE(toolsPresent());
    ASSERT_TRUE(config.isValid());
    test::MusicPlayer mpv(media.path());
    const QString fakeName = test::uniqueBusName("jukebox");
    test::FakePlayerProcess fake(fakeName, QStringLiteral("Fake Jukebox"));
    ASSERT_TRUE(fake.ready());
    fake.setStatus(QStringLiteral("Stopped"));
    QString mpvName;
    ASSERT_TRUE(waitUntil([&] { return !(mpvName = mpv.busName()).isEmpty(); }, 20s)) << "mpv is not on the bus";
    const auto line = [](const QString& name, const QString& busName, const char* marks) {
        return name + u'\t' + busName + QLatin1String(marks);
    };

    // Nothing chosen: whichever plays is controlled.
    ProgramRun run = quaverly({QStringLiteral("--list-players")});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(run.out.split(u'\n', Qt::SkipEmptyParts),
              (QStringList{QStringLiteral("Whichever player is playing\tauto\t(chosen)"),
                           line(QStringLiteral("mpv"), mpvName, "\t(playing)\t(controlled)"),
                           line(QStringLiteral("Fake Jukebox"), fakeName, "")}))
        << run.out.toStdString();

    // By its Identity, in any case: saved, and controlled though another plays.
    run = quaverly({QStringLiteral("--player"), QStringLiteral("fake JUKEBOX"), QStringLiteral("--list-players")});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(saved(), fakeName);
    EXPECT_EQ(run.out.split(u'\n', Qt::SkipEmptyParts),
              (QStringList{QStringLiteral("Whichever player is playing\tauto"),
                           line(QStringLiteral("mpv"), mpvName, "\t(playing)"),
                           line(QStringLiteral("Fake Jukebox"), fakeName, "\t(chosen)\t(controlled)")}))
        << run.out.toStdString();

    // A name no running player has: nothing changes.
    run = quaverly({QStringLiteral("--player"), QStringLiteral("Nosuch")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(
        QStringLiteral("quaverly: No running music player is called \u201CNosuch\u201D; see quaverly --list-players.\n")))
        << run.err.toStdString();
    EXPECT_EQ(saved(), fakeName);

    // By its bus name's ending; then back to whichever plays.
    run = quaverly({QStringLiteral("--player"), MprisPlayer::shortName(mpvName), QStringLiteral("--list-players")});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(saved(), mpvName);
    run = quaverly({QStringLiteral("--player"), QStringLiteral("auto"), QStringLiteral("--list-players")});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(saved(), QString());
    EXPECT_TRUE(run.out.startsWith(QStringLiteral("Whichever player is playing\tauto\t(chosen)\n"))) << run.out.toStdString();
}

// The host run with --player controls that player: the stopped fake, named by its Identity, in
// what the room publishes.
TEST_F(PlayerOptionsTest, TheHostControlsThePlayerChosenOnItsCommandLine) {
    ASSERT_TRUE(toolsPresent());
    ASSERT_TRUE(config.isValid());
    test::MusicPlayer mpv(media.path());
    test::FakePlayerProcess fake(test::uniqueBusName("jukebox"), QStringLiteral("Fake Jukebox"));
    ASSERT_TRUE(fake.ready());
    fake.setStatus(QStringLiteral("Stopped"));
    ASSERT_TRUE(waitUntil([&] { return !mpv.busName().isEmpty(); }, 20s)) << "mpv is not on the bus";

    QProcess host;
    host.setProcessEnvironment(environment());
    host.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    host.start(QStringLiteral(QUAVERLY_PATH), {QStringLiteral("--headless"), QStringLiteral("--json"),
                                               QStringLiteral("--no-browser-singers"), QStringLiteral("--player"),
                                               QStringLiteral("Fake Jukebox")});
    ASSERT_TRUE(host.waitForStarted(10000));
    nlohmann::json last;
    const bool shown = waitUntil(
        [&] {
            while (host.canReadLine()) {
                const auto parsed = nlohmann::json::parse(host.readLine().trimmed().toStdString(), nullptr, false);
                if (!parsed.is_discarded()) last = parsed;
            }
            return last.contains("playback") && last["playback"].value("title", std::string()) == "Fake Jukebox";
        },
        30s);
    EXPECT_TRUE(shown) << last.dump() << host.readAllStandardError().toStdString();
    host.terminate();
    EXPECT_TRUE(host.waitForFinished(15000));
}

}  // namespace
}  // namespace quaverly

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    quaverly::SerialQueue::main();  // before any client thread posts to the main thread
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new quaverly::test::OwnSessionBus);
    const int status = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
