/*
 * Turns answers that arrive through callbacks or D-Bus replies into plain return values a test can
 * compare. The controller helpers start a request and run waitUntil until the callback has filled
 * a local optional; on a time-out they record a test failure and return a placeholder. The bus
 * helpers block instead, for at most 2 s, and turn an error reply into an empty or false result.
 * The fake player is a separate process steered over the same session bus; ready() has to succeed
 * before it is given commands. It and the bus name generator exist only where FAKE_MPRIS_PLAYER is
 * defined.
 */
#pragma once
// Helpers shared by the player tests: waiting on the event loop with a deadline, the session bus,
// the fake MPRIS player process, and waiting for the controller's asynchronous answers.
#include <chrono>
#include <cstdlib>
#include <optional>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

#include "player/SpotifyController.h"
#include "support/Wait.h"

namespace quaverly::test {

using namespace std::chrono_literals;

// A helper process started by a test is killed when the test ends, however it ends (a sanitizer
// halting the test included), so no player outlives its run.
inline void dieWithTest(QProcess& process) {
    // Runs in the child before exec, and the setting survives exec. Linux ties the signal to the
    // thread that created the child, so start the process from a thread that lives as long as the
    // test.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// The steady clock is not moved by changes to the system time. The result keeps fractions: 1500 ms
// gives 1.5.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The tests that talk D-Bus need a session bus: the run's (scripts/services/dbus-session, started
// by scripts/test) or the program's own (support/OwnSessionBus.h).
inline ::testing::AssertionResult privateSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty variable counts as unset. Checking it before connecting tells a missing address
    // apart from a bus that does not answer.
    if (!address || !*address)
        return ::testing::AssertionFailure() << "DBUS_SESSION_BUS_ADDRESS is not set: run the tests through "
                                                "scripts/test, which starts scripts/services/dbus-session";
    if (!QDBusConnection::sessionBus().isConnected())
        return ::testing::AssertionFailure() << "cannot connect to the session bus at " << address;
    return ::testing::AssertionSuccess();
}

// The reply may be an error message, for instance after the time-out, so callers check its type
// before using the arguments.
inline QDBusMessage askBus(const QString& member, const QString& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), member);
    call << name;
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
}

// Empty when nobody owns the name or the call fails. An empty optional equals no pid, so callers
// can poll with a plain == against a process id.
inline std::optional<qint64> ownerPid(const QString& name) {
    const QDBusMessage reply = askBus(QStringLiteral("GetConnectionUnixProcessID"), name);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
    return reply.arguments().constFirst().toUInt();
}

// False also covers a failed call, so it does not prove that the name is free.
inline bool hasOwner(const QString& name) {
    const QDBusMessage reply = askBus(QStringLiteral("NameHasOwner"), name);
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
}

// The controller's answers, waited for on the event loop (each comes exactly once).
inline PlaybackInfo refreshed(SpotifyController& controller, std::chrono::milliseconds timeout = 10s) {
    std::optional<PlaybackInfo> answer;
    controller.refresh([&](PlaybackInfo info) { answer = std::move(info); });
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions need a function returning void;
    // the test goes on with the placeholder below.
    EXPECT_TRUE(waitUntil([&] { return answer.has_value(); }, timeout)) << "no refresh answer";
    return answer.value_or(PlaybackInfo(false, "<no answer>", ""));
}

inline SpotifyController::CommandResult performed(SpotifyController& controller, PlaybackAction action,
                                                  std::chrono::milliseconds timeout = 10s) {
    std::optional<SpotifyController::CommandResult> answer;
    controller.perform(action, [&](SpotifyController::CommandResult result) { answer = std::move(result); });
    EXPECT_TRUE(waitUntil([&] { return answer.has_value(); }, timeout)) << "no command answer";
    // The placeholder reports failure, so a caller expecting success fails its own comparison too.
    return answer.value_or(SpotifyController::CommandResult{false, "<no answer>"});
}

inline PlayerPresence located(SpotifyController& controller, std::chrono::milliseconds timeout = 10s) {
    std::optional<PlayerPresence> found;
    // The callback receives a reference, so the presence is copied out for use after it returns.
    controller.locate([&](const PlayerPresence& player) { found = player; });
    EXPECT_TRUE(waitUntil([&] { return found.has_value(); }, timeout)) << "no look answered";
    return found.value_or(PlayerPresence{});
}

// A refusal and a missing answer both return false, but only the missing one records a failure
// here.
inline bool accessGranted(SpotifyController& controller, std::chrono::milliseconds timeout = 10s) {
    std::optional<bool> granted;
    controller.checkAccess(true, [&](bool value) { granted = value; });
    EXPECT_TRUE(waitUntil([&] { return granted.has_value(); }, timeout)) << "no access answer";
    return granted.value_or(false);
}

#ifdef FAKE_MPRIS_PLAYER
// One fake player process (tests/player/FakeMprisPlayer.cpp) owning its own bus name.
class FakePlayerProcess {
public:
    explicit FakePlayerProcess(QString busName, QString identity = {}, QString desktopEntry = {})
        : busName_(std::move(busName)) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        dieWithTest(process_);
        QStringList arguments{busName_};
        // The arguments are positional: with a desktop entry but no identity, an empty identity is
        // still passed so that the entry stays third. With neither, the bus name is the sole
        // argument.
        if (!identity.isEmpty() || !desktopEntry.isEmpty()) arguments << identity;
        if (!desktopEntry.isEmpty()) arguments << desktopEntry;
        process_.start(QStringLiteral(FAKE_MPRIS_PLAYER), arguments);
    }
    ~FakePlayerProcess() {
        // processId() is 0 once the process has ended, and kill() with pid 0 would signal the
        // test's whole process group.
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGCONT);
        process_.kill();
        process_.waitForFinished(5000);
    }

    ::testing::AssertionResult ready() {
        if (!process_.waitForStarted(5000)) return ::testing::AssertionFailure() << "fake player did not start";
        const qint64 pid = process_.processId();
        // Compares the owner with this process, so the same name held by another program does not
        // count as ready.
        if (!waitUntil([&] { return ownerPid(busName_) == pid; }, 10s))
            return ::testing::AssertionFailure() << "fake player did not take " << busName_.toStdString();
        return ::testing::AssertionSuccess();
    }

    // Blocks for up to 5 s without running the test's event loop. A hung or vanished player yields
    // an error reply, which the setters below report as a test failure.
    QDBusMessage control(const QString& member, const QVariantList& args = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(busName_, QStringLiteral("/org/mpris/MediaPlayer2"),
                                                           QStringLiteral("org.quaverly.FakePlayer"), member);
        call.setArguments(args);
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    }
    void setStatus(const QString& status) { EXPECT_EQ(control("SetStatus", {status}).type(), QDBusMessage::ReplyMessage); }
    void setMetadata(const QVariantMap& metadata) {
        // Wrapped in one QVariant, so the map travels as a single D-Bus argument.
        EXPECT_EQ(control("SetMetadata", {QVariant::fromValue(metadata)}).type(), QDBusMessage::ReplyMessage);
    }
    void setFailing(bool failing) { EXPECT_EQ(control("SetFailing", {failing}).type(), QDBusMessage::ReplyMessage); }
    QStringList takeCalls() {
        // Read before clearing, as the list would otherwise be lost. An error reply gives an empty
        // list.
        const QDBusMessage reply = control("Calls");
        control("ClearCalls");
        return reply.arguments().value(0).toStringList();
    }

    // A stopped process keeps its bus connection and its name, so the bus still lists it while
    // calls to it go unanswered. The process must be running; resume() lets it answer again.
    void hang() { ::kill(static_cast<pid_t>(process_.processId()), SIGSTOP); }
    void resume() { ::kill(static_cast<pid_t>(process_.processId()), SIGCONT); }
    // Killed without a chance to release its name. The bus drops the name when the connection
    // closes, which may be noticed a little later, so tests poll for it.
    void vanish() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    std::int32_t pid() const { return static_cast<std::int32_t>(process_.processId()); }
    const QString& busName() const { return busName_; }

private:
    QString busName_;
    QProcess process_;
};

// A bus name no other test program uses.
inline QString uniqueBusName(const char* role) {
    // One counter serves all roles, so two players of the same role in a program still get
    // different names.
    static int counter = 0;
    // For example, in a process with pid 4242 a first call with "quiet" gives
    // org.mpris.MediaPlayer2.quaverlyquiet_p4242_1, and a following one with "loud" ends in
    // quaverlyloud_p4242_2.
    return QStringLiteral("org.mpris.MediaPlayer2.quaverly%1_p%2_%3")
        .arg(QLatin1String(role))
        .arg(QCoreApplication::applicationPid())
        .arg(++counter);
}
#endif

}  // namespace quaverly::test
