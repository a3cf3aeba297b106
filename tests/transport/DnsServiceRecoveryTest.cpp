// DNS-SD trouble must never stop the listener: with no daemon, and with a daemon that goes away
// and comes back. This program runs its own private bus and Avahi daemon (scripts/services/avahi
// with a directory of its own), so it can stop and start the daemon without disturbing other tests.
#include <gtest/gtest.h>

#include "support/SanitizerDefaults.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ChannelTestSupport.h"
#include "DnsServiceSupport.h"

using namespace quaverly;
using namespace quaverly::test;
using SecureParameters::Channel;

namespace {

std::string serviceScript = QUAVERLY_SOURCE_DIR "/scripts/services/avahi";
std::string runDir;

// Through QProcess: a plain fork from this multi-threaded process is not something every
// sanitizer accepts.
bool avahi(const std::string& action) {
    QProcess script;
    script.setStandardOutputFile(QProcess::nullDevice());
    script.start(QString::fromStdString(serviceScript), {QString::fromStdString(action), QString::fromStdString(runDir)});
    return script.waitForFinished(30000) && script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0;
}

class DnsServiceRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(avahi("start-daemon")); }

    QObject context;
    std::vector<ListenerState> states;
    std::vector<ServiceState> serviceStates;
    std::vector<std::shared_ptr<ChannelConnection>> accepted;

    std::shared_ptr<ChannelListener> advertisedListener() {
        auto listener = ChannelListener::make(parametersFor(Channel::control));
        listener->setService(DnsService{});
        listener->setStateHandler([this](const ListenerState& state) { states.push_back(state); });
        listener->setServiceHandler([this](const ServiceState& state) { serviceStates.push_back(state); });
        listener->setNewConnectionHandler([this](std::shared_ptr<ChannelConnection> c) {
            c->start(&context);
            accepted.push_back(std::move(c));
        });
        listener->start(&context);
        return listener;
    }

    bool lastServiceStateIs(ServiceState::Kind kind) const {
        return !serviceStates.empty() && serviceStates.back().kind == kind;
    }

    // The listener still does its job: a singer connects and the handshake completes.
    void expectListenerWorks(quint16 port) {
        Peer client = connectTo(&context, port, parametersFor(Channel::control));
        EXPECT_TRUE(waitUntil([&] { return client.log->isReady(); }));
        cancelQuietly(client);
    }

    void TearDown() override {
        for (auto& c : accepted) {
            c->setStateHandler(nullptr);
            c->cancel();
        }
    }
};

}  // namespace

TEST_F(DnsServiceRecoveryTest, NoDaemonIsReportedAndTheServiceAppearsOnceOneStarts) {
    ASSERT_TRUE(avahi("stop-daemon"));
    auto listener = advertisedListener();
    ASSERT_TRUE(waitUntil([&] { return !states.empty(); }));
    ASSERT_EQ(states[0].kind, ListenerState::Kind::ready);
    const quint16 port = states[0].port;
    ASSERT_TRUE(waitUntil([&] { return !serviceStates.empty(); }, 5s));
    EXPECT_EQ(serviceStates[0].kind, ServiceState::Kind::failed);
    EXPECT_FALSE(serviceStates[0].error.isEmpty());
    expectListenerWorks(port);

    ASSERT_TRUE(avahi("start-daemon"));
    ASSERT_TRUE(waitUntil([&] { return lastServiceStateIs(ServiceState::Kind::published); }, 15s));
    ASSERT_TRUE(waitUntil([&] { return browsedOnPort(port).has_value(); }, 15s));
    EXPECT_EQ(states.size(), 1u);  // the listener never noticed
    listener->cancel();
    ASSERT_TRUE(waitUntil([&] { return !browsedOnPort(port).has_value(); }, 15s));
}

TEST_F(DnsServiceRecoveryTest, DaemonGoingAwayIsReportedAndTheServiceComesBackWithIt) {
    auto listener = advertisedListener();
    ASSERT_TRUE(waitUntil([&] { return !states.empty(); }));
    const quint16 port = states[0].port;
    ASSERT_TRUE(waitUntil([&] { return lastServiceStateIs(ServiceState::Kind::published); }, 15s));
    ASSERT_TRUE(waitUntil([&] { return browsedOnPort(port).has_value(); }, 15s));

    ASSERT_TRUE(avahi("stop-daemon"));
    ASSERT_TRUE(waitUntil([&] { return lastServiceStateIs(ServiceState::Kind::failed); }, 10s));
    expectListenerWorks(port);

    ASSERT_TRUE(avahi("start-daemon"));
    ASSERT_TRUE(waitUntil([&] { return lastServiceStateIs(ServiceState::Kind::published); }, 15s));
    ASSERT_TRUE(waitUntil([&] { return browsedOnPort(port).has_value(); }, 15s));
    expectListenerWorks(port);
    EXPECT_EQ(states.size(), 1u);
    listener->setStateHandler(nullptr);
    listener->cancel();
}

int main(int argc, char** argv) {
    // Before any thread exists: this process's system bus is its own. Under scripts/test it lives
    // in the run's directory, so the service's stop cleans it up even if this program dies.
    QTemporaryDir scratch(QStringLiteral("/tmp/quaverly-dnssd-XXXXXX"));
    if (const char* testRun = std::getenv("QUAVERLY_TEST_RUN_DIR"); testRun && *testRun)
        runDir = std::string(testRun) + "/dnssd-recovery";
    else
        runDir = scratch.path().toStdString();
    const std::string command = serviceScript + " start '" + runDir + "'";
    std::string exports;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe))
            exports += buffer;
        if (pclose(pipe) != 0)
            exports.clear();
    }
    const std::string prefix = "export DBUS_SYSTEM_BUS_ADDRESS=";
    const auto at = exports.find(prefix);
    if (at == std::string::npos) {
        std::fprintf(stderr, "could not start a private Avahi daemon with %s\n", command.c_str());
        return 1;
    }
    std::string address = exports.substr(at + prefix.size());
    address = address.substr(0, address.find('\n'));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

    int status = 0;
    {
        QCoreApplication application(argc, argv);
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
        avahi("stop");
    }
    return status;
}
