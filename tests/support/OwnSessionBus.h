#pragma once
// A D-Bus session bus of this test program's own (scripts/services/dbus-session in a temporary
// directory), for tests that must see every music player on the bus: which one is active, which
// ones run, or that none does. The run's shared bus may carry other test programs' players.
//
// Registered as a global test environment by a file of the program:
//   [[maybe_unused]] const auto* const bus = ::testing::AddGlobalTestEnvironment(new test::OwnSessionBus);
// It sets DBUS_SESSION_BUS_ADDRESS before the first test, so it must come before anything in the
// program connects to the session bus; every process the tests start inherits it.
// Needs QUAVERLY_SERVICES_DIR (the scripts/services folder).
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <string>

namespace quaverly::test {

class OwnSessionBus : public ::testing::Environment {
public:
    void SetUp() override {
        directory_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/quaverly-bus-XXXXXX"));
        ASSERT_TRUE(directory_->isValid());
        const auto exports = run(QStringLiteral("start"));
        const std::string prefix = "export DBUS_SESSION_BUS_ADDRESS=";
        const auto at = exports.find(prefix);
        ASSERT_NE(at, std::string::npos) << "scripts/services/dbus-session printed: " << exports;
        const auto from = at + prefix.size();
        const std::string address = exports.substr(from, exports.find('\n', from) - from);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }

    void TearDown() override {
        if (directory_) run(QStringLiteral("stop"));
    }

private:
    std::string run(const QString& action) {
        QProcess script;
        script.start(QStringLiteral(QUAVERLY_SERVICES_DIR "/dbus-session"), {action, directory_->path()});
        const bool finished = script.waitForFinished(30000);
        EXPECT_TRUE(finished && script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0)
            << "scripts/services/dbus-session " << action.toStdString() << " failed: "
            << script.readAllStandardError().toStdString();
        return script.readAllStandardOutput().toStdString();
    }

    std::unique_ptr<QTemporaryDir> directory_;
};

}  // namespace quaverly::test
