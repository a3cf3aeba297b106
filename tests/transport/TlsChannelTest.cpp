// The TLS control channel beyond the handshake: version pinning, stream order, end of stream.
#include <gtest/gtest.h>

#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>

#include "ChannelTestSupport.h"
#include "transport/SslConfiguration.h"

using namespace quaverly;
using namespace quaverly::test;
using SecureParameters::Channel;

namespace {

// The fixture's members outlive the locals of a test body, so context and parameters are still
// there when a test's Server and Peer are destroyed.
class TlsChannelTest : public ::testing::Test {
protected:
    QObject context;
    NetworkParameters parameters = parametersFor(Channel::control);
};

// The i / 251 term keeps the pattern from repeating every 256 bytes. Byte 0 is 0, while byte 8192
// is 0 + 32 = 32, so exchanged or lost 8192-byte chunks show up in the comparison.
Bytes patternOf(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = std::uint8_t((i * 7 + i / 251) & 0xFF);
    return bytes;
}

}  // namespace

TEST_F(TlsChannelTest, ClientOfferingOnlyTls13IsRefused) {
    Server server(&context, parameters);
    const quint16 port = server.waitForPort();
    ASSERT_NE(port, 0);

    // Same key and identity, but a client that speaks TLS 1.3 only.
    QSslSocket socket;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The key and identity are right, so the missing common protocol version is what is left to
    // make the handshake fail.
    configuration.setProtocol(QSsl::TlsV1_3OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.setSslConfiguration(configuration);
    QObject::connect(&socket, &QSslSocket::preSharedKeyAuthenticationRequired, &socket,
                     [&](QSslPreSharedKeyAuthenticator* authenticator) {
                         authenticator->setIdentity(QByteArray("quaverly-v1-control"));
                         authenticator->setPreSharedKey(QByteArray(
                             reinterpret_cast<const char*>(parameters.presharedKey.data()), 32));
                     });
    bool encrypted = false;
    bool failed = false;
    QObject::connect(&socket, &QSslSocket::encrypted, &socket, [&] { encrypted = true; });
    QObject::connect(&socket, &QSslSocket::errorOccurred, &socket, [&] { failed = true; });
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);

    // The two ends learn of the failure in separate events, so the wait covers both before the
    // logs are read.
    ASSERT_TRUE(waitUntil([&] { return failed && !server.accepted.empty() && server.accepted[0].log->hasEnded(); }, 5s));
    EXPECT_FALSE(encrypted);
    EXPECT_FALSE(server.accepted[0].log->isReady());
    // This is the first state logged, so no ready state came before the failure.
    EXPECT_EQ(server.accepted[0].log->states[0].kind, ConnectionState::Kind::failed);
}

TEST_F(TlsChannelTest, LongStreamArrivesInOrderInChunksOfAtMost8192Bytes) {
    Server server(&context, parameters);
    const quint16 port = server.waitForPort();
    Peer client = connectTo(&context, port, parameters);
    ASSERT_TRUE(waitUntil([&] { return client.log->isReady() && !server.accepted.empty(); }));

    const Bytes payload = patternOf(300'000);
    std::size_t largest = 0;
    Bytes received;
    std::function<void()> next;
    // A weak pointer keeps the receive loop from prolonging the connection's life; once the
    // connection is gone, lock() fails and the loop stops.
    std::weak_ptr<ChannelConnection> weak = client.connection;
    next = [&] {
        auto connection = weak.lock();
        if (!connection)
            return;
        // The next receive is asked for only after this one has delivered, so one is outstanding
        // at a time and appending keeps the stream order. An error ends the loop.
        connection->receive(1, 8192, [&](Bytes data, bool, std::optional<QString> error) {
            largest = std::max(largest, data.size());
            received.insert(received.end(), data.begin(), data.end());
            if (!error)
                next();
        });
    };
    next();
    // Several sends of awkward sizes: order across sends is kept too.
    int sendsDone = 0;
    // 300,000 bytes make three sends of 77,777 and a last one of 66,669, which is the count of 4
    // expected below. Neither size is a multiple of 8192, so the ends of sends and of full chunks
    // do not line up.
    for (std::size_t offset = 0; offset < payload.size(); offset += 77'777) {
        const std::size_t end = std::min(payload.size(), offset + 77'777);
        // The sends are issued back to back without waiting for their completions, so keeping them
        // in order is left to the connection.
        server.accepted[0].connection->send(Bytes(payload.begin() + long(offset), payload.begin() + long(end)),
                                            [&](std::optional<QString> error) {
                                                EXPECT_FALSE(error.has_value());
                                                ++sendsDone;
                                            });
    }
    // The sizes must match exactly; surplus bytes would overshoot and let the wait time out.
    ASSERT_TRUE(waitUntil([&] { return received.size() == payload.size(); }));
    EXPECT_EQ(received, payload);
    EXPECT_LE(largest, 8192u);
    EXPECT_EQ(sendsDone, 4);
    cancelQuietly(client);
}

TEST_F(TlsChannelTest, MinimumBytesAreWaitedFor) {
    Server server(&context, parameters);
    const quint16 port = server.waitForPort();
    Peer client = connectTo(&context, port, parameters);
    ASSERT_TRUE(waitUntil([&] { return client.log->isReady() && !server.accepted.empty(); }));
    Bytes got;
    // Minimum and maximum are both 4. The two bytes of "ab" must not complete the receive; after
    // "cdef" six are there, and the callback gets the first four, "abcd".
    client.connection->receive(4, 4, [&](Bytes data, bool, std::optional<QString>) { got = data; });
    server.accepted[0].connection->send(bytesOf("ab"), nullptr);
    // Gives a premature delivery time to arrive; without the pause the check below could pass
    // merely because nothing had come yet.
    settle(150ms);
    EXPECT_TRUE(got.empty());
    server.accepted[0].connection->send(bytesOf("cdef"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return !got.empty(); }));
    EXPECT_EQ(textOf(got), "abcd");
    cancelQuietly(client);
}

TEST_F(TlsChannelTest, PeerEndingTheStreamDeliversItsLastBytesThenComplete) {
    Server server(&context, parameters);
    const quint16 port = server.waitForPort();
    Peer client = connectTo(&context, port, parameters);
    // The server's end has to be ready as well, because this test sends from it and cancels it.
    ASSERT_TRUE(waitUntil([&] { return client.log->isReady() && !server.accepted.empty() &&
                                       server.accepted[0].log->isReady(); }));
    auto sink = std::make_shared<StreamSink>();
    receiveAll(client.connection, sink);

    auto& host = server.accepted[0];
    host.connection->send(bytesOf("last words"), nullptr);
    // With the handler removed first, the state change caused by cancel() is not reported to the
    // test.
    host.connection->setStateHandler(nullptr);
    host.connection->cancel();  // close_notify after the queued bytes
    // Stopping on an error too lets a wrong outcome fail at the checks below instead of running
    // into the time-out.
    ASSERT_TRUE(waitUntil([&] { return sink->complete || sink->error; }));
    EXPECT_EQ(textOf(sink->data), "last words");
    EXPECT_TRUE(sink->complete);
    EXPECT_FALSE(sink->error.has_value());
    // The end of the peer's stream is not a failure of this end.
    EXPECT_FALSE(client.log->hasEnded());

    // Receiving again only repeats that the stream is over.
    std::optional<bool> again;
    // The optional stays empty until the callback runs, so an answer with the wrong flags, which
    // stores false, can be told from no answer at all.
    client.connection->receive(1, 8192, [&](Bytes data, bool isComplete, std::optional<QString>) {
        again = isComplete && data.empty();
    });
    ASSERT_TRUE(waitUntil([&] { return again.has_value(); }));
    EXPECT_TRUE(*again);
    cancelQuietly(client);
}

TEST_F(TlsChannelTest, WrongIdentityIsRefused) {
    Server server(&context, parameters);
    const quint16 port = server.waitForPort();
    auto other = parameters;
    // The key is still the control channel's, so this shows that the identity counts and not just
    // the key.
    other.identity = bytesOf("quaverly-v1-audio");
    Peer client = connectTo(&context, port, other);
    ASSERT_TRUE(waitUntil([&] { return client.log->hasEnded() && !server.accepted.empty() &&
                                       server.accepted[0].log->hasEnded(); }, 5s));
    EXPECT_FALSE(client.log->isReady());
    EXPECT_FALSE(server.accepted[0].log->isReady());
}

TEST_F(TlsChannelTest, SilentPeerFailsAtTheHandshakeDeadline) {
    auto quick = parameters;
    // Shortens the wait for this test; the limits checked below, 700 ms and 3 s, lie on either
    // side of this value to leave room for timer tolerance and a slow machine.
    quick.handshakeTimeout = 800ms;
    Server server(&context, quick);
    const quint16 port = server.waitForPort();
    // A TCP peer that never says anything.
    QTcpSocket silent;
    silent.connectToHost(QStringLiteral("127.0.0.1"), port);
    // Time runs from the connection attempt, so the span measured includes the TCP connect as well
    // as the wait for a handshake.
    const auto began = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return !server.accepted.empty() && server.accepted[0].log->hasEnded(); }, 5s));
    const auto took = *server.accepted[0].log->endTime() - began;
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(server.accepted[0].log->states[0].kind, ConnectionState::Kind::failed);
    // The server must also close the TCP connection, not just report the failure; the silent peer
    // sees that as its socket becoming unconnected.
    ASSERT_TRUE(waitUntil([&] { return silent.state() == QAbstractSocket::UnconnectedState; }, 3s));
}
