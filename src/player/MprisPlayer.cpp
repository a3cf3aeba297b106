/*
 * Controls one media player over the D-Bus session bus and reports what it plays. Requests that go
 * through busCall need the main thread and answer later through a callback; permissionRequest is
 * the exception and blocks for its answer. The callbacks capture copies and never the player
 * object, so that object may be gone when a reply arrives. The types of reply values are checked
 * before use, because a player can send anything. The remaining methods choose and store the bus
 * name and find the desktop entry to launch.
 */
#include "player/MprisPlayer.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <QVariantMap>

#include "player/BusCall.h"
#include "player/DesktopEntry.h"
#include "player/PlayerScripts.h"

namespace quaverly {

namespace {

const QString objectPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString rootInterface = QStringLiteral("org.mpris.MediaPlayer2");
const QString playerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
constexpr std::int32_t busNotAnswering = -1712;
// Longer names are cut: the name goes into texts on the phones.
constexpr qsizetype longestName = 64;

using ScriptResult = MprisPlayer::ScriptResult;

ScriptResult failed() { return Unexpected{ScriptFailure::failed}; }

// QSettings cannot be copied, so the object has to be built directly in the return statement.
QSettings userSettings() { return QSettings(QStringLiteral("Quaverly"), QStringLiteral("Quaverly")); }

// The exact type is required because toUInt would turn an unsuitable value into 0, which looks
// like an answer.
std::optional<std::uint32_t> processIdOf(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
    const QVariant value = reply.arguments().constFirst();
    if (value.metaType() != QMetaType::fromType<uint>()) return std::nullopt;
    return value.toUInt();
}

// One property of the player interface, unwrapped from its variant; absent on any failure.
void playerProperty(const QString& service, const QString& name, int timeoutMs,
                    std::function<void(std::optional<QVariant>)> done) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, propertiesInterface, QStringLiteral("Get"));
    call << playerInterface << name;
    busCall(call, timeoutMs, [done = std::move(done)](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return done(std::nullopt);
        const QVariant value = reply.arguments().constFirst();
        // Get wraps its result in a D-Bus variant; callers receive the value inside it and check
        // that type themselves.
        if (value.metaType() != QMetaType::fromType<QDBusVariant>()) return done(std::nullopt);
        done(qvariant_cast<QDBusVariant>(value).variant());
    });
}

// QtDBus can deliver a map still packed as a QDBusArgument, so both forms are accepted. The
// signature is checked before unpacking so that a wrong type gives an absent result and not an
// empty map, which readStatus takes to mean that there is no track.
std::optional<QVariantMap> asMap(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<QVariantMap>()) return value.toMap();
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
    const QDBusArgument argument = qvariant_cast<QDBusArgument>(value);
    if (argument.currentSignature() != QLatin1String("a{sv}")) return std::nullopt;
    return qdbus_cast<QVariantMap>(argument);
}

// xesam:artist is a list of names; some players send a single text instead.
QString artistText(const QVariant& value) {
    // Two artists "A" and "B" become "A, B"; a missing value or one of another type becomes an
    // empty text.
    if (value.metaType() == QMetaType::fromType<QStringList>()) return value.toStringList().join(QStringLiteral(", "));
    if (value.metaType() == QMetaType::fromType<QString>()) return value.toString();
    return QString();
}

// A text a player gives about itself, fit for one line of ours: control and format characters
// dropped, runs of white space made one space, at most longestName characters.
std::string oneLine(const QVariant& value) {
    if (value.metaType() != QMetaType::fromType<QString>()) return {};
    QString text;
    for (const QChar c : value.toString()) {
        const auto category = c.category();
        // A space takes the character's place so that the words around it stay apart: "My", a line
        // break and "Player" become "My Player". simplified then merges runs of spaces and strips
        // the ends.
        if (category == QChar::Other_Control || category == QChar::Other_Format) text += u' ';
        else text += c;
    }
    text = text.simplified();
    if (text.size() > longestName) {
        qsizetype cut = longestName;
        // Sizes count UTF-16 units. If unit 64 is the first half of a surrogate pair, the cut
        // moves to 63 so that no half character is left; trimming then removes a space exposed at
        // the end.
        if (text[cut - 1].isHighSurrogate()) --cut;
        text = text.left(cut).trimmed();
    }
    return text.toStdString();
}

// Answers later, through the event loop, as every other answer does.
void answerLater(std::function<void()> answer) {
    // With the application object as context, the answer runs on that object's thread and is
    // dropped if the object is destroyed first.
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(answer));
}

}  // namespace

// The environment variable wins over the saved setting, but an invalid value in it is ignored and
// the setting is still consulted. An empty result means that no valid name is configured.
QString MprisPlayer::configuredBusName() {
    const QString fromEnvironment = qEnvironmentVariable(busNameVariable);
    if (isValidPlayerBusName(fromEnvironment)) return fromEnvironment;
    const QVariant setting = userSettings().value(QLatin1String(busNameSetting));
    if (setting.metaType() == QMetaType::fromType<QString>() && isValidPlayerBusName(setting.toString()))
        return setting.toString();
    return {};
}

// An empty name removes the setting. An invalid name returns false before the settings are
// touched.
bool MprisPlayer::saveBusName(const QString& busName) {
    if (!busName.isEmpty() && !isValidPlayerBusName(busName)) return false;
    QSettings settings = userSettings();
    if (busName.isEmpty()) settings.remove(QLatin1String(busNameSetting));
    else settings.setValue(QLatin1String(busNameSetting), busName);
    settings.sync();
    return true;
}

bool MprisPlayer::isValidPlayerBusName(const QString& name) {
    // A well-known bus name (dot-separated elements of letters, digits, "_" and "-", none starting
    // with a digit, at most 255 characters) in the MPRIS namespace.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_-][A-Za-z0-9_-]*(\\.[A-Za-z_-][A-Za-z0-9_-]*)+$"));
    const QLatin1String prefix(busNamePrefix);
    // The prefix alone names no player, so at least one character must follow it.
    return name.size() <= 255 && name.startsWith(prefix) && name.size() > prefix.size() && pattern.match(name).hasMatch();
}

// Cuts an instance number off the end: org.mpris.MediaPlayer2.foo.instance42 becomes
// org.mpris.MediaPlayer2.foo. A suffix with anything but digits after "instance", such as
// .instance_1_2, stays.
QString MprisPlayer::baseName(const QString& busName) {
    static const QRegularExpression instance(QStringLiteral("\\.instance[0-9]+$"));
    QString base = busName;
    base.remove(instance);
    return base;
}

// A chosen foo.instance7 also matches foo.instance9, so the choice still holds when the player
// comes back under another instance number. An empty choice matches nothing.
bool MprisPlayer::isSamePlayer(const QString& chosen, const QString& busName) {
    return !chosen.isEmpty() && (chosen == busName || baseName(chosen) == baseName(busName));
}

QString MprisPlayer::shortName(const QString& busName) {
    const QLatin1String prefix(busNamePrefix);
    return busName.startsWith(prefix) ? busName.mid(prefix.size()) : busName;
}

MprisPlayer::MprisPlayer(QString busName) : busName_(std::move(busName)) {}

void MprisPlayer::processIdentifier(std::function<void(std::optional<std::int32_t>)> done) const {
    busCall(busDaemonCall(QStringLiteral("GetConnectionUnixProcessID"), {busName_}), busTimeoutMs,
            [done = std::move(done)](const QDBusMessage& reply) {
                const auto pid = processIdOf(reply);
                // The result is a signed 32-bit number, so a larger id such as 3000000000 would
                // turn negative in the cast. Zero is not accepted as a process either.
                if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT32_MAX)) return done(std::nullopt);
                done(static_cast<std::int32_t>(*pid));
            });
}

// Fetches all root properties with one call. The description is absent only when the reply as a
// whole is unusable; a single property that is missing or not a text just leaves its field empty.
void MprisPlayer::describe(std::function<void(std::optional<Description>)> done) const {
    QDBusMessage call = QDBusMessage::createMethodCall(busName_, objectPath, propertiesInterface, QStringLiteral("GetAll"));
    call << rootInterface;
    busCall(call, busTimeoutMs, [done = std::move(done)](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return done(std::nullopt);
        const auto properties = asMap(reply.arguments().constFirst());
        if (!properties) return done(std::nullopt);
        Description description;
        description.identity = oneLine(properties->value(QStringLiteral("Identity")));
        // A file name: nothing that could leave the applications folders.
        const std::string entry = oneLine(properties->value(QStringLiteral("DesktopEntry")));
        if (entry.find('/') == std::string::npos) description.desktopEntry = entry;
        done(description);
    });
}

// Passes on the player's own word for its state, such as "Playing", without checking that it is
// one of the MPRIS states.
void MprisPlayer::playbackStatus(std::function<void(std::optional<QString>)> done) const {
    playerProperty(busName_, QStringLiteral("PlaybackStatus"), statusTimeoutMs,
                   [done = std::move(done)](std::optional<QVariant> status) {
                       if (!status || status->metaType() != QMetaType::fromType<QString>()) return done(std::nullopt);
                       done(status->toString());
                   });
}

// Checks that the bus name still belongs to the given process. It returns 0 if so, busNotAnswering
// if the bus is not connected or the call fails, and -600 if the name has no owner, another
// process owns it or the reply is unusable. The calling thread waits for up to accessTimeoutMs.
std::int32_t MprisPlayer::permissionRequest(std::int32_t processIdentifier, bool /*askUser*/) const {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return busNotAnswering;
    const QDBusMessage reply =
        bus.call(busDaemonCall(QStringLiteral("GetConnectionUnixProcessID"), {busName_}), QDBus::Block, accessTimeoutMs);
    // NameHasNoOwner is a real answer from the bus, so it goes on to the -600 below, where
    // processIdOf finds no id in an error reply.
    if (reply.type() == QDBusMessage::ErrorMessage
        && reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return busNotAnswering;
    const auto pid = processIdOf(reply);
    // The sign is tested before the cast, because -1 would become 4294967295 and be compared as if
    // it were an id.
    if (pid && processIdentifier > 0 && *pid == static_cast<std::uint32_t>(processIdentifier)) return 0;
    return -600;
}

// No script is run here: the text is compared with those PlayerScripts produces, and each known
// one stands for a D-Bus request. A new command therefore needs its own branch, or it ends in the
// failure at the bottom.
void MprisPlayer::execute(const std::string& script, std::function<void(ScriptResult)> done) const {
    if (script == PlayerScripts::statusScript()) return readStatus(std::move(done));
    if (script == PlayerScripts::commandScript("previous track")) return callPlayer(QStringLiteral("Previous"), std::move(done));
    if (script == PlayerScripts::commandScript("playpause")) return callPlayer(QStringLiteral("PlayPause"), std::move(done));
    if (script == PlayerScripts::commandScript("next track")) return callPlayer(QStringLiteral("Next"), std::move(done));
    answerLater([done = std::move(done)] { done(failed()); });
}

// Reads the state first and the track second. The result is title, artist and state, or the state
// alone when the player reports an empty track.
void MprisPlayer::readStatus(std::function<void(ScriptResult)> done) const {
    // One deadline for both reads, as the status script has one time-out.
    const QDeadlineTimer deadline(statusTimeoutMs);
    // Copied so that the second request, sent from inside the first one's callback, does not need
    // this object any more.
    const QString service = busName_;
    playerProperty(service, QStringLiteral("PlaybackStatus"), statusTimeoutMs,
                   [service, deadline, done = std::move(done)](std::optional<QVariant> status) mutable {
        if (!status || status->metaType() != QMetaType::fromType<QString>()) return done(failed());
        const QString state = status->toString();
        std::string stateText;
        // The state words are put in lower case for the result. Stopped answers at once with fixed
        // texts and skips the second read.
        if (state == QLatin1String("Playing")) stateText = "playing";
        else if (state == QLatin1String("Paused")) stateText = "paused";
        else if (state == QLatin1String("Stopped")) return done(std::vector<std::string>{"", "Choose a song on your computer", "stopped"});
        else stateText = state.toStdString();  // not an MPRIS state: passed on, so it is not mistaken for one

        // The second read gets only what the first left over: after a reply that took 300 ms,
        // statusTimeoutMs less 300. An expired deadline gives 0, which ends the read here instead
        // of being passed on as a time-out.
        const qint64 remaining = deadline.remainingTime();
        if (remaining <= 0) return done(failed());
        playerProperty(service, QStringLiteral("Metadata"), int(remaining),
                       [stateText, done = std::move(done)](std::optional<QVariant> metadataValue) {
            if (!metadataValue) return done(failed());
            const auto metadata = asMap(*metadataValue);
            if (!metadata) return done(failed());
            // Playing or paused without any track: nothing to show yet.
            if (metadata->isEmpty()) return done(std::vector<std::string>{stateText});
            // A missing title becomes an empty text and is not left out, so the artist and the
            // state keep their positions in the list.
            const QVariant title = metadata->value(QStringLiteral("xesam:title"));
            done(std::vector<std::string>{
                title.metaType() == QMetaType::fromType<QString>() ? title.toString().toStdString() : std::string(),
                artistText(metadata->value(QStringLiteral("xesam:artist"))).toStdString(),
                stateText,
            });
        });
    });
}

// Any reply that is not an error counts as success. It shows that the player accepted the call,
// not that playback changed.
void MprisPlayer::callPlayer(const QString& method, std::function<void(ScriptResult)> done) const {
    const QDBusMessage call = QDBusMessage::createMethodCall(busName_, objectPath, playerInterface, method);
    busCall(call, commandTimeoutMs, [done = std::move(done)](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage) return done(failed());
        done(std::vector<std::string>{"ok"});
    });
}

QStringList MprisPlayer::desktopEntryNames(const QString& desktopEntry) const {
    // The player's own DesktopEntry first. Otherwise org.mpris.MediaPlayer2.<player>[.instance<n>]
    // names the player, whose desktop entry is usually <player>.desktop; the music service's
    // player also ships under its reverse-domain name.
    QStringList names;
    // The order of this list is the order of preference, because DesktopEntry::find returns the
    // first match.
    if (!desktopEntry.isEmpty() && !desktopEntry.contains(u'/')) names << desktopEntry + QStringLiteral(".desktop");
    // The constructor takes any name, so one outside the MPRIS namespace can get here; no player
    // name can be derived from it.
    if (!busName_.startsWith(QLatin1String(busNamePrefix))) return names;
    const QString player = shortName(baseName(busName_));
    if (player.isEmpty()) return names;
    names << player + QStringLiteral(".desktop");
    if (player == QLatin1String("spotify")) names << QStringLiteral("com.spotify.Client.desktop");
    // The player's own entry is often the same as the derived one: "foo" with the bus name
    // org.mpris.MediaPlayer2.foo.instance42 gives foo.desktop twice, and one is kept.
    names.removeDuplicates();
    return names;
}

// False if no entry is found or its program does not start. True does not mean that the player is
// on the bus yet, since the start is detached and not followed up.
bool MprisPlayer::launch(const QString& desktopEntry) const {
    const auto entry = DesktopEntry::find(desktopEntryNames(desktopEntry));
    return entry && entry->launch();
}

}  // namespace quaverly
