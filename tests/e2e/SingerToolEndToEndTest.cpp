// The command-line singer against our host: it joins by join link, sings its tone, prints the
// singer's status lines and leaves; a bad command line is refused.
#include <QProcess>

#include "core/PairingCode.h"

#include "e2e/SessionEndToEndFixture.h"
#include "support/Wait.h"

namespace quaverly::test {
namespace {

struct ToolRun {
    int exitCode = -1;
    QString output;
    QString errors;
};

ToolRun runSinger(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(QUAVERLY_SINGER_PATH), arguments);
    ToolRun run;
    if (!process.waitForStarted(10000)) return run;
    // The host publishes on this thread: keep its event loop running while the tool works.
    EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = QString::fromUtf8(process.readAllStandardOutput());
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

TEST_F(SessionEndToEnd, SingerToolJoinsSingsAndLeaves) {
    startHost();
    const HostSnapshot invite = hostState();
    const QString link = QStringLiteral("quaverly://join?host=127.0.0.1&port=%1&code=%2")
                             .arg(invite.port)
                             .arg(QString::fromStdString(invite.code));
    const ToolRun run = runSinger({link, QStringLiteral("--name"), QStringLiteral("Tool"), QStringLiteral("--tone"),
                                   QStringLiteral("440"), QStringLiteral("--seconds"), QStringLiteral("1")});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString() << run.errors.toStdString();
    for (const char* line : {"quaverly-singer: Connecting securely\u2026",
                             "quaverly-singer: Connected. Tap Start microphone when ready.",
                             "quaverly-singer: Joined in slot 0", "quaverly-singer: Microphone live",
                             "quaverly-singer: Disconnected"})
        EXPECT_TRUE(run.output.contains(QString::fromUtf8(line))) << line << "\n" << run.output.toStdString();

    // About a second of voice (a loaded machine may lose some), all of one epoch, in order.
    const std::vector<AudioPacket> packets = audioPackets();
    EXPECT_GE(packets.size(), 100u);
    for (std::size_t i = 1; i < packets.size(); ++i) {
        ASSERT_EQ(packets[i].epoch, packets[0].epoch);
        ASSERT_GT(packets[i].sequence, packets[i - 1].sequence);
    }
    // The singer left: the host offers a new code to nobody in particular.
    ASSERT_TRUE(waitForHost([&](const HostSnapshot& s) { return s.singers.empty() && s.port != 0 && s.code != invite.code; }));
}

TEST_F(SessionEndToEnd, SingerToolRefusesABadCommandLine) {
    for (const QStringList& arguments : {QStringList{QStringLiteral("https://example.com")},
                                         QStringList{QStringLiteral("--host"), QStringLiteral("h")},
                                         QStringList{}}) {
        const ToolRun run = runSinger(arguments);
        EXPECT_EQ(run.exitCode, 2) << arguments.join(u' ').toStdString();
        EXPECT_FALSE(run.errors.trimmed().isEmpty());
    }
}

TEST_F(SessionEndToEnd, SingerToolEndsWithTheRoomsTeardown) {
    startHost();
    const HostSnapshot invite = hostState();
    // A well-formed code of another room: the handshake fails.
    const ToolRun run = runSinger({QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                   QString::number(invite.port), QStringLiteral("--code"),
                                   QString::fromStdString(PairingCode::generate())});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.output.contains(QStringLiteral("quaverly-singer: Connection lost. Join the computer again.")) ||
                run.output.contains(QStringLiteral("quaverly-singer: Connection timed out.")))
        << run.output.toStdString();
}

}  // namespace
}  // namespace quaverly::test
