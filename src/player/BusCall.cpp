#include "player/BusCall.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QThread>

#include "core/Contract.h"

namespace quaverly {

void busCall(const QDBusMessage& call, int timeoutMs, BusReply done) {
    QCoreApplication* const app = QCoreApplication::instance();
    QUAVERLY_REQUIRE(app && QThread::currentThread() == app->thread(), "busCall is made on the main thread");
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QDBusPendingCall pending =
        bus.isConnected() ? bus.asyncCall(call, timeoutMs)
                          : QDBusPendingCall::fromError(QDBusError(QDBusError::Disconnected, QStringLiteral("no session bus")));
    // A watcher of a call that has already failed still reports through the event loop. Owned by
    // the application object, so that one still waiting when the program ends goes with it.
    auto* watcher = new QDBusPendingCallWatcher(pending, app);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         done(finished->reply());
                     });
}

QDBusMessage busDaemonCall(const QString& member, const QVariantList& arguments) {
    const QString daemon = QStringLiteral("org.freedesktop.DBus");
    QDBusMessage call = QDBusMessage::createMethodCall(daemon, QStringLiteral("/org/freedesktop/DBus"), daemon, member);
    call.setArguments(arguments);
    return call;
}

}  // namespace quaverly
