#pragma once
// A test case that needs a process of its own: libdbus reads DBUS_SYSTEM_BUS_ADDRESS once per
// process, when the first DNS-SD client connects, so a case without the system bus cannot follow
// cases that used it. The test program runs itself again for that one case, with the variables
// given, and the parent reports the child's outcome.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <map>

namespace quaverly::test {

inline constexpr char ownProcessMarker[] = "QUAVERLY_OWN_PROCESS_CASE";

// Whether this process is the case's own.
inline bool inOwnProcess() { return qEnvironmentVariableIsSet(ownProcessMarker); }

// Runs the current test case again in a process of its own, with `variables` set from its start;
// returns what the child printed, for further checks.
inline QByteArray runInOwnProcess(const std::map<QString, QString>& variables) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(ownProcessMarker), QStringLiteral("1"));
    for (const auto& [name, value] : variables) environment.insert(name, value);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1.%2").arg(QString::fromLatin1(info->test_suite_name()),
                                                           QString::fromLatin1(info->name()))});
    if (!child.waitForStarted(10000)) {
        ADD_FAILURE() << child.errorString().toStdString();
        return {};
    }
    const bool finished = child.waitForFinished(150000);
    if (!finished) {
        child.kill();
        child.waitForFinished(5000);
    }
    const QByteArray output = child.readAll();
    if (!finished) {
        ADD_FAILURE() << "the case did not finish:\n" << output.constData();
        return output;
    }
    EXPECT_TRUE(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0) << output.constData();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << "the case did not run:\n" << output.constData();
    return output;
}

// The system bus where no Avahi daemon can be: nothing listens there.
inline const std::map<QString, QString> withoutSystemBus{
    {QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/quaverly/system_bus_socket")}};

}  // namespace quaverly::test
