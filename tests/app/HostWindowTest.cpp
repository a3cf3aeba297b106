// The real window, offscreen, on a model fed with snapshots: the pairing card's states, the 820
// breakpoint, the microphone rows, level and mute, the picker, the music card, the message line,
// the badge, the copy labels, the phone-app sheet, what assistive technology reads, sizes and fonts,
// and the colours of both schemes. Clicks go through the window as a user's would. Screenshots of
// the idle, pairing and two-singer states in light and dark go to build/screenshots/; the pairing
// one is decoded back to the join link with zbarimg.
//
// Where a singer finds the room, on real rooms with their singer page on loopback: without a
// store (the build's default) the pairing QR code is the browser link and the join link waits
// under "Connect manually"; with one (the view model's store address, as a build setting would
// give it) the app's texts stay and the browser link is offered as text; without the page the
// join link's QR code is back, with the page's problem said.
#include <gtest/gtest.h>

#include "support/OwnProcessCase.h"
#include "PulseTestSupport.h"
#include "Snapshots.h"

#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QtQuickTest/quicktest.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "app/HostModel.h"
#include "app/HostViewModel.h"
#include "app/HostWindows.h"
#include "app/QuaverlyTheme.h"
#include "player/SpotifyController.h"
#include "session/JoinLink.h"
#include "support/ManualClock.h"
#include "support/Wait.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;

using test::singer;

constexpr char phoneDescription[] = "Shows how singers get onto the room from their phones";

// Holds the player's permission query open until the test lets it answer, as a consent dialog
// would. Shared with the pool thread the query runs on.
struct PermissionGate {
    std::promise<void> promise;
    std::shared_future<void> answered = promise.get_future().share();
    std::once_flag once;
    std::atomic<int> queries{0};
    void open() {
        std::call_once(once, [this] { promise.set_value(); });
    }
};

class HostWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
        // The music player names itself "Jukebox"; it runs once the test says so.
        SpotifyController::Options player;
        player.locate = [this](bool, std::function<void(PlayerLookup)> done) {
            PlayerLookup found;
            found.player = PlayerPresence{"org.mpris.MediaPlayer2.jukebox", "Jukebox", playerRunning,
                                          playerRunning ? std::optional<std::int32_t>(4242) : std::nullopt, "", false};
            if (playerRunning) found.running.push_back(found.player);
            done(found);
        };
        player.execute = [this](const PlayerPresence&, const std::string&,
                                std::function<void(SpotifyController::ScriptResult)> done) {
            ++playerReads;
            done(std::vector<std::string>{});
        };
        player.permissionRequest = [gate = gate](std::int32_t, bool) {
            ++gate->queries;
            gate->answered.wait();
            return SpotifyController::statusGranted;
        };
        player.permissionTimeout = 60;
        player.openPlayer = [this](const PlayerPresence&) {
            ++playerLaunches;
            return true;
        };
        HostModel::Options options;
        options.spotify = std::make_shared<SpotifyController>(player);
        options.followPublishedHostName = false;
        options.publishedHostName = QStringLiteral("karaoke");
        options.clock = clock;
        // The singer page, once a room opens it: its certificate in the test's folder, its link on
        // loopback.
        options.browser.dataFolder = settings.filePath(QStringLiteral("data"));
        options.browser.addresses = [] { return std::vector<QHostAddress>{QHostAddress(QHostAddress::LocalHost)}; };
        HostViewModel::Options viewOptions;
        configure(options, viewOptions);
        model = HostModel::make(options);
        view = std::make_unique<HostViewModel>(model, viewOptions);
        windows = std::make_unique<HostWindows>(*view, theme);
        window = windows->open();
        ASSERT_TRUE(window);
        window->resize(940, 740);
        ASSERT_TRUE(test::waitUntil([&] { return window->isExposed(); }, 5s));
        // The snapshots here are the test's: no player poll, whose answer would make the room
        // publish its own. The window's first poll has made it publish once already; the room's
        // queue hands publications over in order, so once a marked one arrives that one is in.
        view->setPolling(false);
        PlaybackInfo marker;
        marker.title = "window test";
        model->host()->updatePlayback(marker);
        ASSERT_TRUE(test::waitUntil([&] { return model->snapshot().playback.title == "window test"; }, 10s));
    }

    void TearDown() override {
        gate->open();  // a query still waiting ends, so that no pool thread outlives the test
        windows.reset();
        view.reset();
        model.reset();
    }

    // Before the model and view are made. Here: no store page, whatever the build names, so that
    // the tests see the default build's window.
    virtual void configure(HostModel::Options&, HostViewModel::Options& view) { view.appStoreURL = ""; }

    // Through the tree of items the window draws (a scroll view's content and a popup's overlay
    // included), not QObject children: a repeater's replaced rows linger there until deleted.
    static QQuickItem* find(QQuickItem* root, const QString& name) {
        if (!root) return nullptr;
        if (root->objectName() == name) return root;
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
    bool enabled(const char* name) const {
        auto* found = item(name);
        return found && found->isEnabled();
    }
    // An attached property as QML sees it ("ToolTip.text", "Accessible.name").
    static QVariant attached(QObject* object, const char* name) {
        return QQmlProperty(object, QString::fromLatin1(name), qmlContext(object)).read();
    }
    // Items are placed when the window next lays out (polishes); until then a newly shown item
    // may still stand where another is.
    void laidOut() {
        EXPECT_TRUE(test::waitUntil([&] { return !QQuickTest::qIsPolishScheduled(window); }, 5s));
    }
    void settle() {
        test::settle(150ms);
        laidOut();
    }
    // A left click in the middle of an item, through the window.
    void click(QQuickItem* target) {
        ASSERT_TRUE(target);
        laidOut();
        ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        ASSERT_TRUE(window->contentItem()->contains(centre)) << "outside the window: " << target->objectName().toStdString();
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    void click(const char* name) {
        auto* target = item(name);
        ASSERT_TRUE(target) << name;
        click(target);
    }
    // Moves the view model's clock, and lets what fell due run.
    void advance(double seconds) {
        clock->advance(seconds);
        test::settle(50ms);
    }
    void screenshot(const QString& name) {
        settle();
        QDir().mkpath(QStringLiteral(QUAVERLY_SCREENSHOTS));
        const QString path = QStringLiteral(QUAVERLY_SCREENSHOTS "/%1.png").arg(name);
        EXPECT_TRUE(window->grabWindow().save(path)) << path.toStdString();
        lastScreenshot = path;
    }
    // Every QR code zbarimg reads in the last screenshot.
    std::set<std::string> decodedScreenshot() {
        QProcess zbar;
        zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), lastScreenshot});
        EXPECT_TRUE(zbar.waitForFinished(10000));
        std::set<std::string> codes;
        for (const QByteArray& line : zbar.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty()) codes.insert(line.trimmed().toStdString());
        return codes;
    }
    // The colour drawn at a point of the window, and in the middle of an item.
    QColor drawnAt(QPointF point) {
        const QImage picture = window->grabWindow();
        const qreal ratio = picture.devicePixelRatio();
        return picture.pixelColor(int(point.x() * ratio), int(point.y() * ratio));
    }
    QColor drawnAtCentre(QQuickItem* target) {
        return drawnAt(target->mapToScene(QPointF(target->width() / 2, target->height() / 2)));
    }

    // What assistive technology reads of elements: each shown, its label as the name, what it does
    // as the description (spoken by screen readers, so words, never the element's identifier), its
    // role, and reachable from the window.
    struct AccessibleCase {
        const char* item;         // the element's objectName
        const char* description;  // "" where the element has none
        const char* name;
        QAccessible::Role role;
    };
    std::set<QObject*> reachable() {
        std::set<QObject*> objects;
        std::vector<QAccessibleInterface*> pending{QAccessible::queryAccessibleInterface(window)};
        while (!pending.empty()) {
            QAccessibleInterface* next = pending.back();
            pending.pop_back();
            if (!next || !next->isValid()) continue;
            objects.insert(next->object());
            for (int i = 0; i < next->childCount(); ++i) pending.push_back(next->child(i));
        }
        return objects;
    }
    std::set<QObject*> checkAccessible(const std::vector<AccessibleCase>& cases, const char* state) {
        settle();
        const auto objects = reachable();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(state) + ": " + c.item);
            QQuickItem* element = item(c.item);
            if (!element) {
                ADD_FAILURE() << "missing";
                continue;
            }
            EXPECT_TRUE(element->isVisible());
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(element);
            if (!accessible) {
                ADD_FAILURE() << "no accessible interface";
                continue;
            }
            EXPECT_EQ(accessible->text(QAccessible::Description), QString::fromUtf8(c.description));
            EXPECT_EQ(accessible->text(QAccessible::Name), QString::fromUtf8(c.name));
            EXPECT_EQ(accessible->role(), c.role);
            EXPECT_TRUE(objects.count(element)) << "not reachable from the window";
        }
        return objects;
    }
    // No element under `root` has its identifier (or any element's) as its accessible description:
    // a screen reader would speak "sessionToggle".
    void noIdentifierIsSpoken(QQuickItem* root) {
        std::set<QString> identifiers;
        std::vector<QQuickItem*> items;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
            items.push_back(at);
            if (!at->objectName().isEmpty()) identifiers.insert(at->objectName());
            for (QQuickItem* child : at->childItems()) walk(child);
        };
        walk(root);
        int described = 0;
        for (QQuickItem* at : items) {
            const QString description = attached(at, "Accessible.description").toString();
            if (description.isEmpty()) continue;
            ++described;
            EXPECT_FALSE(identifiers.count(description)) << at->objectName().toStdString() << ": " << description.toStdString();
            EXPECT_TRUE(description.contains(QLatin1Char(' '))) << "words, not an identifier: " << description.toStdString();
        }
        EXPECT_GT(described, 0) << "the walk saw the described elements";
    }

    QTemporaryDir settings;
    bool playerRunning = false;
    int playerLaunches = 0;
    int playerReads = 0;  // scripts run, once access is granted: status reads here
    std::shared_ptr<PermissionGate> gate = std::make_shared<PermissionGate>();
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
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
        EXPECT_EQ(textOf("idleSubtitle"),
                  "Start a room, then scan its QR code with your phone\u2019s camera to sing together.");
        EXPECT_EQ(textOf("badgeText"), "Ready to sing");
        EXPECT_FALSE(shown("messageLine")) << "\"Ready to start\" is not shown";
        EXPECT_EQ(textOf("sessionToggle"), "Start session");
        screenshot("idle-" + scheme);

        const HostSnapshot pairing = test::openRoom();
        model->showSnapshot(pairing);
        settle();
        EXPECT_TRUE(shown("pairingState"));
        EXPECT_FALSE(shown("idleState"));
        EXPECT_EQ(textOf("badgeText"), "Room open");
        EXPECT_EQ(textOf("sessionToggle"), "End session");
        // A snapshot alone opens no singer page: the join link's QR code, for our own singers.
        EXPECT_EQ(textOf("pairingSubtitle"),
                  "Join from a Linux machine with quaverly-singer and the link under \u201CConnect manually\u201D.");
        EXPECT_FALSE(shown("pageProblem"));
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

TEST_F(HostWindowTest, TheCodeShowsUnderConnectManuallyAndStaysOpenAcrossStates) {
    HostSnapshot pairing = test::openRoom();
    model->showSnapshot(pairing);
    settle();
    EXPECT_FALSE(shown("pairingCode"));
    click("connectManually");
    ASSERT_TRUE(test::waitUntil([&] { return shown("pairingCode"); }, 5s));
    EXPECT_EQ(textOf("pairingCode"), QString::fromStdString(pairing.code));
    EXPECT_EQ(textOf("hostAddress"), "127.0.0.1:7000");
    EXPECT_EQ(textOf("joinLink").toStdString(), model->joinURI());
    EXPECT_FALSE(shown("joinLinkQRCode")) << "the pairing QR code is the join link already";
    EXPECT_FALSE(shown("pageFingerprint")) << "no page, no certificate";
    click("connectManually");
    ASSERT_TRUE(test::waitUntil([&] { return !shown("pairingCode"); }, 5s));
    click("connectManually");
    ASSERT_TRUE(test::waitUntil([&] { return shown("pairingCode"); }, 5s));
    EXPECT_GE(item("pairingCode")->mapToScene(QPointF()).y(),
              item("connectManually")->mapToScene(QPointF()).y() + item("connectManually")->height())
        << "the code stands under its title";

    // The disclosure keeps its state while another room state shows.
    model->showSnapshot(HostSnapshot{});
    settle();
    pairing.code = "ZZZZ-EFGH-JKMN-PQRS-TVWX-YZ01-2345";
    model->showSnapshot(pairing);
    ASSERT_TRUE(test::waitUntil([&] { return shown("pairingCode"); }, 5s));
    EXPECT_EQ(textOf("pairingCode"), QString::fromStdString(pairing.code));
    click("connectManually");
    EXPECT_TRUE(test::waitUntil([&] { return !shown("pairingCode"); }, 5s));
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
    EXPECT_EQ(item("messageLine")->property("color").value<QColor>(), theme.warning()) << "readable on the canvas";

    EXPECT_EQ(textOf("enableSpotify"), "Open Jukebox");
    playerRunning = true;
    model->refreshSpotify();  // the button follows what the next look finds
    settle();
    EXPECT_EQ(textOf("enableSpotify"), "Enable Jukebox controls");
    EXPECT_EQ(textOf("spotifyHeading"), "MUSIC");
}

TEST_F(HostWindowTest, SingersRowsAndTheirDisconnectButtons) {
    // One singer in slot 1 only: the first row stays empty.
    HostSnapshot one;
    one.running = true;
    one.singers = {singer(1, "Bo", false, 3.5f)};
    model->showSnapshot(one);
    settle();
    EXPECT_EQ(textOf("microphoneName0"), "Microphone 1");
    EXPECT_EQ(textOf("microphoneStatus0"), "Not connected");
    EXPECT_FALSE(shown("disconnect0"));
    EXPECT_EQ(textOf("microphoneName1"), "Bo");
    EXPECT_EQ(textOf("microphoneStatus1"), "Live \u00B7 +3 dB");
    EXPECT_TRUE(shown("disconnect1"));
    EXPECT_EQ(textOf("microphoneSymbol0"), HostViewModel::glyph(QStringLiteral("mic")));
    EXPECT_EQ(textOf("microphoneSymbol1"), HostViewModel::glyph(QStringLiteral("mic.fill")));
    EXPECT_EQ(item("microphoneSymbol0")->property("color").value<QColor>(), theme.secondary());
    EXPECT_EQ(item("microphoneSymbol1")->property("color").value<QColor>(), theme.accent()) << "connected";

    HostSnapshot muted;
    muted.running = true;
    muted.singers = {singer(0, "Ada", true, 24.0f)};
    model->showSnapshot(muted);
    settle();
    EXPECT_EQ(textOf("microphoneStatus0"), "Muted") << "whatever the gain";
    EXPECT_EQ(textOf("microphoneSymbol0"), HostViewModel::glyph(QStringLiteral("mic.slash.fill")));
    EXPECT_FALSE(shown("disconnect1"));
    EXPECT_TRUE(enabled("muteOutput")) << "a room runs";
    click("muteOutput");
    EXPECT_TRUE(test::waitUntil([&] { return model->level() == 0.0; }, 5s));
    EXPECT_TRUE(test::waitUntil([&] { return textOf("levelText") == "0%"; }, 5s));
}

TEST_F(HostWindowTest, TheBadgeDotIsSecondaryWithoutARingUntilTheRoomOpens) {
    auto* dot = item("roomDot");
    ASSERT_TRUE(dot);
    for (bool dark : {false, true}) {
        theme.setDark(dark);
        model->showSnapshot(HostSnapshot{});
        settle();
        EXPECT_EQ(textOf("badgeText"), "Ready to sing");
        EXPECT_EQ(dot->property("color").value<QColor>(), theme.secondary());
        EXPECT_EQ(attached(dot, "border.width").toReal(), 0.0) << "no ring";
        EXPECT_EQ(drawnAtCentre(dot), theme.secondary()) << (dark ? "dark" : "light");

        HostSnapshot open;
        open.running = true;
        model->showSnapshot(open);
        settle();
        EXPECT_EQ(textOf("badgeText"), "Room open");
        EXPECT_EQ(dot->property("color").value<QColor>(), theme.brand());
        EXPECT_EQ(attached(dot, "border.width").toReal(), 0.5) << "a thin ring";
        const QColor ring = attached(dot, "border.color").value<QColor>();
        EXPECT_EQ(ring.rgb() & 0xFFFFFF, theme.accent().rgb() & 0xFFFFFF);
        EXPECT_NEAR(ring.alphaF(), 0.5, 0.01);
        EXPECT_EQ(drawnAtCentre(dot), theme.brand()) << (dark ? "dark" : "light");
        EXPECT_DOUBLE_EQ(dot->width(), 6);
        EXPECT_DOUBLE_EQ(dot->height(), 6);
    }
}

TEST_F(HostWindowTest, SpotifyButtonOpensThePlayerOrEnablesControlsAndIsDisabledWhileChecking) {
    EXPECT_EQ(textOf("enableSpotify"), "Open Jukebox");
    EXPECT_TRUE(enabled("enableSpotify"));
    click("enableSpotify");
    EXPECT_TRUE(test::waitUntil([&] { return playerLaunches == 1; }, 5s)) << "not running: the player is started";
    settle();
    EXPECT_FALSE(model->checkingSpotify());
    EXPECT_EQ(gate->queries.load(), 0);

    playerRunning = true;
    model->refreshSpotify();
    settle();
    EXPECT_EQ(textOf("enableSpotify"), "Enable Jukebox controls");
    click("enableSpotify");
    ASSERT_TRUE(test::waitUntil([&] { return model->checkingSpotify(); }, 5s));
    EXPECT_TRUE(test::waitUntil([&] { return !enabled("enableSpotify"); }, 5s)) << "disabled while checking";
    EXPECT_NEAR(item("enableSpotify")->opacity(), 0.4, 1e-9);
    click("enableSpotify");  // a disabled button does nothing
    settle();
    EXPECT_TRUE(test::waitUntil([&] { return gate->queries.load() == 1; }, 5s));
    EXPECT_EQ(playerLaunches, 1);

    gate->open();
    EXPECT_TRUE(test::waitUntil([&] { return !model->checkingSpotify(); }, 10s));
    EXPECT_TRUE(test::waitUntil([&] { return enabled("enableSpotify"); }, 5s)) << "enabled again once answered";
    EXPECT_EQ(gate->queries.load(), 1) << "one query for one press";
}

// A build that names the phone app's store page.
class HostWindowStoreTest : public HostWindowTest {
protected:
    static constexpr char storeURL[] = "https://example.com/lyrebell";
    void configure(HostModel::Options&, HostViewModel::Options& view) override { view.appStoreURL = storeURL; }
};

TEST_F(HostWindowStoreTest, CopyingTheStoreLinkShowsCopiedForTwoSecondsFromTheFirstPress) {
    EXPECT_EQ(textOf("copyAppStoreLink"), "Copy link");
    QGuiApplication::clipboard()->clear();
    click("copyAppStoreLink");
    ASSERT_TRUE(test::waitUntil([&] { return textOf("copyAppStoreLink") == "Copied \u2713"; }, 5s));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), storeURL);
    advance(1.0);
    EXPECT_EQ(textOf("copyAppStoreLink"), "Copied \u2713");
    // A second press a second later does not extend the first one's two seconds.
    click("copyAppStoreLink");
    settle();
    advance(0.99);
    EXPECT_EQ(textOf("copyAppStoreLink"), "Copied \u2713");
    advance(0.01);
    EXPECT_TRUE(test::waitUntil([&] { return textOf("copyAppStoreLink") == "Copy link"; }, 5s));
    advance(1.0);  // the second press's two seconds end too, with nothing more to change
    EXPECT_EQ(textOf("copyAppStoreLink"), "Copy link");
}

TEST_F(HostWindowStoreTest, ThePhoneAppSheetOpensCopiesAndCloses) {
    auto* sheet = window->findChild<QObject*>(QStringLiteral("getPhoneAppSheet"));
    ASSERT_TRUE(sheet);
    auto* host = item("hostView");
    ASSERT_TRUE(host);
    auto opened = [&] { return sheet->property("opened").toBool(); };
    auto gone = [&] { return !sheet->property("visible").toBool(); };
    EXPECT_TRUE(gone());

    click("getPhoneApp");
    ASSERT_TRUE(test::waitUntil(opened, 5s));
    EXPECT_TRUE(host->property("showingPhoneAppSheet").toBool());
    EXPECT_EQ(textOf("sheetTitle"), "Get Lyrebell on iPhone");
    EXPECT_EQ(textOf("sheetInstruction"),
              "Scan this QR code with your iPhone\u2019s Camera app to download Lyrebell from the App Store.");
    EXPECT_FALSE(shown("sheetCertificateSteps"));
    EXPECT_FALSE(shown("sheetHint"));
    EXPECT_TRUE(shown("sheetOpenAppStore"));
    EXPECT_EQ(textOf("sheetLink").toStdString(), storeURL);
    EXPECT_TRUE(shown("sheetQRCode"));
    EXPECT_DOUBLE_EQ(sheet->property("width").toReal(), 420);

    // Copying: the sheet's label and the store card's both show it for two seconds.
    QGuiApplication::clipboard()->clear();
    EXPECT_EQ(textOf("sheetCopyLink"), "Copy Link");
    click("sheetCopyLink");
    ASSERT_TRUE(test::waitUntil([&] { return textOf("sheetCopyLink") == "Link Copied \u2713"; }, 5s));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), storeURL);
    EXPECT_EQ(textOf("copyAppStoreLink"), "Copied \u2713") << "one flag for both";
    advance(1.99);
    EXPECT_EQ(textOf("sheetCopyLink"), "Link Copied \u2713");
    advance(0.01);
    EXPECT_TRUE(test::waitUntil([&] { return textOf("sheetCopyLink") == "Copy Link"; }, 5s));
    EXPECT_EQ(textOf("copyAppStoreLink"), "Copy link");
    EXPECT_TRUE(opened()) << "copying does not close the sheet";

    click("sheetDone");
    ASSERT_TRUE(test::waitUntil(gone, 5s));
    EXPECT_FALSE(host->property("showingPhoneAppSheet").toBool());

    // Opened again, and dismissed by the toolkit (Escape) instead of "Done".
    click("getPhoneApp");
    ASSERT_TRUE(test::waitUntil(opened, 5s));
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(test::waitUntil(gone, 5s));
    EXPECT_FALSE(host->property("showingPhoneAppSheet").toBool());
    click("getPhoneApp");
    EXPECT_TRUE(test::waitUntil(opened, 5s)) << "the flag follows the dismissal, so it opens once more";
}

// The keyboard: Tab walks every control in turn, each showing the accent ring where it stands
// (the window's pixels there change), and Return, Enter and Space press the focused control.
TEST_F(HostWindowStoreTest, TabReachesEveryControlWithAVisibleRingAndReturnPressesIt) {
    settle();
    window->requestActivate();
    auto changedAround = [&](const QImage& before, const QImage& after, QQuickItem* at) {
        const qreal ratio = after.devicePixelRatio();
        const QRectF area = at->mapRectToScene(QRectF(-5, -5, at->width() + 10, at->height() + 10));
        const QRect pixels = QRect(int(area.x() * ratio), int(area.y() * ratio), int(area.width() * ratio),
                                   int(area.height() * ratio)).intersected(after.rect());
        int changed = 0;
        for (int y = pixels.top(); y <= pixels.bottom(); ++y)
            for (int x = pixels.left(); x <= pixels.right(); ++x)
                if (before.pixel(x, y) != after.pixel(x, y)) ++changed;
        return changed;
    };
    std::vector<QString> visited;
    QImage before = window->grabWindow();
    for (int press = 0; press < 30; ++press) {
        QTest::keyClick(window, Qt::Key_Tab);
        settle();
        QQuickItem* focused = window->activeFocusItem();
        ASSERT_TRUE(focused) << "after " << press + 1 << " Tab presses";
        const QString name = focused->objectName();
        if (!visited.empty() && name == visited.front()) break;  // round once
        visited.push_back(name);
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(name.isEmpty()) << focused->metaObject()->className();
        // Controls say whether the keyboard gave their focus; the store link (an item) has focus
        // only from the keyboard.
        const QVariant visualFocus = focused->property("visualFocus");
        EXPECT_TRUE(visualFocus.isValid() ? visualFocus.toBool() : focused->hasActiveFocus());
        const QImage after = window->grabWindow();
        EXPECT_GE(changedAround(before, after, focused), 20) << "a visible ring around the focused control";
        before = after;
    }
    for (const char* control : {"getPhoneApp", "appStoreLink", "copyAppStoreLink", "sessionToggle", "levelSlider",
                                "voiceSpeaker", "enableSpotify"})
        EXPECT_NE(std::find(visited.begin(), visited.end(), QString::fromLatin1(control)), visited.end())
            << control << " is not reached by Tab";
    EXPECT_EQ(std::set<QString>(visited.begin(), visited.end()).size(), visited.size()) << "each control once a round";

    // The ring on the session button, in both schemes.
    item("sessionToggle")->forceActiveFocus(Qt::TabFocusReason);
    for (bool dark : {false, true}) {
        theme.setDark(dark);
        screenshot(dark ? QStringLiteral("keyboard-focus-dark") : QStringLiteral("keyboard-focus-light"));
    }
    theme.setDark(false);

    // A key on a control as the keyboard gives it focus.
    auto press = [&](const char* name, Qt::Key key) {
        QQuickItem* target = item(name);
        ASSERT_TRUE(target) << name;
        target->forceActiveFocus(Qt::TabFocusReason);
        ASSERT_TRUE(target->hasActiveFocus()) << name;
        QTest::keyClick(window, key);
        settle();
    };
    QGuiApplication::clipboard()->clear();
    press("copyAppStoreLink", Qt::Key_Return);
    EXPECT_TRUE(test::waitUntil([&] { return textOf("copyAppStoreLink") == "Copied \u2713"; }, 5s)) << "Return";
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), storeURL);
    advance(2.0);

    press("enableSpotify", Qt::Key_Enter);
    EXPECT_TRUE(test::waitUntil([&] { return playerLaunches == 1; }, 5s)) << "Enter (keypad) opens the player";
    press("enableSpotify", Qt::Key_Space);
    EXPECT_TRUE(test::waitUntil([&] { return playerLaunches == 2; }, 5s)) << "Space too";

    auto* sheet = window->findChild<QObject*>(QStringLiteral("getPhoneAppSheet"));
    ASSERT_TRUE(sheet);
    press("getPhoneApp", Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&] { return sheet->property("opened").toBool(); }, 5s)) << "Return opens the sheet";
    press("sheetDone", Qt::Key_Return);
    EXPECT_TRUE(test::waitUntil([&] { return !sheet->property("visible").toBool(); }, 5s)) << "Return on Done closes it";

    const QString start = textOf("sessionToggle");
    press("sessionToggle", Qt::Key_Return);
    EXPECT_TRUE(test::waitUntil([&] { return textOf("sessionToggle") != start || shown("messageLine"); }, 20s))
        << "Return starts the session, or says why it did not";

    model->showSnapshot(test::openRoom());
    settle();
    press("connectManually", Qt::Key_Return);
    EXPECT_TRUE(test::waitUntil([&] { return shown("manualDetails"); }, 5s)) << "Return opens the disclosure";
    press("connectManually", Qt::Key_Space);
    EXPECT_TRUE(test::waitUntil([&] { return !shown("manualDetails"); }, 5s)) << "Space closes it";
}

// The pairing QR code as drawn, at the desktop's scale factors: only black and white in its area
// (no smoothing), and every module the same whole number of pixels wide (no fractional scaling, which
// draws some modules a pixel wider than others), while it still decodes to its link.
class HostWindowQRScaleTest : public HostWindowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostWindowQRScaleTest, ModulesAreWholePixelsWithCrispEdges) {
    const QString factor = QString::fromLatin1(GetParam());
    if (factor != QLatin1String("1") && !test::inOwnProcess()) {
        test::runInOwnProcess({{QStringLiteral("QT_SCALE_FACTOR"), factor}});
        return;
    }
    const HostSnapshot pairing = test::openRoom();
    model->showSnapshot(pairing);
    QQuickItem* code = item("pairingQRCode");
    ASSERT_TRUE(code);
    ASSERT_TRUE(test::waitUntil([&] { return code->property("status").toInt() == 1; }, 5s)) << "image ready";
    screenshot(QStringLiteral("pairing-qr-scale-%1").arg(factor));
    const QImage picture(lastScreenshot);
    ASSERT_FALSE(picture.isNull());
    EXPECT_DOUBLE_EQ(window->devicePixelRatio(), factor.toDouble());
    const qreal ratio = window->devicePixelRatio();
    const QRectF box = code->mapRectToScene(QRectF(0, 0, code->width(), code->height()));
    const QRect pixels = QRect(QPoint(int(std::ceil(box.left() * ratio)), int(std::ceil(box.top() * ratio))),
                               QPoint(int(box.right() * ratio) - 1, int(box.bottom() * ratio) - 1))
                             .intersected(picture.rect());
    ASSERT_GT(pixels.width(), 100);
    // As near its box of 176 as whole pixels per module allow (a sixteenth over at most, into the
    // white frame).
    EXPECT_LE(code->width(), 176 * 17 / 16.0);
    EXPECT_GT(code->width(), 176 * 0.9) << "drawn small, not at the size of its box";
    std::set<QRgb> colours;
    std::vector<int> runs;  // the lengths of the runs of one colour inside each row, edges left out
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        std::vector<int> row;
        int length = 1;
        for (int x = pixels.left() + 1; x <= pixels.right(); ++x) {
            colours.insert(picture.pixel(x, y) & 0xFFFFFF);
            if (picture.pixel(x, y) == picture.pixel(x - 1, y)) {
                ++length;
            } else {
                row.push_back(length);
                length = 1;
            }
        }
        // The first and last runs reach the white frame around the code.
        for (std::size_t i = 1; i < row.size(); ++i) runs.push_back(row[i]);
    }
    EXPECT_EQ(colours, (std::set<QRgb>{0x000000, 0xFFFFFF})) << "only black and white: no smoothed edges";
    ASSERT_FALSE(runs.empty());
    const int module = *std::min_element(runs.begin(), runs.end());
    EXPECT_GE(module, 2) << "a module of one pixel at this size means the code was drawn too small";
    int uneven = 0;
    for (int run : runs) uneven += run % module != 0;
    EXPECT_EQ(uneven, 0) << "runs of " << module << "-pixel modules: some modules are wider than others";
    EXPECT_EQ(decodedScreenshot().size(), 1u) << "still decodes";
}

INSTANTIATE_TEST_SUITE_P(Scales, HostWindowQRScaleTest, ::testing::Values("1", "1.5", "2"),
                         [](const auto& info) { return std::string(info.index == 0 ? "one" : info.index == 1 ? "oneAndAHalf" : "two"); });

// An error on show, at the default size and at the window's minimum size, where the cards stack and
// the microphones still show under the pairing card without scrolling.
TEST_F(HostWindowTest, AnErrorAndTheMinimumSizeInLightAndDark) {
    HostSnapshot failed;
    failed.message = "Audio output unavailable: The computer's audio output is unavailable.";
    model->showSnapshot(failed);
    for (bool dark : {false, true}) {
        theme.setDark(dark);
        screenshot(dark ? QStringLiteral("error-dark") : QStringLiteral("error-light"));
        EXPECT_TRUE(shown("messageLine"));
    }
    theme.setDark(false);
    window->resize(window->minimumSize());
    ASSERT_TRUE(test::waitUntil([&] { return window->width() == 700 && window->height() == 600; }, 5s));
    // Idle and pairing (the tallest state a closed disclosure gives): both microphones whole.
    struct State {
        const char* name;
        HostSnapshot snapshot;
    };
    for (const State& state : {State{"idle", HostSnapshot{}}, State{"pairing", test::openRoom()}}) {
        SCOPED_TRACE(state.name);
        model->showSnapshot(state.snapshot);
        screenshot(QStringLiteral("minimum-size-%1-light").arg(QString::fromLatin1(state.name)));
        const QRectF visible(0, 0, window->width(), window->height());
        for (const char* name : {"microphonesHeading", "microphoneRow0", "microphoneRow1", "sessionToggle"}) {
            QQuickItem* at = item(name);
            ASSERT_TRUE(at) << name;
            const QRectF area = at->mapRectToScene(QRectF(0, 0, at->width(), at->height()));
            EXPECT_TRUE(visible.contains(area)) << name << " is cut off at the minimum size";
        }
    }
    EXPECT_TRUE(shown("pairingQRCode"));
}

// At the default size the whole page shows without scrolling in every state a closed room or an
// open one takes, the message line included; side by side the two cards end on one line; opening
// "Connect manually" moves nothing above it.
TEST_F(HostWindowTest, TheDefaultSizeHoldsThePageTheCardsLineUpAndTheDetailsMoveNothing) {
    ASSERT_EQ(window->width(), 940);
    ASSERT_EQ(window->height(), 740);
    HostSnapshot failed;
    failed.message = "Audio output unavailable: The computer's audio output is unavailable.";
    HostSnapshot full = test::openRoom();
    full.code.clear();
    full.singers = {singer(0, "Ada", false), singer(1, "Grace", true)};
    struct State {
        const char* name;
        HostSnapshot snapshot;
        const char* shownState;
    };
    for (const State& state : {State{"idle", HostSnapshot{}, "idleState"}, State{"error", failed, "idleState"},
                               State{"pairing", test::openRoom(), "pairingState"}, State{"full", full, "waitingState"}}) {
        SCOPED_TRACE(state.name);
        model->showSnapshot(state.snapshot);
        settle();
        ASSERT_TRUE(shown(state.shownState));
        const QRectF visible(0, 0, window->width(), window->height());
        for (const char* name : {"header", "pairingCard", "controlsCard", "spotifyCard", "enableSpotify", "speakerHint"}) {
            QQuickItem* at = item(name);
            ASSERT_TRUE(at) << name;
            const QRectF area = at->mapRectToScene(QRectF(0, 0, at->width(), at->height()));
            EXPECT_TRUE(visible.contains(area)) << name << " needs scrolling at the default size";
        }
        if (state.snapshot.message.starts_with("Audio")) {
            ASSERT_TRUE(shown("messageLine"));
            QQuickItem* line = item("messageLine");
            EXPECT_TRUE(visible.contains(line->mapRectToScene(QRectF(0, 0, line->width(), line->height()))));
        }
        const QRectF pairing = item("pairingCard")->mapRectToScene(QRectF(0, 0, item("pairingCard")->width(), item("pairingCard")->height()));
        const QRectF controls = item("controlsCard")->mapRectToScene(QRectF(0, 0, item("controlsCard")->width(), item("controlsCard")->height()));
        EXPECT_DOUBLE_EQ(pairing.top(), controls.top());
        EXPECT_DOUBLE_EQ(pairing.bottom(), controls.bottom()) << "the card bottoms line up";
    }

    model->showSnapshot(test::openRoom());
    settle();
    auto placeOf = [&](const char* name) { return item(name)->mapToScene(QPointF()); };
    const QPointF code = placeOf("pairingQRCode");
    const QPointF title = placeOf("pairingTitle");
    click("connectManually");
    settle();
    ASSERT_TRUE(shown("pairingCode"));
    EXPECT_EQ(placeOf("pairingQRCode"), code) << "the QR code stays where it was";
    EXPECT_EQ(placeOf("pairingTitle"), title);
    click("connectManually");
    settle();
    EXPECT_EQ(placeOf("pairingQRCode"), code);
}

// The texts to copy under "Connect manually" are Tab stops: each is selected whole when Tab reaches
// it, ringed, and Ctrl+C copies it.
TEST_F(HostWindowTest, TabSelectsTheCodeAndTheLinkForCtrlCToCopy) {
    const HostSnapshot pairing = test::openRoom();
    model->showSnapshot(pairing);
    settle();
    click("connectManually");
    settle();
    window->requestActivate();
    ASSERT_TRUE(shown("pairingCode"));
    std::map<QString, QString> copied;
    for (int press = 0; press < 30 && copied.size() < 2; ++press) {
        QTest::keyClick(window, Qt::Key_Tab);
        settle();
        QQuickItem* focused = window->activeFocusItem();
        ASSERT_TRUE(focused);
        const QString name = focused->objectName();
        if (name != "pairingCode" && name != "joinLink") continue;
        EXPECT_EQ(focused->property("selectedText").toString(), focused->property("text").toString()) << "selected whole";
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
        ASSERT_TRUE(test::waitUntil([&] { return !QGuiApplication::clipboard()->text().isEmpty(); }, 2s)) << name.toStdString();
        copied[name] = QGuiApplication::clipboard()->text();
    }
    EXPECT_EQ(copied[QStringLiteral("pairingCode")].toStdString(), pairing.code);
    EXPECT_EQ(copied[QStringLiteral("joinLink")].toStdString(), model->joinURI());
}

// A published host name the join link cannot carry: a code but no link, so no QR code to show.
class HostWindowUnlinkableTest : public HostWindowTest {
protected:
    void configure(HostModel::Options& options, HostViewModel::Options& view) override {
        HostWindowTest::configure(options, view);
        options.publishedHostName = QStringLiteral("bad/host");
    }
};

TEST_F(HostWindowUnlinkableTest, ACodeWithoutALinkShowsNoBlankQRCode) {
    const HostSnapshot pairing = test::openRoom();
    model->showSnapshot(pairing);
    settle();
    ASSERT_EQ(model->snapshot().code, pairing.code);
    ASSERT_EQ(model->joinURI(), "");
    EXPECT_FALSE(shown("pairingState")) << "no square without an image";
    EXPECT_FALSE(shown("pairingQRCode"));
    EXPECT_TRUE(shown("waitingState"));
    EXPECT_EQ(textOf("waitingSubtitle"), "Your pairing code will appear here.");
    EXPECT_EQ(view->qrSource(), "");
    EXPECT_EQ(view->joinQRSource(), "");
}

// Two windows (Ctrl+N) of the one model: a copy in one turns that window's labels only, each for
// its own two seconds.
TEST_F(HostWindowStoreTest, EachWindowShowsItsOwnCopiedLabel) {
    QQuickWindow* first = window;
    QQuickWindow* second = windows->open();
    ASSERT_TRUE(second);
    ASSERT_TRUE(test::waitUntil([&] { return second->isExposed(); }, 5s));
    // The helpers look at and click in `window`: pointed at the window asked about, then back.
    auto in = [&](QQuickWindow* target, const std::function<void()>& work) {
        window = target;
        work();
        window = first;
    };
    auto label = [&](QQuickWindow* target) {
        QString text;
        in(target, [&] { text = textOf("copyAppStoreLink"); });
        return text;
    };

    QGuiApplication::clipboard()->clear();
    click("copyAppStoreLink");
    ASSERT_TRUE(test::waitUntil([&] { return label(first) == "Copied \u2713"; }, 5s));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), storeURL);
    settle();
    EXPECT_EQ(label(second), "Copy link") << "the other window copied nothing";

    // A second later the sheet of the other window copies: its labels turn, the first keeps its own.
    advance(1.0);
    in(second, [&] {
        click("getPhoneApp");
        auto* sheet = window->findChild<QObject*>(QStringLiteral("getPhoneAppSheet"));
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(test::waitUntil([&] { return sheet->property("opened").toBool(); }, 5s));
        click("sheetCopyLink");
        EXPECT_TRUE(test::waitUntil([&] { return textOf("sheetCopyLink") == "Link Copied \u2713"; }, 5s));
    });
    EXPECT_EQ(label(second), "Copied \u2713");
    EXPECT_EQ(label(first), "Copied \u2713");
    EXPECT_FALSE(shown("sheetCopyLink")) << "the first window's sheet stays closed";

    advance(1.0);  // the first window's two seconds are over, not the second's
    EXPECT_TRUE(test::waitUntil([&] { return label(first) == "Copy link"; }, 5s));
    EXPECT_EQ(label(second), "Copied \u2713");
    advance(1.0);
    EXPECT_TRUE(test::waitUntil([&] { return label(second) == "Copy link"; }, 5s));
    in(second, [&] { EXPECT_EQ(textOf("sheetCopyLink"), "Copy Link"); });
}

TEST_F(HostWindowTest, ThePlayerIsPolledEveryTwoSecondsWhileAWindowShows) {
    // Access first, so that every poll reads the player's state.
    playerRunning = true;
    model->enableSpotify();
    gate->open();
    ASSERT_TRUE(test::waitUntil([&] { return model->spotify()->hasAccess() && !model->checkingSpotify(); }, 10s));

    window->hide();
    ASSERT_TRUE(test::waitUntil([&] { return !view->polling(); }, 5s));
    const int before = playerReads;
    advance(4.0);
    EXPECT_EQ(playerReads, before) << "no window shows, no poll";

    window->show();
    ASSERT_TRUE(test::waitUntil([&] { return view->polling(); }, 5s));
    EXPECT_EQ(playerReads, before + 1) << "at once when a window shows";
    advance(1.9);
    EXPECT_EQ(playerReads, before + 1);
    advance(0.1);
    EXPECT_TRUE(test::waitUntil([&] { return playerReads == before + 2; }, 5s));
    advance(2.0);
    EXPECT_TRUE(test::waitUntil([&] { return playerReads == before + 3; }, 5s));

    // A second window (Ctrl+N) keeps the poll going while the first is hidden; closing it stops it.
    QQuickWindow* second = windows->open();
    ASSERT_TRUE(second);
    ASSERT_TRUE(test::waitUntil([&] { return second->isExposed(); }, 5s));
    window->hide();
    settle();
    EXPECT_TRUE(view->polling());
    second->close();
    EXPECT_TRUE(test::waitUntil([&] { return !view->polling(); }, 5s));
    const int stopped = playerReads;
    advance(4.0);
    EXPECT_EQ(playerReads, stopped);
}

// What assistive technology reads: labels as the accessible name, what a control does as its
// description (never its identifier), every element reachable from the window.
TEST_F(HostWindowStoreTest, LabelsAndDescriptionsReachAssistiveTechnology) {
    auto check = [&](const std::vector<AccessibleCase>& cases, const char* state) { return checkAccessible(cases, state); };

    const auto idle = check(
        {
            {"getPhoneApp", phoneDescription, "Get iPhone app", QAccessible::Button},
            {"sessionToggle", "Opens the room so that singers can join from their phones", "Start session", QAccessible::Button},
            {"appStoreQRCode", "Scan it with the phone's camera to open the app's store page",
             "Lyrebell iPhone App Store QR code", QAccessible::Graphic},
            {"appStoreLink", "Opens the app's store page in the browser", "App Store \u2197", QAccessible::Link},
            {"copyAppStoreLink", "Copies the store page's link", "Copy link", QAccessible::Button},
            {"voiceSpeaker", "The speaker the singers' voices play on", "Voice plays on", QAccessible::ComboBox},
            {"enableSpotify", "Opens the music player, or lets the singers' phones control it", "Open Jukebox",
             QAccessible::Button},
            {"levelSlider", "", "Vocal output level", QAccessible::Slider},
            {"muteOutput", "", "Mute vocal output", QAccessible::Button},
        },
        "idle");
    // The brand mark and the symbols beside texts are decoration.
    std::vector<QQuickItem*> decoration;
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* at) {
        const QString type = QString::fromLatin1(at->metaObject()->className());
        if (type.startsWith(QLatin1String("BrandMark")) || type.startsWith(QLatin1String("SymbolText")))
            decoration.push_back(at);
        for (QQuickItem* child : at->childItems()) collect(child);
    };
    collect(window->contentItem());
    EXPECT_GE(decoration.size(), 3u);
    for (QQuickItem* d : decoration) EXPECT_FALSE(idle.count(d)) << d->metaObject()->className();
    noIdentifierIsSpoken(window->contentItem());

    const HostSnapshot pairing = test::openRoom();
    model->showSnapshot(pairing);
    check({{"pairingQRCode", "", "Pairing QR code", QAccessible::Graphic},
           {"sessionToggle", "Closes the room; the singers' phones are disconnected", "End session", QAccessible::Button},
           {"connectManually", "Shows the pairing code, the computer's address and the join link", "Connect manually",
            QAccessible::CheckBox}},
          "pairing");

    HostSnapshot full;
    full.running = true;
    full.singers = {singer(0, "Ada", false), singer(1, "Bo", true)};
    model->showSnapshot(full);
    check({{"disconnect0", "Disconnects this singer's phone", "Disconnect microphone 1", QAccessible::Button},
           {"disconnect1", "Disconnects this singer's phone", "Disconnect microphone 2", QAccessible::Button}},
          "two singers");

    noIdentifierIsSpoken(window->contentItem());

    // The sheet carries labels but no descriptions.
    model->showSnapshot(HostSnapshot{});
    click("getPhoneApp");
    auto* sheet = window->findChild<QObject*>(QStringLiteral("getPhoneAppSheet"));
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(test::waitUntil([&] { return sheet->property("opened").toBool(); }, 5s));
    check({{"sheetQRCode", "", "Lyrebell iPhone App Store QR code", QAccessible::Graphic}}, "sheet");
    auto* content = qvariant_cast<QQuickItem*>(sheet->property("contentItem"));
    ASSERT_TRUE(content);
    std::function<void(QQuickItem*)> noIdentifiers = [&](QQuickItem* at) {
        if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(at)) {
            EXPECT_EQ(accessible->text(QAccessible::Description), QString()) << at->objectName().toStdString();
        }
        for (QQuickItem* child : at->childItems()) noIdentifiers(child);
    };
    noIdentifiers(content);
}

// The text follows the desktop's font: with a larger application font every text grows, live, and
// none that a user reads or types is below the desktop's normal size (the pairing code above it).
TEST_F(HostWindowTest, TextSizesFollowTheDesktopsFont) {
    const QFont original = QGuiApplication::font();
    struct Restore {
        QFont font;
        ~Restore() { QGuiApplication::setFont(font); }
    } restore{original};
    model->showSnapshot(test::openRoom());
    click("connectManually");
    ASSERT_TRUE(test::waitUntil([&] { return shown("pairingCode"); }, 5s));
    const char* read[] = {"pairingCode", "joinLink",   "joinLinkLabel",   "pairingSubtitle", "sessionToggle",
                          "getPhoneApp", "badgeText",  "speakerHintText", "voiceBoostNote",  "vocalOutputTitle",
                          "pairingTitle", "spotifyTitle", "spotifySubtitle"};
    auto sizeOf = [&](const char* name) {
        QQuickItem* at = item(name);
        return at ? at->property("font").value<QFont>().pixelSize() : -1;
    };
    std::map<std::string, int> before;
    for (double points : {10.0, 16.0}) {
        QFont font = original;
        font.setPointSizeF(points);
        QGuiApplication::setFont(font);
        settle();
        const int normal = int(std::lround(points * 96 / 72));
        ASSERT_EQ(QuaverlyTheme::normal(), normal);
        for (const char* name : read) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(points) + " pt");
            const int size = sizeOf(name);
            EXPECT_GE(size, normal) << "below the desktop's normal size";
            if (before.count(name)) {
                EXPECT_GT(size, before[name]) << "did not grow with the font";
            }
            before[name] = size;
        }
        EXPECT_GT(sizeOf("pairingCode"), normal) << "the code to type stands out";
        EXPECT_EQ(sizeOf("microphonesHeading"), QuaverlyTheme::scaled(10)) << "headings scale too";
    }
}

// Sizes in device-independent pixels and fonts, as a user sees them.
TEST_F(HostWindowTest, SizesAndFonts) {
    struct Case {
        const char* item;
        int pixelSize;
        QFont::Weight weight;
    };
    const Case fonts[] = {
        {"idleTitle", QuaverlyTheme::scaled(23), QFont::Medium},
        {"idleSubtitle", QuaverlyTheme::subheadline(), QFont::Normal},
        {"storeHeading", QuaverlyTheme::scaled(10), QFont::Medium},
        {"storeTitle", QuaverlyTheme::subheadline(), QFont::Medium},
        {"storeInstruction", QuaverlyTheme::caption(), QFont::Normal},
        {"appStoreLink", QuaverlyTheme::caption(), QFont::Medium},
        {"copyAppStoreLink", QuaverlyTheme::caption(), QFont::Medium},
        {"microphonesHeading", QuaverlyTheme::scaled(10), QFont::Medium},
        {"microphoneName0", QuaverlyTheme::subheadline(), QFont::Medium},
        {"microphoneStatus0", QuaverlyTheme::caption(), QFont::Normal},
        {"vocalOutputTitle", QuaverlyTheme::subheadline(), QFont::Normal},
        {"levelText", QuaverlyTheme::subheadline(), QFont::Normal},
        {"voicePlaysOnTitle", QuaverlyTheme::subheadline(), QFont::Normal},
        {"voiceBoostNote", QuaverlyTheme::caption(), QFont::Normal},
        {"sessionToggle", QuaverlyTheme::body(), QFont::Medium},
        {"spotifyHeading", QuaverlyTheme::scaled(10), QFont::Medium},
        {"spotifyTitle", QuaverlyTheme::scaled(14), QFont::Medium},
        {"spotifySubtitle", QuaverlyTheme::subheadline(), QFont::Normal},
        {"messageLine", QuaverlyTheme::callout(), QFont::Normal},
        {"speakerHintText", QuaverlyTheme::caption(), QFont::Normal},
        {"badgeText", QuaverlyTheme::caption(), QFont::Medium},
        {"getPhoneApp", QuaverlyTheme::caption(), QFont::Medium},
    };
    for (const auto& c : fonts) {
        QQuickItem* element = item(c.item);
        ASSERT_TRUE(element) << c.item;
        const QFont font = element->property("font").value<QFont>();
        EXPECT_EQ(font.pixelSize(), c.pixelSize) << c.item;
        EXPECT_EQ(font.weight(), c.weight) << c.item;
    }
    // Letter spacing is kept in 64ths of a pixel.
    EXPECT_NEAR(item("storeHeading")->property("font").value<QFont>().letterSpacing(), 1.3, 1.0 / 64);
    EXPECT_NEAR(item("microphonesHeading")->property("font").value<QFont>().letterSpacing(), 1.4, 1.0 / 64);

    // The level's digits keep one width, so "100%" and "75%" do not jitter as the slider moves.
    const QFontMetricsF digits(item("levelText")->property("font").value<QFont>());
    for (char digit = '1'; digit <= '9'; ++digit)
        EXPECT_DOUBLE_EQ(digits.horizontalAdvance(QChar(digit)), digits.horizontalAdvance(QChar('0'))) << digit;

    // Buttons: at least 44 high, their label plus 18 on each side wide.
    QQuickItem* start = item("sessionToggle");
    EXPECT_GE(start->height(), 44);
    EXPECT_NEAR(start->width(), start->property("implicitContentWidth").toReal() + 36, 1.0) << "layouts round to whole pixels";
    // The music card is one row at this width: its button ends at the card's padding.
    QQuickItem* musicButton = item("enableSpotify");
    EXPECT_NEAR(musicButton->mapToItem(item("spotifyCard"), QPointF(musicButton->width(), 0)).x(),
                item("spotifyCard")->width() - 18, 1.0)
        << "at the row's end";
    EXPECT_LT(musicButton->mapToItem(item("spotifyCard"), QPointF()).y(), 40) << "beside the texts, not under them";

    // The brand mark: 38 square with rounded corners in the header; the corner shows the canvas.
    QQuickItem* mark = nullptr;
    std::function<void(QQuickItem*)> findMark = [&](QQuickItem* at) {
        if (!mark && QString::fromLatin1(at->metaObject()->className()).startsWith(QLatin1String("BrandMark")))
            mark = at;
        for (QQuickItem* child : at->childItems()) findMark(child);
    };
    findMark(window->contentItem());
    ASSERT_TRUE(mark);
    EXPECT_DOUBLE_EQ(mark->width(), 38);
    EXPECT_DOUBLE_EQ(mark->height(), 38);
    ASSERT_TRUE(test::waitUntil([&] { return mark->property("status").toInt() == 1; }, 5s)) << "image ready";
    EXPECT_EQ(drawnAt(mark->mapToScene(QPointF(0.5, 0.5))), theme.canvas()) << "the corner is cut away";
    EXPECT_EQ(drawnAtCentre(mark).rgb() & 0xFFFFFF, theme.onBrand().rgb() & 0xFFFFFF) << "the note at the centre";
}

TEST_F(HostWindowTest, ColoursOfCanvasAndInkFollowTheSchemeWithoutARestart) {
    auto* title = item("idleTitle");
    ASSERT_TRUE(title);
    theme.setDark(false);
    settle();
    EXPECT_EQ(window->color(), QColor(0xF3, 0xF3, 0xF8));
    EXPECT_EQ(title->property("color").value<QColor>(), QColor(0x26, 0x21, 0x34));
    theme.setDark(true);
    settle();
    EXPECT_EQ(window->color(), QColor(0x14, 0x12, 0x18)) << "switched without a restart";
    EXPECT_EQ(title->property("color").value<QColor>(), QColor(0xF1, 0xED, 0xF8));
    EXPECT_EQ(drawnAt(QPointF(4, 4)), QColor(0x14, 0x12, 0x18)) << "drawn, not only set";
}

// Real rooms with their singer page, on a sound server of the test's own: a room opens a voice
// output, and the shared server is left to the tests that hold its lock.
class HostWindowRoomTest : public HostWindowTest {
protected:
    void SetUp() override {
        server = qgetenv("PULSE_SERVER");
        spare = std::make_unique<test::SpareServer>();
        ASSERT_FALSE(spare->address().empty());
        qputenv("PULSE_SERVER", QByteArray::fromStdString(spare->address()));
        HostWindowTest::SetUp();
    }

    void TearDown() override {
        if (model) {
            model->endSession();
            EXPECT_TRUE(test::waitUntil([&] { return model->snapshot().message == "Session ended"; }, 10s))
                << model->snapshot().message;
        }
        HostWindowTest::TearDown();
        // A room's voice output is let go of by the voice receive thread and released here, later:
        // each must be gone before the application is, which drops what is still posted to it.
        for (const auto& renderer : renderers)
            EXPECT_TRUE(test::waitUntil([&] { return renderer.expired(); }, 10s)) << "a voice output outlives its room";
        spare.reset();
        qputenv("PULSE_SERVER", server);
    }

    // Opens the room; returns once it offers a code and its page has either a link or a reason.
    void openRoom() {
        model->start();
        renderers.push_back(model->renderer());
        ASSERT_TRUE(test::waitUntil(
            [&] {
                const bool page = !model->browserURI().empty() || !model->browserSingers().error().empty() ||
                                  !model->browserSingers().enabled();
                return !model->snapshot().code.empty() && page;
            },
            20s))
            << model->snapshot().message;
        settle();
    }

    QByteArray server;
    std::unique_ptr<test::SpareServer> spare;
    std::vector<std::weak_ptr<VoiceRenderer>> renderers;  // of every room opened
};

TEST_F(HostWindowRoomTest, WithoutAStoreThePhonesCameraOpensTheSingerPage) {
    // Before the room: how to sing from a phone, and no store.
    EXPECT_EQ(textOf("storeHeading"), "PHONE BROWSER");
    EXPECT_EQ(textOf("storeTitle"), "Sing from your phone");
    const QString steps = textOf("storeInstruction");
    for (const char* words : {"not private", "this computer\u2019s own certificate", "\u201CAdvanced\u201D",
                              "\u201CShow Details\u201D", "\u201CProceed\u201D", "\u201Cvisit this website\u201D",
                              "allow the microphone"})
        EXPECT_TRUE(steps.contains(QString::fromUtf8(words))) << words << " in " << steps.toStdString();
    EXPECT_EQ(steps.count(QStringLiteral(". ")), 1) << "two sentences: " << steps.toStdString();
    for (const char* gone : {"appStoreQRCode", "appStoreLink", "copyAppStoreLink"}) EXPECT_FALSE(shown(gone)) << gone;
    checkAccessible({{"getPhoneApp", phoneDescription, "Sing from your phone", QAccessible::Button}}, "idle");
    for (bool dark : {false, true}) {
        theme.setDark(dark);
        screenshot(dark ? QStringLiteral("idle-browser-dark") : QStringLiteral("idle-browser-light"));
    }
    theme.setDark(false);

    openRoom();
    const std::string link = model->browserURI();
    const std::string& code = model->snapshot().code;
    ASSERT_FALSE(link.empty()) << model->browserSingers().error();
    EXPECT_EQ(link.rfind("https://127.0.0.1:", 0), 0u) << link;
    EXPECT_NE(link.find("/#" + code), std::string::npos) << link;
    ASSERT_TRUE(test::waitUntil([&] { return shown("pairingState"); }, 5s));
    EXPECT_EQ(textOf("pairingSubtitle"), "Scan with your phone\u2019s camera to sing from its browser.");
    EXPECT_FALSE(shown("browserLinkOffer")) << "the QR code is the link";
    EXPECT_FALSE(shown("pageProblem"));
    EXPECT_FALSE(shown("advertisingProblem")) << "the tests' Avahi daemon advertises the room";
    checkAccessible({{"pairingQRCode", "", "Singer page QR code", QAccessible::Graphic}}, "pairing");
    screenshot(QStringLiteral("pairing-browser-light"));
    EXPECT_EQ(decodedScreenshot(), std::set<std::string>{link}) << "a phone's camera opens the page";

    // Under "Connect manually": the code, the join link with its QR code, the page's certificate.
    click("connectManually");
    ASSERT_TRUE(test::waitUntil([&] { return shown("joinLink"); }, 5s));
    EXPECT_EQ(textOf("pairingCode").toStdString(), code);
    EXPECT_EQ(textOf("hostAddress").toStdString(), "127.0.0.1:" + std::to_string(model->snapshot().port));
    EXPECT_EQ(textOf("joinLink").toStdString(), model->joinURI());
    EXPECT_EQ(model->joinURI().rfind("quaverly://join?host=karaoke.local&", 0), 0u) << "the published name";
    EXPECT_FALSE(shown("joinLinkHostNote"));
    EXPECT_EQ(textOf("pageFingerprintLabel"), "Page certificate (SHA-256)");
    EXPECT_EQ(textOf("pageFingerprint").toStdString(), model->browserSingers().fingerprint());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^([0-9A-F]{2}:){31}[0-9A-F]{2}$")).match(textOf("pageFingerprint")).hasMatch())
        << textOf("pageFingerprint").toStdString();
    for (const char* selectable : {"pairingCode", "joinLink", "pageFingerprint"}) {
        EXPECT_TRUE(item(selectable)->property("selectByMouse").toBool()) << selectable;
        EXPECT_TRUE(item(selectable)->property("readOnly").toBool()) << selectable;
    }
    checkAccessible({{"joinLink", "", "Join link", QAccessible::EditableText},
                     {"pageFingerprint", "", "Page certificate (SHA-256)", QAccessible::EditableText},
                     {"joinLinkQRCode", "", "Join link QR code", QAccessible::Graphic}},
                    "connect manually");
    screenshot(QStringLiteral("pairing-browser-details-light"));
    EXPECT_EQ(decodedScreenshot(), (std::set<std::string>{link, model->joinURI()}));
    theme.setDark(true);
    screenshot(QStringLiteral("pairing-browser-details-dark"));
    theme.setDark(false);

    // The sheet: the same link as a QR code and as text, copied; no store to open.
    click("getPhoneApp");
    auto* sheet = window->findChild<QObject*>(QStringLiteral("getPhoneAppSheet"));
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(test::waitUntil([&] { return sheet->property("opened").toBool(); }, 5s));
    settle();
    EXPECT_EQ(textOf("sheetTitle"), "Sing from your phone");
    EXPECT_EQ(textOf("sheetCertificateSteps"), steps);
    EXPECT_TRUE(shown("sheetCertificateSteps"));
    EXPECT_EQ(textOf("sheetLink").toStdString(), link);
    EXPECT_TRUE(shown("sheetQRCode"));
    EXPECT_TRUE(item("sheetQRCode")->property("source").toString().startsWith(QStringLiteral("image://quaverly/browser/")));
    EXPECT_FALSE(shown("sheetOpenAppStore"));
    EXPECT_FALSE(shown("sheetHint"));
    screenshot(QStringLiteral("sheet-browser-light"));
    QGuiApplication::clipboard()->clear();
    click("sheetCopyLink");
    ASSERT_TRUE(test::waitUntil([&] { return textOf("sheetCopyLink") == "Link Copied \u2713"; }, 5s));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);
    click("sheetDone");
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->property("visible").toBool(); }, 5s));

    // The room ends: no link, and the sheet says where it will be.
    model->endSession();
    ASSERT_TRUE(test::waitUntil([&] { return shown("idleState"); }, 10s));
    EXPECT_TRUE(model->browserURI().empty());
    click("getPhoneApp");
    ASSERT_TRUE(test::waitUntil([&] { return sheet->property("opened").toBool(); }, 5s));
    settle();
    EXPECT_FALSE(shown("sheetQRCode"));
    EXPECT_FALSE(shown("sheetLink"));
    EXPECT_FALSE(shown("sheetCopyLink"));
    EXPECT_EQ(textOf("sheetHint"), "Start a session to show the room\u2019s QR code here.");
}

class HostWindowStoreRoomTest : public HostWindowRoomTest {
protected:
    static constexpr char storeURL[] = "https://example.com/lyrebell";
    void configure(HostModel::Options&, HostViewModel::Options& view) override { view.appStoreURL = storeURL; }
};

TEST_F(HostWindowStoreRoomTest, WithAStoreTheAppsTextsStayAndTheBrowserLinkIsOfferedBeside) {
    struct Text {
        const char* item;
        const char* text;
    };
    const Text idleTexts[] = {
        {"idleSubtitle", "Get Lyrebell on your iPhone, then start a room to sing together."},
        {"storeHeading", "IPHONE APP"},
        {"storeTitle", "Scan to download"},
        {"storeInstruction", "Point your iPhone Camera here to open Lyrebell on the App Store."},
        {"appStoreLink", "App Store \u2197"},
    };
    for (const auto& t : idleTexts) EXPECT_EQ(textOf(t.item), QString::fromUtf8(t.text)) << t.item;
    EXPECT_TRUE(shown("appStoreQRCode"));
    EXPECT_TRUE(shown("copyAppStoreLink"));
    checkAccessible({{"getPhoneApp", phoneDescription, "Get iPhone app", QAccessible::Button}}, "idle");

    openRoom();
    const std::string link = model->browserURI();
    ASSERT_FALSE(link.empty()) << model->browserSingers().error();
    ASSERT_TRUE(test::waitUntil([&] { return shown("pairingState"); }, 5s));
    EXPECT_EQ(textOf("pairingSubtitle"), "Scan with Quaverly on your iPhone.");
    EXPECT_TRUE(shown("browserLinkOffer"));
    EXPECT_EQ(textOf("browserLinkIntro"), "Or sing from any phone\u2019s browser:");
    EXPECT_EQ(textOf("browserLink").toStdString(), link);
    EXPECT_TRUE(item("browserLink")->property("selectByMouse").toBool());
    checkAccessible({{"pairingQRCode", "", "Pairing QR code", QAccessible::Graphic},
                     {"browserLink", "", "Singer page link", QAccessible::EditableText}},
                    "pairing");
    for (bool dark : {false, true}) {
        theme.setDark(dark);
        screenshot(dark ? QStringLiteral("pairing-store-dark") : QStringLiteral("pairing-store-light"));
        if (!dark) {
            EXPECT_EQ(decodedScreenshot(), std::set<std::string>{model->joinURI()}) << "the app's QR code";
        }
    }
    theme.setDark(false);

    click("connectManually");
    ASSERT_TRUE(test::waitUntil([&] { return shown("joinLink"); }, 5s));
    EXPECT_EQ(textOf("joinLink").toStdString(), model->joinURI());
    EXPECT_FALSE(shown("joinLinkQRCode")) << "the pairing QR code is the join link already";
    EXPECT_EQ(textOf("pageFingerprint").toStdString(), model->browserSingers().fingerprint());
}

// Rooms whose page is missing: turned off (nothing to say), or its port taken (the reason shown).
// Either way the pairing QR code is the join link again.
struct MissingPage {
    const char* name;
    bool portTaken;
};

class HostWindowMissingPageTest : public HostWindowRoomTest, public ::testing::WithParamInterface<MissingPage> {
protected:
    void configure(HostModel::Options& options, HostViewModel::Options& view) override {
        HostWindowRoomTest::configure(options, view);
        if (GetParam().portTaken) {
            ASSERT_TRUE(taken.listen(QHostAddress::Any, 0)) << taken.errorString().toStdString();
            options.browser.port = taken.serverPort();
        } else {
            options.browserSingers = false;
        }
    }
    QTcpServer taken;
};

TEST_P(HostWindowMissingPageTest, TheJoinLinksQRCodeIsBackAndTheReasonIsShown) {
    openRoom();
    EXPECT_TRUE(model->browserURI().empty());
    ASSERT_TRUE(test::waitUntil([&] { return shown("pairingState"); }, 5s));
    // No store, so no phone app to scan it with: the join link is for quaverly-singer.
    EXPECT_EQ(textOf("pairingSubtitle"),
              "Join from a Linux machine with quaverly-singer and the link under \u201CConnect manually\u201D.");
    if (GetParam().portTaken) {
        const std::string error = model->browserSingers().error();
        EXPECT_NE(error.find("port " + std::to_string(taken.serverPort())), std::string::npos) << error;
        EXPECT_TRUE(shown("pageProblem"));
        EXPECT_EQ(textOf("pageProblem").toStdString(), error);
    } else {
        EXPECT_FALSE(shown("pageProblem"));
    }
    screenshot(QStringLiteral("pairing-no-page-%1").arg(QString::fromLatin1(GetParam().name)));
    EXPECT_EQ(decodedScreenshot(), std::set<std::string>{model->joinURI()});
    click("connectManually");
    ASSERT_TRUE(test::waitUntil([&] { return shown("joinLink"); }, 5s));
    EXPECT_FALSE(shown("joinLinkQRCode"));
    EXPECT_FALSE(shown("pageFingerprint")) << "no page, no certificate to accept";
}

INSTANTIATE_TEST_SUITE_P(Pages, HostWindowMissingPageTest,
                         ::testing::Values(MissingPage{"off", false}, MissingPage{"port_taken", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A room without DNS-SD: the system bus the Avahi daemon would be on is not there (in a process of
// its own, see OwnProcessCase.h), so the room is not advertised and no name is published for this
// machine, whose LAN address (the singer page's seam, which the join link shares) is 192.168.77.5.
class HostWindowNoAvahiTest : public HostWindowRoomTest {
protected:
    void SetUp() override {
        if (test::inOwnProcess()) HostWindowRoomTest::SetUp();
    }
    void TearDown() override {
        if (test::inOwnProcess()) HostWindowRoomTest::TearDown();
    }
    void configure(HostModel::Options& options, HostViewModel::Options& view) override {
        HostWindowRoomTest::configure(options, view);
        options.followPublishedHostName = true;
        options.publishedHostName.reset();
        options.browser.addresses = [] { return std::vector<QHostAddress>{QHostAddress(QStringLiteral("192.168.77.5"))}; };
    }
};

TEST_F(HostWindowNoAvahiTest, ARoomNobodyCanFindSaysSoAndItsLinkCarriesTheAddress) {
    if (!test::inOwnProcess()) {
        test::runInOwnProcess(test::withoutSystemBus);
        return;
    }
    openRoom();
    ASSERT_TRUE(test::waitUntil([&] { return model->advertising() && !model->advertising()->name; }, 10s))
        << "advertising reported no failure";
    ASSERT_TRUE(test::waitUntil([&] { return shown("advertisingProblem"); }, 5s));
    EXPECT_EQ(textOf("advertisingProblem"),
              "Singers can\u2019t find this room on the network: start the Avahi daemon, or join with the address "
              "under \u201CConnect manually\u201D.");
    EXPECT_LE(item("advertisingProblem")->property("lineCount").toInt(), 2) << "one sentence, wrapped once at most";
    EXPECT_FALSE(model->hostNamePublished());
    const std::string port = std::to_string(model->snapshot().port);
    const auto parsed = JoinLink::parse(model->joinURI());
    ASSERT_TRUE(parsed) << model->joinURI();
    EXPECT_EQ(parsed->endpoint.host, "192.168.77.5") << "a .local name that nothing publishes reaches nobody";
    EXPECT_EQ(parsed->endpoint.port, model->snapshot().port);
    for (bool dark : {false, true}) {
        theme.setDark(dark);
        screenshot(dark ? QStringLiteral("pairing-unadvertised-dark") : QStringLiteral("pairing-unadvertised-light"));
        // In the theme's warning colour, which stands at 4.5:1 on the card in both schemes (the
        // theme's test computes it).
        EXPECT_EQ(item("advertisingProblem")->property("color").value<QColor>(), theme.warning()) << dark;
    }
    theme.setDark(false);

    // Under "Connect manually": the address and port beside the code, and why the link carries it.
    click("connectManually");
    ASSERT_TRUE(test::waitUntil([&] { return shown("hostAddress"); }, 5s));
    EXPECT_EQ(textOf("hostAddressLabel"), "Computer address");
    EXPECT_EQ(textOf("hostAddress").toStdString(), "192.168.77.5:" + port);
    EXPECT_GT(item("hostAddress")->mapToScene(QPointF()).y(), item("pairingCode")->mapToScene(QPointF()).y());
    EXPECT_LT(item("hostAddress")->mapToScene(QPointF()).y(), item("joinLink")->mapToScene(QPointF()).y())
        << "with the code, before the link";
    EXPECT_EQ(textOf("joinLinkHostNote"),
              "No network name is published for this computer, so the join link uses its address, 192.168.77.5.");
    checkAccessible({{"hostAddress", "", "Computer address", QAccessible::EditableText}}, "connect manually");
    screenshot(QStringLiteral("pairing-unadvertised-details-light"));
    EXPECT_EQ(decodedScreenshot(), (std::set<std::string>{model->browserURI(), model->joinURI()}));
    theme.setDark(true);
    screenshot(QStringLiteral("pairing-unadvertised-details-dark"));
    theme.setDark(false);
}

// "Start session" while no sound server answers (its own server, stopped before the model is made),
// with the player poll on as in a real window: every poll makes the closed room publish "Ready to
// start" again, and the reason the start failed must outlive those.
class HostWindowNoSoundServerTest : public HostWindowRoomTest {
protected:
    void configure(HostModel::Options& options, HostViewModel::Options& view) override {
        HostWindowRoomTest::configure(options, view);
        spare->stop();
    }
    // A publication of the room, and every one asked for before it, has reached the model.
    void roomPublished() {
        PlaybackInfo marker;
        marker.title = "published " + std::to_string(++markers);
        model->host()->updatePlayback(marker);
        ASSERT_TRUE(test::waitUntil([&] { return model->snapshot().playback.title == marker.title; }, 10s));
        settle();
    }
    int markers = 0;
};

TEST_F(HostWindowNoSoundServerTest, AFailedStartKeepsItsReasonThroughThePollsUntilTheUserOrTheServerActs) {
    view->setPolling(true);  // its first poll runs at once
    ASSERT_TRUE(view->polling());
    roomPublished();
    click("sessionToggle");
    ASSERT_TRUE(test::waitUntil([&] { return shown("messageLine"); }, 5s)) << model->snapshot().message;
    const QString reason = textOf("messageLine");
    EXPECT_TRUE(reason.startsWith(QStringLiteral("Audio output unavailable: "))) << reason.toStdString();
    EXPECT_EQ(textOf("sessionToggle"), "Start session") << "the room stays closed";

    for (int poll = 0; poll < 3; ++poll) {
        SCOPED_TRACE(poll);
        advance(HostViewModel::pollMs / 1000.0);  // a poll, which makes the room publish
        roomPublished();
        EXPECT_TRUE(shown("messageLine"));
        EXPECT_EQ(textOf("messageLine").toStdString(), reason.toStdString());
    }
    // The user presses again: the same reason, still on show after the next poll.
    click("sessionToggle");
    advance(HostViewModel::pollMs / 1000.0);
    roomPublished();
    EXPECT_EQ(textOf("messageLine").toStdString(), reason.toStdString());

    // The cause clears: a sound server answers, and the closed room's own line is back.
    spare->start();
    EXPECT_TRUE(test::waitUntil([&] { return !shown("messageLine"); }, 15s)) << textOf("messageLine").toStdString();
    EXPECT_EQ(model->snapshot().message, "Ready to start");
    click("sessionToggle");
    renderers.push_back(model->renderer());
    ASSERT_TRUE(model->renderer()) << model->snapshot().message;
    EXPECT_TRUE(test::waitUntil([&] { return shown("pairingState"); }, 20s)) << model->snapshot().message;
    EXPECT_FALSE(shown("messageLine"));
}

// The speaker picker on a sound server of the test's own, where the speakers are known: a
// Bluetooth speaker and wired desk speakers, no built-in one, and a virtual default sink that is
// no speaker, so that at first there is no current speaker.
class HostWindowSpeakerTest : public HostWindowTest {
protected:
    void SetUp() override {
        server = qgetenv("PULSE_SERVER");
        spare = std::make_unique<test::SpareServer>();
        ASSERT_FALSE(spare->address().empty());
        qputenv("PULSE_SERVER", QByteArray::fromStdString(spare->address()));
        test::unloadSinkModules("quaverly_builtin");
        test::loadNullSink("window_desk",
                           "device.description='Desk Speakers' device.class=sound device.bus=usb device.api=alsa");
        test::setDefaultSink("quaverly_virtual");
        HostWindowTest::SetUp();
    }

    void TearDown() override {
        HostWindowTest::TearDown();
        spare.reset();
        qputenv("PULSE_SERVER", server);
    }

    QStringList options() {
        QQuickItem* picker = item("voiceSpeaker");
        QStringList texts;
        for (int i = 0; i < picker->property("count").toInt(); ++i) {
            QString text;
            QMetaObject::invokeMethod(picker, "textAt", Q_RETURN_ARG(QString, text), Q_ARG(int, i));
            texts << text;
        }
        return texts;
    }

    // Opens the picker's menu and clicks the option with this text.
    void choose(const QString& text) {
        QQuickItem* picker = item("voiceSpeaker");
        ASSERT_TRUE(picker);
        auto* menu = qvariant_cast<QObject*>(picker->property("popup"));
        ASSERT_TRUE(menu);
        click(picker);
        ASSERT_TRUE(test::waitUntil([&] { return menu->property("opened").toBool(); }, 5s));
        QQuickItem* option = nullptr;
        std::function<void(QQuickItem*)> search = [&](QQuickItem* at) {
            if (!option && at->inherits("QQuickItemDelegate") && at->property("text").toString() == text) option = at;
            for (QQuickItem* child : at->childItems()) search(child);
        };
        // The menu makes its options as it opens.
        ASSERT_TRUE(test::waitUntil(
            [&] {
                search(qvariant_cast<QQuickItem*>(menu->property("contentItem")));
                return option != nullptr;
            },
            5s))
            << text.toStdString();
        click(option);
        ASSERT_TRUE(test::waitUntil([&] { return !menu->property("visible").toBool(); }, 5s));
        settle();
    }

    QByteArray server;
    std::unique_ptr<test::SpareServer> spare;
};

TEST_F(HostWindowSpeakerTest, PickerOffersTheSystemDefaultUntilASpeakerIsPickedAndStoresThePick) {
    const QString bluetooth = QStringLiteral("Pocket Speaker (Bluetooth, adds delay)");
    const QString desk = QStringLiteral("Desk Speakers");
    QQuickItem* picker = item("voiceSpeaker");
    ASSERT_TRUE(picker);
    ASSERT_TRUE(test::waitUntil([&] { return options().size() == 3; }, 10s)) << options().join(u'|').toStdString();
    EXPECT_FALSE(model->speaker());
    EXPECT_EQ(options(), (QStringList{QStringLiteral("System default output"), bluetooth, desk}));
    EXPECT_EQ(picker->property("displayText").toString(), "System default output");
    EXPECT_EQ(attached(picker, "ToolTip.text").toString(), "System default output");

    // The system default entry changes nothing and stores nothing.
    choose(QStringLiteral("System default output"));
    EXPECT_FALSE(HostModel::savedSpeakerUID());
    EXPECT_FALSE(model->speaker());
    EXPECT_EQ(picker->property("displayText").toString(), "System default output");

    choose(desk);
    ASSERT_TRUE(test::waitUntil([&] { return model->speaker().has_value(); }, 10s));
    EXPECT_EQ(model->speaker()->uid, "window_desk");
    EXPECT_EQ(HostModel::savedSpeakerUID(), std::optional<std::string>("window_desk"));
    EXPECT_EQ(options(), (QStringList{bluetooth, desk})) << "no system default once a speaker is current";
    EXPECT_EQ(picker->property("displayText").toString(), desk);
    EXPECT_EQ(attached(picker, "ToolTip.text").toString(), desk) << "the tooltip names the speaker";

    // With a current speaker, another pick moves the choice.
    choose(bluetooth);
    ASSERT_TRUE(test::waitUntil([&] { return model->speaker() && model->speaker()->uid == "quaverly_bluetooth"; }, 10s));
    EXPECT_EQ(HostModel::savedSpeakerUID(), std::optional<std::string>("quaverly_bluetooth"));
    EXPECT_EQ(picker->property("displayText").toString(), bluetooth);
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
