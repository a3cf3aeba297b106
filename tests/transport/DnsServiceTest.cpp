// DNS-SD advertising against the private Avahi daemon that scripts/test starts
// (scripts/services/avahi): the control listener's service is visible while it is ready and
// gone after cancel.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ChannelTestSupport.h"
#include "DnsServiceSupport.h"

using namespace quaverly;
using namespace quaverly::test;
using SecureParameters::Channel;

namespace {

// Starts control listeners on loopback and checks what their handlers report against what
// avahi-browse lists for the same port. A listener with a service must reach ready, then
// published, then show up in browsing, and disappear once cancelled. A listener that was given no
// service must stay out of the listing. The port from the first ready state ties the two views
// together, since the daemon may change a service's name.
class DnsServiceTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so nothing is published when the
    // variable is absent.
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr)
            << "DBUS_SYSTEM_BUS_ADDRESS is not set: run through scripts/test, which starts the private Avahi "
               "daemon (scripts/services/avahi start RUN_DIR)";
    }
    QObject context;
};

}  // namespace

TEST_F(DnsServiceTest, ServiceIsVisibleWhileReadyWithTheListenersPortAndNoTxtRecordAndGoneAfterCancel) {
    auto listener = ChannelListener::make(parametersFor(Channel::control));
    listener->setService(DnsService{});
    std::vector<ListenerState> states;
    std::vector<ServiceState> serviceStates;
    listener->setStateHandler([&](const ListenerState& state) { states.push_back(state); });
    listener->setServiceHandler([&](const ServiceState& state) { serviceStates.push_back(state); });
    listener->setNewConnectionHandler([](std::shared_ptr<ChannelConnection> c) { c->cancel(); });
    listener->start(&context);
    ASSERT_TRUE(waitUntil([&] { return !states.empty(); }));
    ASSERT_EQ(states[0].kind, ListenerState::Kind::ready);
    const quint16 port = states[0].port;

    ASSERT_TRUE(waitUntil([&] { return !serviceStates.empty(); }, 10s));
    ASSERT_EQ(serviceStates.back().kind, ServiceState::Kind::published) << serviceStates.back().error.toStdString();
    // Another test publishing at the same time would make the daemon rename one of the two.
    EXPECT_TRUE(serviceStates.back().name.startsWith(QStringLiteral("Quaverly")));

    // The predicate stores its result, so the checks below read the same browse that ended the
    // wait.
    std::optional<BrowsedService> seen;
    ASSERT_TRUE(waitUntil([&] { return (seen = browsedOnPort(port)).has_value(); }, 15s));
    EXPECT_EQ(seen->name, serviceStates.back().name);
    EXPECT_EQ(seen->port, port);
    EXPECT_TRUE(seen->txt.isEmpty()) << seen->txt.toStdString();

    // The state handler stays set because the cancelled state is still to be recorded; service
    // states after this point are of no interest.
    listener->setServiceHandler(nullptr);
    listener->cancel();
    ASSERT_TRUE(waitUntil([&] { return !browsedOnPort(port).has_value(); }, 15s));
    ASSERT_TRUE(waitUntil([&] { return states.size() == 2; }));
    EXPECT_EQ(states[1].kind, ListenerState::Kind::cancelled);
}

TEST_F(DnsServiceTest, ListenerWithoutServiceIsNotAdvertised) {
    auto listener = ChannelListener::make(parametersFor(Channel::control));
    std::vector<ListenerState> states;
    listener->setStateHandler([&](const ListenerState& state) { states.push_back(state); });
    listener->start(&context);
    ASSERT_TRUE(waitUntil([&] { return !states.empty(); }));
    const quint16 port = states[0].port;
    // Absence cannot be waited for, so an advertisement gets 1.5 s to appear before the single
    // look.
    settle(1500ms);
    EXPECT_FALSE(browsedOnPort(port).has_value());
    listener->cancel();
}
