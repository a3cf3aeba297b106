// `quaverly --start` as a karaoke box starts it at login: the real program under Xvfb on the
// private sound server. A picture of the screen is taken with xwd; the QR code in it decodes to a
// join link that our session client joins.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <sys/prctl.h>

#include "session/JoinLink.h"
#include "session/SessionClient.h"
#include "support/Wait.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;

void dieWithTest(QProcess& process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

TEST(WindowStartEndToEnd, TheQRCodeOnTheScreenJoinsTheRoom) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The window's code runs under the sanitizers offscreen (test_app_window); a whole X server and
    // its OpenGL stack under them say nothing more.
    GTEST_SKIP() << "not run under the sanitizers";
#endif
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // Xvfb picks a free display and writes its number.
    QProcess xvfb;
    dieWithTest(xvfb);
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                        QStringLiteral("0"), QStringLiteral("1280x900x24"), QStringLiteral("-nolisten"),
                                        QStringLiteral("tcp")});
    ASSERT_TRUE(xvfb.waitForStarted(10000));
    ASSERT_TRUE(test::waitUntil([&] { return xvfb.canReadLine(); }, 10s)) << "Xvfb gave no display";
    const QString display = QStringLiteral(":") + QString::fromUtf8(xvfb.readLine()).trimmed();

    QProcess host;
    dieWithTest(host);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    host.setProcessEnvironment(environment);
    host.setProcessChannelMode(QProcess::MergedChannels);  // its complaints, if it has any, go to stderr
    host.start(QStringLiteral(QUAVERLY_PATH), {QStringLiteral("--start")});
    ASSERT_TRUE(host.waitForStarted(10000));

    // A picture of the whole screen, until the room's QR code is in it.
    const QString picture = dir.filePath(QStringLiteral("screen.xwd"));
    std::string link;
    std::string lastLook = "no picture taken";  // what the last try found, for a failure's message
    const bool seen = test::waitUntil(
        [&] {
            QProcess xwd;
            xwd.start(QStringLiteral("xwd"), {QStringLiteral("-root"), QStringLiteral("-display"), display,
                                             QStringLiteral("-out"), picture});
            if (!xwd.waitForFinished(10000) || xwd.exitCode() != 0) {
                lastLook = "xwd failed: " + xwd.readAllStandardError().toStdString();
                return false;
            }
            QProcess zbar;
            zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), picture});
            if (!zbar.waitForFinished(10000)) {
                lastLook = "zbarimg did not finish";
                return false;
            }
            link = zbar.readAllStandardOutput().trimmed().toStdString();
            lastLook = link.empty() ? "no code in the picture" : "the code read: " + link;
            return link.rfind("quaverly://join?", 0) == 0;
        },
        30s);
    ASSERT_TRUE(seen) << "no join link on the screen (" << lastLook
                      << "); the program said: " << host.readAll().toStdString();
    const auto parsed = JoinLink::parse(link);
    ASSERT_TRUE(parsed) << link;

    // The link's host is this machine's published name; on loopback the singer goes straight to it.
    auto client = SessionClient::make();
    std::optional<ClientSnapshot> last;
    client->onSnapshot = [&](const ClientSnapshot& s) { last = s; };
    client->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", parsed->endpoint.port), parsed->code, "Ada");
    EXPECT_TRUE(test::waitUntil([&] { return last && last->isReady; }, 20s))
        << (last ? last->message : std::string("no snapshot"));
    client->disconnect();
    test::waitUntil([&] { return last && !last->isReady; }, 5s);

    host.terminate();
    EXPECT_TRUE(test::waitUntil([&] { return host.state() == QProcess::NotRunning; }, 5s));
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0);
    xvfb.terminate();
    xvfb.waitForFinished(5000);
}

}  // namespace
}  // namespace quaverly
