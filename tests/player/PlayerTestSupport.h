#pragma once
// Helpers shared by the player tests: waiting on the event loop with a deadline, the private
// session bus, and the fake MPRIS player process.
#include <chrono>
#include <cstdlib>
#include <optional>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

namespace quaverly::test {

using namespace std::chrono_literals;

// Runs the event loop in short slices until the condition holds or the time is up.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired()) return condition();
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// A helper process started by a test is killed when the test ends, however it ends (a sanitizer
// halting the test included), so no player outlives its run.
inline void dieWithTest(QProcess& process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The tests that talk D-Bus need the private session bus of scripts/test (scripts/services/dbus-session).
inline ::testing::AssertionResult privateSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address)
        return ::testing::AssertionFailure() << "DBUS_SESSION_BUS_ADDRESS is not set: run the tests through "
                                                "scripts/test, which starts scripts/services/dbus-session";
    if (!QDBusConnection::sessionBus().isConnected())
        return ::testing::AssertionFailure() << "cannot connect to the session bus at " << address;
    return ::testing::AssertionSuccess();
}

inline QDBusMessage askBus(const QString& member, const QString& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), member);
    call << name;
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
}

inline std::optional<qint64> ownerPid(const QString& name) {
    const QDBusMessage reply = askBus(QStringLiteral("GetConnectionUnixProcessID"), name);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
    return reply.arguments().constFirst().toUInt();
}

inline bool hasOwner(const QString& name) {
    const QDBusMessage reply = askBus(QStringLiteral("NameHasOwner"), name);
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
}

}  // namespace quaverly::test
