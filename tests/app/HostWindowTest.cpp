// The real window, offscreen, on a model fed with snapshots: the pairing card's states, the 820
// breakpoint, the microphone rows, level and mute, the picker, the music card, the message line,
// the badge, the copy labels and the colours of both schemes. Screenshots of the idle, pairing and
// two-singer states in light and dark go to build/screenshots/; the pairing one is decoded back to
// the join link with zbarimg.
#include <gtest/gtest.h>

#include "Snapshots.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>

#include "app/HostModel.h"
#include "app/HostViewModel.h"
#include "app/HostWindows.h"
#include "app/QuaverlyTheme.h"
#include "player/SpotifyController.h"
#include "support/Wait.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;

using test::singer;

class HostWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
        SpotifyController::Options player;
        player.runningCheck = [this] { return playerRunning; };
        player.execute = [](const std::string&) -> SpotifyController::ScriptResult { return std::vector<std::string>{}; };
        HostModel::Options options;
        options.spotify = std::make_shared<SpotifyController>(player);
        options.followPublishedHostName = false;
        options.localHostName = [] { return QStringLiteral("karaoke"); };
        model = HostModel::make(options);
        view = std::make_unique<HostViewModel>(model);
        windows = std::make_unique<HostWindows>(*view, theme);
        window = windows->open();
        ASSERT_TRUE(window);
        window->resize(940, 740);
        ASSERT_TRUE(test::waitUntil([&] { return window->isExposed(); }, 5s));
        // The snapshots here are the test's: no player poll, whose answer would make the room
        // publish its own.
        view->setPolling(false);
    }

    void TearDown() override {
        windows.reset();
        view.reset();
        model.reset();
    }

    // Views sit in item trees that are not always their QObject parents (a scroll view's content).
    static QQuickItem* find(QQuickItem* root, const QString& name) {
        if (!root) return nullptr;
        if (root->objectName() == name) return root;
        if (auto* found = root->findChild<QQuickItem*>(name)) return found;
        for (QQuickItem* child : root->childItems())
            if (auto* found = find(child, name)) return found;
        return nullptr;
    }
    QQuickItem* item(const char* name) const { return find(window->contentItem(), QString::fromLatin1(name)); }
    QString textOf(const char* name) const {
        auto* found = item(name);
        return found ? found->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    bool shown(const char* name) const {
        auto* found = item(name);
        return found && found->isVisible();
    }
    void settle() { test::settle(150ms); }
    void screenshot(const QString& name) {
        settle();
        QDir().mkpath(QStringLiteral(QUAVERLY_SCREENSHOTS));
        const QString path = QStringLiteral(QUAVERLY_SCREENSHOTS "/%1.png").arg(name);
        EXPECT_TRUE(window->grabWindow().save(path)) << path.toStdString();
        lastScreenshot = path;
    }

    QTemporaryDir settings;
    bool playerRunning = false;
    QuaverlyTheme theme{false};
    std::shared_ptr<HostModel> model;
    std::unique_ptr<HostViewModel> view;
    std::unique_ptr<HostWindows> windows;
    QQuickWindow* window = nullptr;
    QString lastScreenshot;
};

TEST_F(HostWindowTest, TheThreeRoomStatesWithTheirTextsInLightAndDark) {
    for (bool dark : {false, true}) {
        theme.setDark(dark);
        const QString scheme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        model->showSnapshot(HostSnapshot{});
        settle();
        EXPECT_TRUE(shown("idleState"));
        EXPECT_FALSE(shown("pairingState"));
        EXPECT_EQ(textOf("idleTitle"), "Ready when you are.");
        EXPECT_EQ(textOf("badgeText"), "Ready to sing");
        EXPECT_FALSE(shown("messageLine")) << "\"Ready to start\" is not shown";
        EXPECT_EQ(textOf("sessionToggle"), "Start session");
        screenshot("idle-" + scheme);

        HostSnapshot pairing;
        pairing.running = true;
        pairing.code = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345";
        pairing.port = 7000;
        model->showSnapshot(pairing);
        settle();
        EXPECT_TRUE(shown("pairingState"));
        EXPECT_FALSE(shown("idleState"));
        EXPECT_EQ(textOf("badgeText"), "Room open");
        EXPECT_EQ(textOf("sessionToggle"), "End session");
        screenshot("pairing-" + scheme);
        if (!dark) {
            QProcess zbar;
            zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), lastScreenshot});
            ASSERT_TRUE(zbar.waitForFinished(10000));
            EXPECT_EQ(zbar.readAllStandardOutput().trimmed().toStdString(), model->joinURI());
        }

        HostSnapshot full;
        full.running = true;
        full.singers = {singer(0, "Ada", false, 12.9f), singer(1, "Bo", true)};
        model->showSnapshot(full);
        settle();
        EXPECT_TRUE(shown("waitingState"));
        EXPECT_EQ(textOf("waitingTitle"), "You\u2019re both connected.");
        EXPECT_EQ(textOf("microphoneStatus0"), "Live \u00B7 +12 dB");
        EXPECT_EQ(textOf("microphoneStatus1"), "Muted");
        screenshot("two-singers-" + scheme);
    }
}

TEST_F(HostWindowTest, CardsSideBySideFrom820AndStackedBelow) {
    auto* pairing = item("pairingCard");
    auto* controls = item("controlsCard");
    ASSERT_TRUE(pairing && controls);
    auto* host = item("hostView");
    ASSERT_TRUE(host);
    // The breakpoint is the view's width, which is the window's.
    window->resize(820, 740);
    settle();
    ASSERT_EQ(host->width(), 820);
    EXPECT_GT(controls->mapToScene({0, 0}).x(), pairing->mapToScene({0, 0}).x()) << "side by side at 820";
    EXPECT_DOUBLE_EQ(controls->width(), 320);
    window->resize(819, 740);
    settle();
    ASSERT_EQ(host->width(), 819);
    EXPECT_GT(controls->mapToScene({0, 0}).y(), pairing->mapToScene({0, 0}).y()) << "stacked at 819, pairing first";
}

TEST_F(HostWindowTest, RowsLevelMuteMessageAndMusicCard) {
    EXPECT_EQ(textOf("microphoneName0"), "Microphone 1");
    EXPECT_EQ(textOf("microphoneStatus1"), "Not connected");
    EXPECT_FALSE(shown("disconnect0"));
    model->setLevel(0.755);
    settle();
    EXPECT_EQ(textOf("levelText"), "75%");
    EXPECT_FALSE(item("muteOutput")->isEnabled()) << "no room runs";

    HostSnapshot failed;
    failed.message = "Audio output unavailable: The computer's audio output is unavailable.";
    model->showSnapshot(failed);
    settle();
    EXPECT_TRUE(shown("messageLine"));
    EXPECT_EQ(item("messageLine")->property("color").value<QColor>(), QColor(Qt::red));

    EXPECT_EQ(textOf("enableSpotify"), "Open Spotify");
    playerRunning = true;
    emit view->changed();
    settle();
    EXPECT_EQ(textOf("enableSpotify"), "Enable Spotify controls");
    EXPECT_EQ(textOf("spotifyHeading"), "MUSIC");
}

TEST_F(HostWindowTest, CopyingTheStoreLinkShowsCopiedForTwoSecondsAndColoursFollowTheScheme) {
    EXPECT_EQ(textOf("copyAppStoreLink"), "Copy link");
    view->copyAppStoreLink();
    settle();
    EXPECT_EQ(textOf("copyAppStoreLink"), "Copied \u2713");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), HostModel::appStoreURL());
    EXPECT_TRUE(test::waitUntil([&] { return textOf("copyAppStoreLink") == "Copy link"; }, 3s));

    theme.setDark(false);
    settle();
    EXPECT_EQ(window->color(), QColor(0xF3, 0xF3, 0xF8));
    theme.setDark(true);
    settle();
    EXPECT_EQ(window->color(), QColor(0x14, 0x12, 0x18)) << "switched without a restart";
}

}  // namespace
}  // namespace quaverly

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
