#include "app/QuaverlyTheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace quaverly {

namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorScheme = QStringLiteral("color-scheme");

// The portal wraps its value in one or two variants, depending on its version.
std::optional<std::uint32_t> unwrap(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const std::uint32_t number = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    return number;
}
}  // namespace

QuaverlyTheme::QuaverlyTheme(bool follow, QObject* parent) : QObject(parent) {
    if (!follow) return;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) app->installEventFilter(this);
    readPortal();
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

bool QuaverlyTheme::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ApplicationPaletteChange) followPalette();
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

void QuaverlyTheme::readPortal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    bus.connect(portalService, portalPath, portalSettings, QStringLiteral("SettingChanged"), this,
                SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, portalSettings, QStringLiteral("Read"));
    read << appearance << colorScheme;
    // A short wait: where no portal runs the bus answers at once that nobody owns the name.
    const QDBusMessage reply = bus.call(read, QDBus::Block, 500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    if (const auto value = unwrap(reply.arguments().first())) portalDark_ = darkFromPortalValue(*value);
}

void QuaverlyTheme::portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group != appearance || key != colorScheme) return;
    const auto number = unwrap(value.variant());
    portalDark_ = number ? darkFromPortalValue(*number) : std::nullopt;
    followPalette();
}

}  // namespace quaverly
