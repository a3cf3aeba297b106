/*
 * Asks RealtimeKit over the system bus to raise a thread's scheduling. Both requests first read
 * the service's limit and fit the wanted value to it, and they report failure through their
 * result. The bus calls block, so callers must be able to wait.
 */
#include "dispatch/RealtimeKit.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <algorithm>
#include <sys/resource.h>

namespace quaverly::RealtimeKit {

namespace {
const QString service = QStringLiteral("org.freedesktop.RealtimeKit1");
const QString path = QStringLiteral("/org/freedesktop/RealtimeKit1");
constexpr int timeoutMs = 1000;

// An invalid QVariant stands for an error, a timeout or an empty reply, which callers test with
// isValid().
QVariant property(QDBusConnection& bus, const QString& name) {
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << service << name;
    const QDBusMessage reply = bus.call(get, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}
}  // namespace

bool makeThreadRealtime(long threadID, int priority) {
    if (threadID <= 0) return false;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    const QVariant maximumPriority = property(bus, QStringLiteral("MaxRealtimePriority"));
    const QVariant maximumTime = property(bus, QStringLiteral("RTTimeUSecMax"));
    if (!maximumPriority.isValid() || !maximumTime.isValid()) return false;
    rlimit limit{};
    // Lowering the hard limit too applies to the whole process, and an unprivileged process cannot
    // raise it again.
    limit.rlim_cur = limit.rlim_max = rlim_t(maximumTime.toLongLong());
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("MakeThreadRealtime"));
    // The inner max keeps the upper bound at least 1, as clamp needs ordered bounds. A priority of
    // 20 with a maximum of 10 is sent as 10.
    call << quint64(threadID) << quint32(std::clamp(priority, 1, std::max(1, maximumPriority.toInt())));
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool makeThreadHighPriority(long threadID, int niceLevel) {
    if (threadID <= 0) return false;
    // On Linux, PRIO_PROCESS with a thread ID changes that thread alone.
    if (setpriority(PRIO_PROCESS, id_t(threadID), niceLevel) == 0) return true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    const QVariant minimumNice = property(bus, QStringLiteral("MinNiceLevel"));
    if (!minimumNice.isValid()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("MakeThreadHighPriority"));
    // Lower nice values rank higher, so max limits the request: -15 with a minimum of -11 becomes
    // -11.
    call << quint64(threadID) << qint32(std::max(niceLevel, minimumNice.toInt()));
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace quaverly::RealtimeKit
