// The receiving end of an accepted DTLS connection taken off its listener's thread: the socket
// answers its peer alone (the kernel refuses everybody else), the peer's datagrams decrypt, its
// close alert ends the channel, the connection left behind neither receives nor sends, and
// releasing the receiver says goodbye to a peer that is still there.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ChannelTestSupport.h"
#include "transport/DtlsReceiver.h"

using namespace quaverly;
using namespace quaverly::test;
using SecureParameters::Channel;

namespace {

struct Opened {
    std::vector<std::string> datagrams;
    int closed = 0;
    int failed = 0;
};

// Reads what is queued on the receiver's socket and opens it, as its receiving thread would.
void readQueued(DtlsReceiver& receiver, Opened& got) {
    std::array<std::uint8_t, DatagramPort::maximumDatagramSize> buffer{};
    for (;;) {
        DatagramPort::Source from{};
        socklen_t length = sizeof from.address;
        const ssize_t size = ::recvfrom(receiver.descriptor(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from.address), &length);
        if (size < 0) return;
        if (!receiver.isFromPeer(from)) continue;
        std::span<const std::uint8_t> plain;
        switch (receiver.open(std::span<const std::uint8_t>(buffer.data(), std::size_t(size)), plain)) {
        case DtlsReceiver::Outcome::datagram: got.datagrams.emplace_back(plain.begin(), plain.end()); break;
        case DtlsReceiver::Outcome::closed: ++got.closed; break;
        case DtlsReceiver::Outcome::failed: ++got.failed; break;
        case DtlsReceiver::Outcome::nothing: break;
        }
    }
}

// Sends a datagram to the port from a socket of its own, connected to it, and says whether the
// kernel answered that nobody listens there for this sender (an ICMP port unreachable).
bool strangerIsRefused(quint16 port) {
    const int stranger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (stranger < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = false;
    if (::connect(stranger, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        const char noise[] = "\x17\xfe\xfd\x00\x01 not from the peer";
        ::send(stranger, noise, sizeof noise, 0);
        pollfd waiting{stranger, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) == 1 && (waiting.revents & POLLERR) != 0) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(stranger, SOL_SOCKET, SO_ERROR, &error, &length);
            refused = error == ECONNREFUSED;
        }
    }
    ::close(stranger);
    return refused;
}

class DtlsReceiverTest : public ::testing::Test {
protected:
    QObject context;
    NetworkParameters parameters = parametersFor(Channel::audio);
};

}  // namespace

TEST_F(DtlsReceiverTest, ReadsItsPeerAloneAndSeesItsCloseAlert) {
    Server server(&context, parameters);
    const quint16 port = server.waitForPort();
    Peer client = connectTo(&context, port, parameters);
    ASSERT_TRUE(waitUntil([&] { return client.log->isReady() && !server.accepted.empty() &&
                                       server.accepted[0].log->isReady(); }));
    auto connection = server.accepted[0].connection;
    auto receiver = connection->detachReceiver();
    ASSERT_TRUE(receiver);
    EXPECT_FALSE(connection->detachReceiver()) << "handed off once";

    // Before the hand-off any address could reach the port; now the kernel refuses strangers.
    EXPECT_TRUE(strangerIsRefused(port));
    for (const char* text : {"one", "two", "three"}) client.connection->send(bytesOf(text), nullptr);
    Opened got;
    ASSERT_TRUE(waitUntil([&] {
        readQueued(*receiver, got);
        return got.datagrams.size() >= 3;
    }));
    EXPECT_EQ(got.datagrams, (std::vector<std::string>{"one", "two", "three"}));

    // The connection left on this thread hears nothing and sends nothing.
    auto atShell = std::make_shared<DatagramSink>();
    receiveDatagrams(connection, atShell);
    std::optional<std::optional<QString>> sent;
    connection->send(bytesOf("back"), [&](std::optional<QString> error) { sent = error; });
    ASSERT_TRUE(waitUntil([&] { return sent.has_value() && atShell->error.has_value(); }));
    EXPECT_TRUE(sent->has_value());
    EXPECT_TRUE(atShell->datagrams.empty());

    client.connection->cancel();  // the device's close alert
    ASSERT_TRUE(waitUntil([&] {
        readQueued(*receiver, got);
        return got.closed > 0;
    }));
    EXPECT_EQ(got.failed, 0);
    EXPECT_EQ(got.datagrams.size(), 3u);
    EXPECT_FALSE(server.accepted[0].log->hasEnded()) << "the peer's close is the receiver's to report";
}

TEST_F(DtlsReceiverTest, ReleasingItSaysGoodbyeToThePeer) {
    Server server(&context, parameters);
    const quint16 port = server.waitForPort();
    Peer client = connectTo(&context, port, parameters);
    ASSERT_TRUE(waitUntil([&] { return client.log->isReady() && !server.accepted.empty() &&
                                       server.accepted[0].log->isReady(); }));
    EXPECT_FALSE(client.connection->detachReceiver()) << "only accepted connections hand off their receiving end";
    auto receiver = server.accepted[0].connection->detachReceiver();
    ASSERT_TRUE(receiver);
    receiver.reset();
    ASSERT_TRUE(waitUntil([&] { return client.log->hasEnded(); }));
    ASSERT_TRUE(client.log->has(ConnectionState::Kind::failed));
    EXPECT_EQ(client.log->states.back().failure, ConnectionFailure::peerClosed);
}
