// The theme's colours in both schemes, the portal's preference values, the symbol table, and the
// application's theme following a live light/dark switch: a stand-in desktop portal on the
// private session bus (scripts/services/dbus-session) and the application palette.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "app/QuaverlyTheme.h"
#include "app/SymbolGlyphs.h"
#include "support/OwnProcessCase.h"
#include "support/SanitizerDefaults.h"
#include "support/Wait.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorScheme = QStringLiteral("color-scheme");

TEST(QuaverlyTheme, EveryColourInBothSchemesAndSwitchingWithoutARestart) {
    QuaverlyTheme theme(false);
    struct Case {
        QColor (QuaverlyTheme::*colour)() const;
        const char* name;
        QRgb dark, light;
    };
    const Case cases[] = {
        {&QuaverlyTheme::brand, "brand", 0xEFFF10, 0xEFFF10},       {&QuaverlyTheme::onBrand, "onBrand", 0x23123F, 0x23123F},
        {&QuaverlyTheme::accent, "accent", 0xEFFF10, 0x506200},     {&QuaverlyTheme::violet, "violet", 0xB49AFF, 0x6333D5},
        {&QuaverlyTheme::canvas, "canvas", 0x141218, 0xF3F3F8},     {&QuaverlyTheme::surface, "surface", 0x211E29, 0xFDFDFF},
        {&QuaverlyTheme::control, "control", 0x302B3C, 0xECEBF4},   {&QuaverlyTheme::outline, "outline", 0x3C354B, 0xDDDCE7},
        {&QuaverlyTheme::ink, "ink", 0xF1EDF8, 0x262134},           {&QuaverlyTheme::secondary, "secondary", 0xB8AFC8, 0x696276},
        {&QuaverlyTheme::warning, "warning", 0xFF9A8F, 0xB3261E},
    };
    int notified = 0;
    QObject::connect(&theme, &QuaverlyTheme::changed, [&] { ++notified; });
    for (bool dark : {false, true}) {
        theme.setDark(dark);
        for (const auto& c : cases) {
            const QColor colour = (theme.*c.colour)();
            EXPECT_EQ(colour.rgb() & 0xFFFFFF, dark ? c.dark : c.light) << c.name << (dark ? " dark" : " light");
            EXPECT_EQ(colour.alpha(), 255) << c.name;
        }
    }
    EXPECT_EQ(notified, 1) << "one change, one notification";
    theme.setDark(true);
    EXPECT_EQ(notified, 1) << "no change, no notification";
}

// WCAG 2 relative luminance of an sRGB colour, and the contrast ratio of two colours (1 to 21).
double luminance(const QColor& colour) {
    auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Text a user must read stands at 4.5:1 at least on what it is drawn on (a card's surface, or the
// canvas, which the store card and the message line sit on), in both schemes. The error and
// warning lines above all: the plain red they were drawn in is below it on either.
TEST(QuaverlyTheme, TextColoursHaveReadableContrastInBothSchemes) {
    EXPECT_NEAR(contrast(Qt::black, Qt::white), 21.0, 1e-9) << "the formula's ends";
    EXPECT_NEAR(contrast(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01) << "WCAG's well-known grey";
    EXPECT_LT(contrast(QColor(Qt::red), QuaverlyTheme::rgb(0xFDFDFF)), 4.5) << "why plain red is not used";
    EXPECT_LT(contrast(QColor(Qt::red), QuaverlyTheme::rgb(0x211E29)), 4.5);

    QuaverlyTheme theme(false);
    struct Text {
        QColor (QuaverlyTheme::*colour)() const;
        const char* name;
    };
    const Text texts[] = {{&QuaverlyTheme::warning, "warning"},
                          {&QuaverlyTheme::ink, "ink"},
                          {&QuaverlyTheme::secondary, "secondary"},
                          {&QuaverlyTheme::violet, "violet"},
                          {&QuaverlyTheme::accent, "accent"}};
    for (bool dark : {false, true}) {
        theme.setDark(dark);
        for (const auto& t : texts) {
            const QColor colour = (theme.*t.colour)();
            EXPECT_GE(contrast(colour, theme.surface()), 4.5) << t.name << " on the surface, " << (dark ? "dark" : "light");
            EXPECT_GE(contrast(colour, theme.canvas()), 4.5) << t.name << " on the canvas, " << (dark ? "dark" : "light");
        }
    }
}

TEST(QuaverlyTheme, PortalPreferenceValues) {
    EXPECT_EQ(QuaverlyTheme::darkFromPortalValue(1), std::optional<bool>(true));
    EXPECT_EQ(QuaverlyTheme::darkFromPortalValue(2), std::optional<bool>(false));
    EXPECT_EQ(QuaverlyTheme::darkFromPortalValue(0), std::nullopt);
    EXPECT_EQ(QuaverlyTheme::darkFromPortalValue(7), std::nullopt);
}

TEST(SymbolGlyphs, EverySymbolTheWindowUsesHasAGlyph) {
    for (const char* name : {"mic", "mic.fill", "mic.slash", "mic.slash.fill", "person.2.fill", "speaker.wave.2",
                             "music.note", "xmark.circle", "iphone.and.arrow.forward"})
        EXPECT_TRUE(SymbolGlyphs::glyph(name)) << name;
    EXPECT_NE(SymbolGlyphs::glyph("mic"), SymbolGlyphs::glyph("mic.fill")) << "outline and filled differ";
    EXPECT_FALSE(SymbolGlyphs::glyph("no.such.symbol"));
}

// The desktop portal's settings interface as the theme sees it: Read (the value wrapped in one or
// two variants, as portal versions differ) and ReadOne for the colour scheme, and SettingChanged.
// It answers on a thread and a bus connection of its own: the theme's first read blocks the main
// thread, so a stand-in living there could only answer after the theme gave up.
class FakePortal : public QDBusVirtualObject {
public:
    FakePortal(std::uint32_t scheme, int readWrapping, int firstAnswerDelayMs)
        : scheme_(scheme), readWrapping_(readWrapping), firstAnswerDelayMs_(firstAnswerDelayMs) {}

    void setScheme(std::uint32_t scheme) { scheme_ = scheme; }
    int reads() const { return reads_; }

    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.portal.Settings\">"
            "<method name=\"Read\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"v\" direction=\"out\"/></method>"
            "<method name=\"ReadOne\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"v\" direction=\"out\"/></method>"
            "<signal name=\"SettingChanged\"><arg type=\"s\"/><arg type=\"s\"/><arg type=\"v\"/></signal>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QVariantList args = message.arguments();
        const bool read = message.member() == QLatin1String("Read");
        if (message.interface() != portalSettings || (!read && message.member() != QLatin1String("ReadOne"))) return false;
        const bool first = reads_++ == 0;
        if (args.size() != 2 || args[0].toString() != appearance || args[1].toString() != colorScheme) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                     QStringLiteral("Requested setting not found")));
            return true;
        }
        QVariant value = QVariant::fromValue(scheme_.load());
        for (int wrap = read ? readWrapping_ : 1; wrap > 1; --wrap) value = QVariant::fromValue(QDBusVariant(value));
        const QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusVariant(value)));
        if (first && firstAnswerDelayMs_ > 0) {
            // A portal still starting up: its first answer comes after the theme stopped waiting.
            // Held on a timer, not by sleeping: QtDBus's own thread waits while a call is handled.
            QTimer::singleShot(firstAnswerDelayMs_, this, [connection, reply] { connection.send(reply); });
            return true;
        }
        connection.send(reply);
        return true;
    }

private:
    std::atomic<std::uint32_t> scheme_;
    const int readWrapping_;
    const int firstAnswerDelayMs_;
    std::atomic<int> reads_{0};
};

// The stand-in portal on the session bus, under the portal's name and path, for one test case.
class PortalOnBus {
public:
    PortalOnBus(std::uint32_t scheme, int readWrapping, int firstAnswerDelayMs = 0)
        : portal_(std::make_unique<FakePortal>(scheme, readWrapping, firstAnswerDelayMs)),
          bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("quaverly-fake-portal"))) {
        portal_->moveToThread(&thread_);
        thread_.start();
    }

    ~PortalOnBus() {
        // Releasing the name is a call answered by the bus: the next case starts without a portal.
        bus_.unregisterService(portalService);
        bus_.unregisterObject(portalPath);
        QDBusConnection::disconnectFromBus(QStringLiteral("quaverly-fake-portal"));
        thread_.quit();
        thread_.wait();
    }

    bool publish() {
        return bus_.isConnected() && bus_.registerVirtualObject(portalPath, portal_.get(), QDBusConnection::SingleNode)
               && bus_.registerService(portalService);
    }

    FakePortal& portal() { return *portal_; }

    // What the desktop does when the user flips the switch: the new value, then the signal.
    void change(std::uint32_t scheme) {
        portal_->setScheme(scheme);
        emitSetting(appearance, colorScheme, QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
    }

    void emitSetting(const QString& group, const QString& key, const QVariant& value) {
        QDBusMessage signal = QDBusMessage::createSignal(portalPath, portalSettings, QStringLiteral("SettingChanged"));
        signal << group << key << value;
        bus_.send(signal);
    }

    void emitRaw(const QVariantList& arguments) {
        QDBusMessage signal = QDBusMessage::createSignal(portalPath, portalSettings, QStringLiteral("SettingChanged"));
        signal.setArguments(arguments);
        bus_.send(signal);
    }

private:
    std::unique_ptr<FakePortal> portal_;
    QThread thread_;
    QDBusConnection bus_;
};

QPalette schemePalette(bool dark) {
    return dark ? QPalette(QColor(0x35, 0x35, 0x35), QColor(0x20, 0x20, 0x20))
                : QPalette(QColor(0xEF, 0xEF, 0xEF), QColor(0xFA, 0xFA, 0xFA));
}

// Everything the portal sent before now has reached the theme: a call to the portal on the theme's
// own connection is answered after the portal's earlier signals, whose deliveries are then queued
// on this thread ahead of anything later.
void syncWithPortal() {
    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, portalSettings, QStringLiteral("ReadOne"));
    read << appearance << colorScheme;
    QDBusConnection::sessionBus().call(read, QDBus::Block, 10000);
    QCoreApplication::sendPostedEvents();
}

struct Step {
    enum Kind { portal, portalStarts, palette, otherSetting, malformed } kind;
    std::uint32_t value;  // the portal's scheme, or 1 for a dark palette and 0 for a light one
    bool dark;            // what the theme shows afterwards
};

struct LiveCase {
    const char* name;
    std::optional<std::uint32_t> portalAtLaunch;  // none: no portal on the bus at launch
    int readWrapping;                             // variants around the value Read answers
    bool darkPaletteAtLaunch;
    bool darkAtLaunch;
    std::vector<Step> steps;
    int firstAnswerDelayMs = 0;
};

void PrintTo(const LiveCase& c, std::ostream* out) { *out << '"' << c.name << '"'; }

// One application's theme from launch through a series of switches, in this process.
void followTheDesktop(const LiveCase& c) {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs the private session bus (scripts/test)";
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(portalService))
        << "another portal is on the test bus";

    QGuiApplication::setPalette(schemePalette(c.darkPaletteAtLaunch));
    std::unique_ptr<PortalOnBus> portal;
    if (c.portalAtLaunch) {
        portal = std::make_unique<PortalOnBus>(*c.portalAtLaunch, c.readWrapping, c.firstAnswerDelayMs);
        ASSERT_TRUE(portal->publish());
    }

    QuaverlyTheme theme;
    int notified = 0;
    QObject::connect(&theme, &QuaverlyTheme::changed, [&] { ++notified; });
    // A portal slower than the theme's short wait at launch still counts when it answers.
    EXPECT_TRUE(test::waitUntil([&] { return theme.dark() == c.darkAtLaunch; })) << "at launch";
    if (portal) {
        EXPECT_GE(portal->portal().reads(), 1) << "the theme asks the portal at launch";
    }

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        const bool before = theme.dark();
        const int notifiedBefore = notified;
        switch (step.kind) {
        case Step::portal:
            portal->change(step.value);
            break;
        case Step::portalStarts:
            portal = std::make_unique<PortalOnBus>(step.value, c.readWrapping);
            ASSERT_TRUE(portal->publish());
            break;
        case Step::palette:
            QGuiApplication::setPalette(schemePalette(step.value != 0));
            break;
        case Step::otherSetting:
            // The same key in another namespace, and another key in the appearance namespace.
            portal->emitSetting(QStringLiteral("org.gnome.desktop.interface"), colorScheme,
                                QVariant::fromValue(QDBusVariant(QStringLiteral("prefer-dark"))));
            portal->emitSetting(appearance, QStringLiteral("accent-color"),
                                QVariant::fromValue(QDBusVariant(QVariant::fromValue(step.value))));
            break;
        case Step::malformed:
            portal->emitRaw({appearance, colorScheme});
            portal->emitRaw({appearance, colorScheme, QStringLiteral("not a variant")});
            portal->emitRaw({appearance, colorScheme, QVariant::fromValue(QDBusVariant(QStringLiteral("dark")))});
            break;
        }
        if (portal) syncWithPortal();
        EXPECT_TRUE(test::waitUntil([&] { return theme.dark() == step.dark; }, 5s))
            << c.name << ", step " << i + 1 << ": shows " << (theme.dark() ? "dark" : "light");
        EXPECT_EQ(notified - notifiedBefore, before != step.dark ? 1 : 0) << c.name << ", step " << i + 1;
    }
}

class QuaverlyThemeLive : public ::testing::TestWithParam<LiveCase> {
protected:
    void TearDown() override { QGuiApplication::setPalette(QPalette()); }
};

// Each case runs as a program of its own, as the application does: in one shared process QtDBus
// would already know the types that an earlier case's messages registered, and only the first case
// would see a theme that connects before anything else in the program used them.
TEST_P(QuaverlyThemeLive, FollowsTheDesktopWithoutARestart) {
    if (test::inOwnProcess()) {
        followTheDesktop(GetParam());
        return;
    }
    const QByteArray output = test::runInOwnProcess({});
    EXPECT_FALSE(output.contains("cannot listen")) << output.constData();
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    Desktop, QuaverlyThemeLive,
    ::testing::Values(
        // The portal's preference wins over the palette while it states one.
        LiveCase{"dark at launch, then light", 1, 2, false, true,
                 {{S::portal, 2, false}, {S::palette, 1, false}, {S::portal, 1, true}, {S::palette, 0, true},
                  {S::otherSetting, 2, true}, {S::malformed, 0, true}}},
        LiveCase{"light at launch, then dark", 2, 1, true, false,
                 {{S::portal, 1, true}, {S::palette, 0, true}, {S::portal, 2, false}}},
        // "No preference": the palette decides, live, until the portal states one and after it
        // withdraws it again.
        LiveCase{"no preference, dark palette", 0, 2, true, true,
                 {{S::palette, 0, false}, {S::palette, 1, true}, {S::portal, 2, false}, {S::palette, 0, false},
                  {S::palette, 1, false}, {S::portal, 0, true}, {S::palette, 0, false}}},
        // A portal that answers only after the theme stopped waiting at launch is heard all the same.
        LiveCase{"slow portal, dark at launch", 1, 2, false, true, {{S::portal, 2, false}, {S::palette, 1, false}}, 3000},
        // No portal: the palette decides; a portal that starts later is asked, and heard from.
        LiveCase{"no portal at launch", std::nullopt, 2, true, true,
                 {{S::palette, 0, false}, {S::palette, 1, true}, {S::portalStarts, 2, false}, {S::portal, 1, true},
                  {S::palette, 0, true}}}),
    [](const ::testing::TestParamInfo<LiveCase>& info) {
        std::string name;
        for (const char* p = info.param.name; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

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
