#include "player/MprisPlayer.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSettings>
#include <QVariantMap>

#include "player/DesktopEntry.h"
#include "player/PlayerScripts.h"

namespace quaverly {

namespace {

const QString objectPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString playerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString mprisPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString busService = QStringLiteral("org.freedesktop.DBus");
const QString busPath = QStringLiteral("/org/freedesktop/DBus");
constexpr std::int32_t busNotAnswering = -1712;

using ScriptResult = Expected<std::vector<std::string>, ScriptFailure>;

ScriptResult failed() { return Unexpected{ScriptFailure::failed}; }

// A question to the bus daemon itself about one name; an invalid reply comes back as an error message.
QDBusMessage askBus(const QString& member, const QString& name, int timeoutMs) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return QDBusMessage::createError(QDBusError::Disconnected, QString());
    QDBusMessage call = QDBusMessage::createMethodCall(busService, busPath, busService, member);
    call << name;
    return bus.call(call, QDBus::Block, timeoutMs);
}

std::optional<std::uint32_t> processIdOf(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
    const QVariant value = reply.arguments().constFirst();
    if (value.metaType() != QMetaType::fromType<uint>()) return std::nullopt;
    return value.toUInt();
}

// One property of the player interface, unwrapped from its variant; absent on any failure or when
// the deadline has already passed.
std::optional<QVariant> playerProperty(const QString& service, const QString& name, const QDeadlineTimer& deadline) {
    const qint64 remaining = deadline.remainingTime();
    if (remaining <= 0) return std::nullopt;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath,
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << playerInterface << name;
    const QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(remaining));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
    const QVariant value = reply.arguments().constFirst();
    if (value.metaType() != QMetaType::fromType<QDBusVariant>()) return std::nullopt;
    return qvariant_cast<QDBusVariant>(value).variant();
}

std::optional<QVariantMap> asMetadata(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<QVariantMap>()) return value.toMap();
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
    const QDBusArgument argument = qvariant_cast<QDBusArgument>(value);
    if (argument.currentSignature() != QLatin1String("a{sv}")) return std::nullopt;
    return qdbus_cast<QVariantMap>(argument);
}

// xesam:artist is a list of names; some players send a single text instead.
QString artistText(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<QStringList>()) return value.toStringList().join(QStringLiteral(", "));
    if (value.metaType() == QMetaType::fromType<QString>()) return value.toString();
    return QString();
}

}  // namespace

QString MprisPlayer::configuredBusName() {
    const QString fromEnvironment = qEnvironmentVariable(busNameVariable);
    if (isValidPlayerBusName(fromEnvironment)) return fromEnvironment;
    const QSettings settings(QStringLiteral("Quaverly"), QStringLiteral("Quaverly"));
    const QVariant setting = settings.value(QLatin1String(busNameSetting));
    if (setting.metaType() == QMetaType::fromType<QString>() && isValidPlayerBusName(setting.toString()))
        return setting.toString();
    return QString::fromLatin1(defaultBusName);
}

bool MprisPlayer::isValidPlayerBusName(const QString& name) {
    // A well-known bus name (dot-separated elements of letters, digits, "_" and "-", none starting
    // with a digit, at most 255 characters) in the MPRIS namespace.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_-][A-Za-z0-9_-]*(\\.[A-Za-z_-][A-Za-z0-9_-]*)+$"));
    return name.size() <= 255 && name.startsWith(mprisPrefix) && name.size() > mprisPrefix.size()
        && pattern.match(name).hasMatch();
}

MprisPlayer::MprisPlayer(QString busName) : busName_(std::move(busName)) {}

bool MprisPlayer::isRunning() const {
    const QDBusMessage reply = askBus(QStringLiteral("NameHasOwner"), busName_, busTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1
        && reply.arguments().constFirst().toBool();
}

std::optional<std::int32_t> MprisPlayer::processIdentifier() const {
    const auto pid = processIdOf(askBus(QStringLiteral("GetConnectionUnixProcessID"), busName_, busTimeoutMs));
    if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
    return static_cast<std::int32_t>(*pid);
}

std::int32_t MprisPlayer::permissionRequest(std::int32_t processIdentifier, bool /*askUser*/) const {
    const QDBusMessage reply = askBus(QStringLiteral("GetConnectionUnixProcessID"), busName_, accessTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage
        && reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return busNotAnswering;
    const auto pid = processIdOf(reply);
    if (pid && processIdentifier > 0 && *pid == static_cast<std::uint32_t>(processIdentifier)) return 0;
    return -600;
}

Expected<std::vector<std::string>, ScriptFailure> MprisPlayer::execute(const std::string& script) const {
    if (script == PlayerScripts::statusScript()) return readStatus();
    if (script == PlayerScripts::commandScript("previous track")) return callPlayer(QStringLiteral("Previous"));
    if (script == PlayerScripts::commandScript("playpause")) return callPlayer(QStringLiteral("PlayPause"));
    if (script == PlayerScripts::commandScript("next track")) return callPlayer(QStringLiteral("Next"));
    return failed();
}

Expected<std::vector<std::string>, ScriptFailure> MprisPlayer::readStatus() const {
    // One deadline for both reads, as the status script has one time-out.
    const QDeadlineTimer deadline(statusTimeoutMs);
    const auto status = playerProperty(busName_, QStringLiteral("PlaybackStatus"), deadline);
    if (!status || status->metaType() != QMetaType::fromType<QString>()) return failed();
    const QString state = status->toString();
    std::string stateText;
    if (state == QLatin1String("Playing")) stateText = "playing";
    else if (state == QLatin1String("Paused")) stateText = "paused";
    else if (state == QLatin1String("Stopped")) return std::vector<std::string>{"Spotify", "Choose a song on your computer", "stopped"};
    else stateText = state.toStdString();  // not an MPRIS state: passed on, so it is not mistaken for one

    const auto metadataValue = playerProperty(busName_, QStringLiteral("Metadata"), deadline);
    if (!metadataValue) return failed();
    const auto metadata = asMetadata(*metadataValue);
    if (!metadata) return failed();
    // Playing or paused without any track: nothing to show yet.
    if (metadata->isEmpty()) return std::vector<std::string>{stateText};
    const QVariant title = metadata->value(QStringLiteral("xesam:title"));
    return std::vector<std::string>{
        title.metaType() == QMetaType::fromType<QString>() ? title.toString().toStdString() : std::string(),
        artistText(metadata->value(QStringLiteral("xesam:artist"))).toStdString(),
        stateText,
    };
}

Expected<std::vector<std::string>, ScriptFailure> MprisPlayer::callPlayer(const QString& method) const {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return failed();
    const QDBusMessage call = QDBusMessage::createMethodCall(busName_, objectPath, playerInterface, method);
    const QDBusMessage reply = bus.call(call, QDBus::Block, commandTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) return failed();
    return std::vector<std::string>{"ok"};
}

QStringList MprisPlayer::desktopEntryNames() const {
    // org.mpris.MediaPlayer2.<player>[.instance<n>] names the player; its desktop entry is usually
    // <player>.desktop. The music service's player also ships under its reverse-domain name.
    if (!busName_.startsWith(mprisPrefix)) return {};
    QString player = busName_.mid(mprisPrefix.size());
    static const QRegularExpression instance(QStringLiteral("\\.instance[0-9]+$"));
    player.remove(instance);
    QStringList names;
    if (player.isEmpty()) return names;
    names << player + QStringLiteral(".desktop");
    if (player == QLatin1String("spotify")) names << QStringLiteral("com.spotify.Client.desktop");
    return names;
}

bool MprisPlayer::launch() const {
    const auto entry = DesktopEntry::find(desktopEntryNames());
    return entry && entry->launch();
}

}  // namespace quaverly
