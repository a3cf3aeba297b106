// A stand-in MPRIS media player for the tests: owns the bus name given as its first argument,
// names itself with the second (its Identity; none without it) and the third (its DesktopEntry),
// answers the player interface from a state that the test sets, and records every call it gets.
//
// Control interface "org.quaverly.FakePlayer" on the same object (not recorded):
//   SetStatus(s)            PlaybackStatus to answer ("Playing", "Paused", "Stopped", or anything)
//   SetMetadata(a{sv})      Metadata to answer
//   SetFailing(b)           answer every player call with an error
//   Calls() -> as           the recorded calls, oldest first: "Get <interface> <property>",
//                           "GetAll <interface>", or "<interface>.<member>" for any other call
//   ClearCalls()
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>

#include "support/SanitizerDefaults.h"

namespace {

// handleMessage tells calls apart by these names. The introspection text spells out the first two
// again, so a change here must be repeated there.
const QString rootInterface = QStringLiteral("org.mpris.MediaPlayer2");
const QString playerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString controlInterface = QStringLiteral("org.quaverly.FakePlayer");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// Takes each D-Bus message as it arrives instead of exporting Qt properties. That lets it record
// the exact calls, refuse them on demand, and answer with states outside MPRIS.
class FakePlayer : public QDBusVirtualObject {
public:
    // An empty text means that the property is not offered at all; answerRoot leaves it out.
    FakePlayer(QString identity, QString desktopEntry)
        : identity_(std::move(identity)), desktopEntry_(std::move(desktopEntry)) {}

    // This text only describes the object, and handleMessage does not consult it. Identity and
    // DesktopEntry are listed even when the player was started without them.
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.mpris.MediaPlayer2\">"
            "<property name=\"Identity\" type=\"s\" access=\"read\"/>"
            "<property name=\"DesktopEntry\" type=\"s\" access=\"read\"/>"
            "</interface>"
            "<interface name=\"org.mpris.MediaPlayer2.Player\">"
            "<method name=\"Previous\"/><method name=\"PlayPause\"/><method name=\"Next\"/>"
            "<property name=\"PlaybackStatus\" type=\"s\" access=\"read\"/>"
            "<property name=\"Metadata\" type=\"a{sv}\" access=\"read\"/>"
            "</interface>");
    }

    // Returning true tells QtDBus that the message has been answered; after false it would send an
    // error of its own. Every path here therefore sends one reply and returns true, error replies
    // included.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString interface = message.interface();
        const QString member = message.member();
        const QVariantList args = message.arguments();
        // Control calls branch off before the failing check as well as before the recording, so a
        // test can still switch failing off again.
        if (interface == controlInterface) return control(message, connection);

        if (interface == propertiesInterface && (member == QLatin1String("Get") || member == QLatin1String("GetAll"))) {
            QString call = member;
            // A read of the track becomes "Get org.mpris.MediaPlayer2.Player Metadata", the form
            // that the tests compare with.
            for (const QVariant& arg : args) call += u' ' + arg.toString();
            calls_ << call;
            // The call is already in the list at this point, so a refused read shows up in Calls
            // too.
            if (failing_) return sendError(message, connection);
            // value(0) yields an invalid QVariant when the argument is missing; its text is empty,
            // matches neither interface, and ends in the error reply below.
            if (args.value(0).toString() == rootInterface) return answerRoot(message, connection);
            if (args.value(0).toString() != playerInterface) return sendError(message, connection);
            if (member == QLatin1String("GetAll")) {
                QVariantMap all{{QStringLiteral("PlaybackStatus"), status_},
                                {QStringLiteral("Metadata"), QVariant::fromValue(metadata_)}};
                connection.send(message.createReply(QVariant::fromValue(all)));
                return true;
            }
            const QString property = args.value(1).toString();
            QVariant value;
            if (property == QLatin1String("PlaybackStatus")) value = status_;
            else if (property == QLatin1String("Metadata")) value = QVariant::fromValue(metadata_);
            else return sendError(message, connection);
            // The reply to Get must have the D-Bus type variant, hence the extra wrapping. In the
            // GetAll reply the map's values are sent as variants anyway.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }

        // Whatever is not a property read is recorded as interface and member, for example
        // org.mpris.MediaPlayer2.Player.Next, before it can be refused.
        calls_ << interface + u'.' + member;
        if (failing_ || interface != playerInterface) return sendError(message, connection);
        if (member == QLatin1String("PlayPause")) {
            // Any state other than Playing turns into Playing, so Stopped and made-up states start
            // playback as Paused does.
            status_ = status_ == QLatin1String("Playing") ? QStringLiteral("Paused") : QStringLiteral("Playing");
        } else if (member != QLatin1String("Previous") && member != QLatin1String("Next")) {
            // Previous and Next pass this check and get an empty reply, but they leave the status
            // and the track as they were.
            return sendError(message, connection);
        }
        connection.send(message.createReply());
        return true;
    }

private:
    // The root interface: Identity and DesktopEntry, each only when given.
    bool answerRoot(const QDBusMessage& message, const QDBusConnection& connection) const {
        QVariantMap all;
        if (!identity_.isEmpty()) all.insert(QStringLiteral("Identity"), identity_);
        if (!desktopEntry_.isEmpty()) all.insert(QStringLiteral("DesktopEntry"), desktopEntry_);
        if (message.member() == QLatin1String("GetAll")) {
            connection.send(message.createReply(QVariant::fromValue(all)));
            return true;
        }
        const QString property = message.arguments().value(1).toString();
        // Get answers a name that was not given with an error, whereas GetAll just leaves it out
        // and may reply with an empty map.
        if (!all.contains(property)) return sendError(message, connection);
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(all.value(property)))));
        return true;
    }

    // A setter with the wrong number of arguments matches no branch and ends in the error reply.
    // Calls and ClearCalls ignore any arguments.
    bool control(const QDBusMessage& message, const QDBusConnection& connection) {
        const QString member = message.member();
        const QVariantList args = message.arguments();
        if (member == QLatin1String("SetStatus") && args.size() == 1) {
            status_ = args[0].toString();
        } else if (member == QLatin1String("SetMetadata") && args.size() == 1) {
            // QtDBus hands over a map argument still packed in a QDBusArgument. The new map
            // replaces the old one as a whole, so keys that it lacks are gone.
            metadata_ = qdbus_cast<QVariantMap>(args[0].value<QDBusArgument>());
        } else if (member == QLatin1String("SetFailing") && args.size() == 1) {
            failing_ = args[0].toBool();
        } else if (member == QLatin1String("Calls")) {
            // This reply carries the list, so it must not run on into the empty reply that the
            // setters share. Reading the list does not clear it.
            connection.send(message.createReply(calls_));
            return true;
        } else if (member == QLatin1String("ClearCalls")) {
            calls_.clear();
        } else {
            return sendError(message, connection);
        }
        connection.send(message.createReply());
        return true;
    }

    // Serves for refusals on demand as well as for unknown properties, methods and control calls.
    // It returns true so that callers can pass the result on as a handled message.
    static bool sendError(const QDBusMessage& message, const QDBusConnection& connection) {
        connection.send(message.createErrorReply(QStringLiteral("org.mpris.MediaPlayer2.Failed"),
                                                 QStringLiteral("the fake player was told to fail")));
        return true;
    }

    // The player starts out playing a complete track, so a test need not set anything before its
    // first read.
    QString status_ = QStringLiteral("Playing");
    QVariantMap metadata_{
        {QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath("/org/quaverly/track/1"))},
        {QStringLiteral("xesam:title"), QStringLiteral("Fake Song")},
        {QStringLiteral("xesam:artist"), QStringList{QStringLiteral("Fake Artist")}},
    };
    bool failing_ = false;
    QStringList calls_;
    QString identity_, desktopEntry_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The program's own name counts in argc, so 2 to 4 means one to three arguments. Wrong usage
    // exits with 2, trouble with the bus with 1.
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s BUS_NAME [IDENTITY [DESKTOP_ENTRY]]\n", argv[0]);
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "fake player: no session bus\n");
        return 1;
    }
    FakePlayer player(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString(),
                      argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString());
    // The object is registered before the name is claimed, so whoever sees the name on the bus
    // finds the object already answering. If the first step fails, the name is not requested.
    if (!bus.registerVirtualObject(QStringLiteral("/org/mpris/MediaPlayer2"), &player)
        || !bus.registerService(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "fake player: cannot register on the bus\n");
        return 1;
    }
    return app.exec();
}
