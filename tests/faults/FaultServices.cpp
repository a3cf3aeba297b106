#include "faults/FaultServices.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "support/Wait.h"

namespace quaverly::test::faults {

namespace {

std::string directory;                  // this program's services live here
std::unique_ptr<QTemporaryDir> scratch;  // when run by hand without a test run's directory

// The script's standard output, or nothing when it failed (the failure is reported).
std::optional<std::string> runScript(const std::string& service, const std::string& action) {
    QProcess script;
    script.start(QStringLiteral(QUAVERLY_SERVICES_DIR "/") + QString::fromStdString(service),
                 {QString::fromStdString(action), QString::fromStdString(directory)});
    const bool finished = script.waitForFinished(30000);
    if (!finished || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0) {
        ADD_FAILURE() << "scripts/services/" << service << " " << action << " " << directory << " failed: "
                      << script.readAllStandardError().toStdString();
        return std::nullopt;
    }
    return script.readAllStandardOutput().toStdString();
}

// The value of "export NAME=value" in a script's output.
std::string exported(const std::string& exports, const std::string& name) {
    const std::string prefix = "export " + name + "=";
    const auto at = exports.find(prefix);
    if (at == std::string::npos) return {};
    const auto from = at + prefix.size();
    return exports.substr(from, exports.find('\n', from) - from);
}

class PrivateServices : public ::testing::Environment {
public:
    void SetUp() override {
        const char* run = std::getenv("QUAVERLY_TEST_RUN_DIR");
        if (run != nullptr && *run != '\0') {
            directory = std::string(run) + "/faults-processes";
        } else {
            scratch = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/quaverly-faults-XXXXXX"));
            directory = scratch->path().toStdString();
        }
        QDir().mkpath(QString::fromStdString(directory));
        QFile::setPermissions(QString::fromStdString(directory),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const auto pulse = runScript("pulseaudio", "start");
        const auto avahi = runScript("avahi", "start");
        ASSERT_TRUE(pulse && avahi);
        const std::string server = exported(*pulse, "PULSE_SERVER");
        const std::string bus = exported(*avahi, "DBUS_SYSTEM_BUS_ADDRESS");
        ASSERT_FALSE(server.empty() || bus.empty()) << *pulse << *avahi;
        // Before any test starts a thread or a process: everything after this reaches these two.
        ::setenv("PULSE_SERVER", server.c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
    }

    void TearDown() override {
        service("avahi", "stop");
        service("pulseaudio", "stop");
    }
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new PrivateServices);

}  // namespace

bool service(const std::string& service, const std::string& action) {
    return runScript(service, action).has_value();
}

std::optional<int> pulseServerPid() {
    std::ifstream file(directory + "/pulseaudio/runtime/pulse/pid");
    int pid = 0;
    if (file >> pid && pid > 0) return pid;
    return std::nullopt;
}

bool waitUntilDead(int pid, std::chrono::milliseconds timeout) {
    return waitUntil(
        [pid] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text;
            if (!std::getline(stat, text)) return true;  // reaped
            const auto end = text.rfind(')');            // the name may hold anything; the state follows it
            return end != std::string::npos && end + 2 < text.size() &&
                   (text[end + 2] == 'Z' || text[end + 2] == 'X');
        },
        timeout);
}

}  // namespace quaverly::test::faults
