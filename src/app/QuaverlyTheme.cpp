#include "app/QuaverlyTheme.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QFont>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

namespace quaverly {

namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorScheme = QStringLiteral("color-scheme");

// How long the first frame may wait for the portal: long enough for a running portal, short where
// none answers. A slower portal is still heard, a moment later.
constexpr int launchWaitMs = 500;

// The portal wraps its value in one or two variants, depending on its version. Only a number says
// anything about light or dark.
std::optional<std::uint32_t> unwrap(QVariant value) {
    while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    if (value.metaType() == QMetaType::fromType<uint>()) return value.toUInt();
    if (value.metaType() == QMetaType::fromType<int>() && value.toInt() >= 0) return std::uint32_t(value.toInt());
    return std::nullopt;
}

bool timedOut(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ErrorMessage &&
           (reply.errorName() == QDBusError::errorString(QDBusError::NoReply) ||
            reply.errorName() == QDBusError::errorString(QDBusError::Timeout));
}

QDBusMessage readColorScheme() {
    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, portalSettings, QStringLiteral("Read"));
    read << appearance << colorScheme;
    return read;
}

// Said once per run: without the signal the window keeps the scheme it found at launch.
void reportNotListening(const QDBusError& error) {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    const QString reason = error.isValid() ? error.name() + QStringLiteral(": ") + error.message()
                                           : QStringLiteral("QtDBus refused the handler");
    std::fprintf(stderr,
                 "quaverly: cannot listen for the desktop's light/dark switch on D-Bus (%s); "
                 "the window shows the scheme it found at launch until it is restarted\n",
                 qPrintable(reason));
}
}  // namespace

QuaverlyTheme::QuaverlyTheme(bool follow, QObject* parent) : QObject(parent), follow_(follow) {
    // The desktop's font is followed by every theme: the text sizes are read from it.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) app->installEventFilter(this);
    if (!follow) return;
    watchPortal();
    followPalette();
}

QColor QuaverlyTheme::rgb(std::uint32_t value) {
    return QColor::fromRgb(int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF));
}

QColor QuaverlyTheme::adaptive(std::uint32_t darkValue, std::uint32_t otherValue, bool dark) {
    return rgb(dark ? darkValue : otherValue);
}

void QuaverlyTheme::setDark(bool dark) {
    if (dark == dark_) return;
    dark_ = dark;
    emit changed();
}

std::optional<bool> QuaverlyTheme::darkFromPortalValue(std::uint32_t value) {
    if (value == 1) return true;
    if (value == 2) return false;
    return std::nullopt;
}

int QuaverlyTheme::normal() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return designBody;
    const QFont font = QGuiApplication::font();
    if (font.pixelSize() > 0) return font.pixelSize();
    if (font.pointSizeF() > 0) return std::max(1, int(std::lround(font.pointSizeF() * 96.0 / 72.0)));
    return designBody;
}

int QuaverlyTheme::scaled(int designSize) {
    return std::max(1, int(std::lround(double(designSize) * normal() / designBody)));
}

bool QuaverlyTheme::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationFontChange) emit changed();
    if (follow_ && event->type() == QEvent::ApplicationPaletteChange && watched == QCoreApplication::instance())
        followPalette();
    return QObject::eventFilter(watched, event);
}

void QuaverlyTheme::followPalette() {
    if (portalDark_) {
        setDark(*portalDark_);
        return;
    }
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return;
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    setDark(window.lightness() < 128);
}

void QuaverlyTheme::watchPortal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // QtDBus finds the slot's argument types by name; make sure this one is known by then.
    qRegisterMetaType<QDBusMessage>();
    // Listening first, reading second: a switch between the two is not lost.
    if (!bus.connect(portalService, portalPath, portalSettings, QStringLiteral("SettingChanged"), this,
                     SLOT(portalSettingChanged(QDBusMessage))))
        reportNotListening(bus.lastError());
    // A portal that starts after us (activated for another program, or restarted) is asked again.
    auto* starts = new QDBusServiceWatcher(portalService, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(starts, &QDBusServiceWatcher::serviceRegistered, this, &QuaverlyTheme::readPortalLater);

    const QDBusMessage reply = bus.call(readColorScheme(), QDBus::Block, launchWaitMs);
    if (timedOut(reply))
        readPortalLater();
    else
        takePortalReply(reply);
}

void QuaverlyTheme::readPortalLater() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(readColorScheme()), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        takePortalReply(call->reply());
        call->deleteLater();
    });
}

void QuaverlyTheme::takePortalReply(const QDBusMessage& reply) {
    // A portal that never answered leaves things as they are; any other error (no portal, or one
    // without this setting) states no preference.
    if (timedOut(reply)) return;
    std::optional<bool> preference;
    if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1)
        if (const auto value = unwrap(reply.arguments().constFirst())) preference = darkFromPortalValue(*value);
    portalDark_ = preference;
    followPalette();
}

void QuaverlyTheme::portalSettingChanged(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    if (args.size() != 3 || args[0].metaType() != QMetaType::fromType<QString>() || args[0].toString() != appearance ||
        args[1].metaType() != QMetaType::fromType<QString>() || args[1].toString() != colorScheme ||
        args[2].metaType() != QMetaType::fromType<QDBusVariant>())
        return;
    // A value that is not a number is not this setting as the portal defines it: ignored, not read
    // as "no preference".
    const auto value = unwrap(args[2]);
    if (!value) return;
    portalDark_ = darkFromPortalValue(*value);
    followPalette();
}

}  // namespace quaverly
