// Listeners held to a port range (for a firewall): the setting's text, the order ports are tried,
// and real TLS and DTLS listeners on loopback that take a free port of the range, skip one that is
// taken and say so in words when none is free.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QUdpSocket>
#include <set>

#include "ChannelTestSupport.h"
#include "transport/PortRange.h"

using namespace quaverly;
using namespace quaverly::test;
using SecureParameters::Channel;

namespace {

TEST(PortRange, ParsesARangeOrOnePortAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<PortRange> expected;
    };
    const Case cases[] = {
        {"50000-50019", PortRange{50000, 50019}},
        {" 50000 - 50019 ", PortRange{50000, 50019}},
        {"50000", PortRange{50000, 50000}},
        {"1024-65535", PortRange{1024, 65535}},
        {"50019-50000", std::nullopt},  // backwards
        {"1023-2000", std::nullopt},    // below the unprivileged ports
        {"50000-65536", std::nullopt},
        {"50000-", std::nullopt},
        {"-50000", std::nullopt},
        {"5e4", std::nullopt},
        {"", std::nullopt},
        {"any", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PortRange::parse(c.text), c.expected);
    }
    EXPECT_EQ(PortRange({50000, 50019}).text(), "50000-50019");
    EXPECT_EQ(PortRange({50000, 50000}).text(), "50000");
}

TEST(PortRange, TriesEachPortOnceAndAnyMeansThePortTheSystemPicks) {
    const PortRange range{60000, 60009};
    const auto order = range.order();
    EXPECT_EQ(order.size(), 10u);
    EXPECT_EQ(std::set<std::uint16_t>(order.begin(), order.end()).size(), 10u);
    for (const auto port : order) {
        EXPECT_GE(port, 60000);
        EXPECT_LE(port, 60009);
    }
    EXPECT_EQ(PortRange{}.order(), std::vector<std::uint16_t>{0});
    EXPECT_EQ(PortRange({65535, 65535}).order(), std::vector<std::uint16_t>{65535});
}

// A port this test holds, for the transport the channel uses.
struct HeldPort {
    QTcpServer tcp;
    QUdpSocket udp;
    quint16 port = 0;
    explicit HeldPort(Channel channel) {
        if (channel == Channel::control) {
            if (tcp.listen(QHostAddress::Any, 0)) port = tcp.serverPort();
        } else if (udp.bind(QHostAddress::Any, 0)) {
            port = udp.localPort();
        }
    }
};

class PortRangeListenerTest : public ::testing::TestWithParam<Channel> {
protected:
    QObject context;
};

TEST_P(PortRangeListenerTest, TakesAFreePortOfTheRangeAndSaysWhenNoneIsFree) {
    HeldPort held(GetParam());
    ASSERT_NE(held.port, 0);
    ASSERT_LT(held.port, 65535 - 20);

    NetworkParameters parameters = parametersFor(GetParam());
    parameters.ports = {held.port, quint16(held.port + 20)};
    for (int round = 0; round < 5; ++round) {  // the held port is skipped from wherever the walk starts
        Server server(&context, parameters);
        const quint16 port = server.waitForPort();
        ASSERT_NE(port, 0) << (server.states.empty() ? std::string("no report") : server.states.front().error.toStdString());
        EXPECT_GT(port, held.port);
        EXPECT_LE(port, held.port + 20);
    }

    parameters.ports = {held.port, held.port};
    Server refused(&context, parameters);
    ASSERT_TRUE(waitUntil([&] { return !refused.states.empty(); }));
    EXPECT_EQ(refused.states.front().kind, ListenerState::Kind::failed);
    const QString transport = GetParam() == Channel::control ? QStringLiteral("TCP") : QStringLiteral("UDP");
    EXPECT_EQ(refused.states.front().error,
              QStringLiteral("Could not open a %1 listener: no port from %2 is free").arg(transport).arg(held.port));
}

INSTANTIATE_TEST_SUITE_P(Channels, PortRangeListenerTest, ::testing::Values(Channel::control, Channel::audio),
                         [](const auto& info) { return info.param == Channel::control ? "tls" : "dtls"; });

}  // namespace
