// Both channels over real loopback sockets: the same secret connects and carries data; one
// different byte fails the handshake on both ends within seconds.
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>

#include "ChannelTestSupport.h"

using namespace quaverly;
using namespace quaverly::test;
using SecureParameters::Channel;

namespace {

// Each test runs once per channel. The control channel is checked as a byte stream and the audio
// channel as separate datagrams, which is why several tests branch on GetParam().
class ChannelHandshakeTest : public ::testing::TestWithParam<Channel> {
protected:
    // Passed to start() for listeners and connections alike. As a fixture member it outlives the
    // servers and peers that are local to a test body.
    QObject context;
};

std::string channelName(const ::testing::TestParamInfo<Channel>& info) {
    return std::string(SecureParameters::rawValue(info.param));
}

}  // namespace

TEST_P(ChannelHandshakeTest, SameSecretConnectsBothEndsAndCarriesDataBothWays) {
    Server server(&context, parametersFor(GetParam()));
    const quint16 port = server.waitForPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(server.listener->port(), port);

    Peer client = connectTo(&context, port, parametersFor(GetParam()));
    // One end can be ready before the other, so both are awaited. The emptiness check must come
    // before accepted[0], since the condition is also evaluated before any peer has arrived.
    ASSERT_TRUE(waitUntil([&] { return client.log->isReady() && !server.accepted.empty() &&
                                       server.accepted[0].log->isReady(); }));
    // This reference stays valid only while no second peer is accepted, because growing the vector
    // may move its elements.
    Peer& accepted = server.accepted[0];
    EXPECT_EQ(client.connection->remoteHost(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(client.connection->remotePort(), port);
    EXPECT_EQ(accepted.connection->remoteHost(), QStringLiteral("127.0.0.1"));
    EXPECT_NE(accepted.connection->remotePort(), 0);

    // Starts out holding an error, so the check at the end passes only if the completion really
    // ran and reported none.
    std::optional<QString> sendError = QStringLiteral("not completed");
    client.connection->send(bytesOf("hello host"), [&](std::optional<QString> error) { sendError = error; });
    accepted.connection->send(bytesOf("hello singer"), nullptr);

    if (GetParam() == Channel::control) {
        auto atHost = std::make_shared<StreamSink>();
        auto atClient = std::make_shared<StreamSink>();
        receiveAll(accepted.connection, atHost);
        receiveAll(client.connection, atClient);
        // A stream keeps no message boundaries, so the wait is for byte totals: "hello host" is 10
        // bytes and "hello singer" is 12.
        ASSERT_TRUE(waitUntil([&] { return atHost->data.size() == 10 && atClient->data.size() == 12; }));
        EXPECT_EQ(textOf(atHost->data), "hello host");
        EXPECT_EQ(textOf(atClient->data), "hello singer");
    } else {
        auto atHost = std::make_shared<DatagramSink>();
        auto atClient = std::make_shared<DatagramSink>();
        receiveDatagrams(accepted.connection, atHost);
        receiveDatagrams(client.connection, atClient);
        // Here each send must arrive as exactly one datagram, so messages are counted instead of
        // bytes.
        ASSERT_TRUE(waitUntil([&] { return atHost->datagrams.size() == 1 && atClient->datagrams.size() == 1; }));
        EXPECT_EQ(textOf(atHost->datagrams[0]), "hello host");
        EXPECT_EQ(textOf(atClient->datagrams[0]), "hello singer");
    }
    EXPECT_FALSE(sendError.has_value());
    // Ready is the single report expected on each end; a repeated or additional state would raise
    // the count.
    EXPECT_EQ(client.log->states.size(), 1u);
    EXPECT_EQ(accepted.log->states.size(), 1u);
    cancelQuietly(client);
}

TEST_P(ChannelHandshakeTest, OneDifferentByteOfTheSecretFailsBothEndsWithinSeconds) {
    Bytes otherSecret = testSecret();
    // Flips one bit of one byte: testSecret() has 0xF3 at index 9, which becomes 0xD3. The length
    // stays valid, so parameters can still be made and the mismatch only shows in the handshake.
    otherSecret[9] ^= 0x20;
    Server server(&context, parametersFor(GetParam()));
    const quint16 port = server.waitForPort();
    ASSERT_NE(port, 0);

    const auto began = Clock::now();
    Peer client = connectTo(&context, port, parametersFor(GetParam(), otherSecret));
    // The wait is longer than the 5 s limit checked below, so an end that fails late is reported
    // with its measured time instead of as a plain timeout.
    ASSERT_TRUE(waitUntil([&] { return client.log->hasEnded() && !server.accepted.empty() &&
                                       server.accepted[0].log->hasEnded(); },
                          8s));
    const Peer& accepted = server.accepted[0];
    EXPECT_FALSE(client.log->isReady());
    EXPECT_FALSE(accepted.log->isReady());
    ASSERT_EQ(client.log->states.size(), 1u);
    ASSERT_EQ(accepted.log->states.size(), 1u);
    EXPECT_EQ(client.log->states[0].kind, ConnectionState::Kind::failed);
    EXPECT_EQ(accepted.log->states[0].kind, ConnectionState::Kind::failed);
    EXPECT_FALSE(client.log->states[0].error.isEmpty());
    EXPECT_FALSE(accepted.log->states[0].error.isEmpty());
    // TLS fails at once (bad record MAC); DTLS never says so and ends at the handshake deadline.
    EXPECT_LT(*client.log->endTime() - began, 5s);
    EXPECT_LT(*accepted.log->endTime() - began, 5s);
}

TEST_P(ChannelHandshakeTest, SendsAndReceivesIssuedBeforeReadyWaitForTheHandshake) {
    Server server(&context, parametersFor(GetParam()));
    const quint16 port = server.waitForPort();
    ASSERT_NE(port, 0);
    // Built by hand because connectTo() starts the connection straight away, and the two sends
    // have to be issued before start().
    Peer client{ChannelConnection::make(QStringLiteral("127.0.0.1"), port, parametersFor(GetParam()))};
    client.watch();
    std::vector<int> completed;
    // Each completion records its own number, negated on error, so the one comparison at the end
    // checks success, order and that neither ran twice.
    client.connection->send(bytesOf("first"), [&](std::optional<QString> error) { completed.push_back(error ? -1 : 1); });
    client.connection->send(bytesOf("second"), [&](std::optional<QString> error) { completed.push_back(error ? -2 : 2); });
    client.connection->start(&context);
    ASSERT_TRUE(waitUntil([&] { return !server.accepted.empty() && server.accepted[0].log->isReady(); }));
    if (GetParam() == Channel::control) {
        auto sink = std::make_shared<StreamSink>();
        receiveAll(server.accepted[0].connection, sink);
        // "first" and "second" are 5 + 6 = 11 bytes, and run together in the stream.
        ASSERT_TRUE(waitUntil([&] { return sink->data.size() == 11; }));
        EXPECT_EQ(textOf(sink->data), "firstsecond");
    } else {
        auto sink = std::make_shared<DatagramSink>();
        receiveDatagrams(server.accepted[0].connection, sink);
        ASSERT_TRUE(waitUntil([&] { return sink->datagrams.size() == 2; }));
        EXPECT_EQ(textOf(sink->datagrams[0]), "first");
        EXPECT_EQ(textOf(sink->datagrams[1]), "second");
    }
    // The data can reach the server before the sender's completions have run here, so those are
    // awaited separately.
    ASSERT_TRUE(waitUntil([&] { return completed.size() == 2; }));
    EXPECT_EQ(completed, (std::vector<int>{1, 2}));
    cancelQuietly(client);
}

TEST_P(ChannelHandshakeTest, CancelReportsCancelledOnceAndFailsWhatIsWaiting) {
    Server server(&context, parametersFor(GetParam()));
    const quint16 port = server.waitForPort();
    Peer client = connectTo(&context, port, parametersFor(GetParam()));
    ASSERT_TRUE(waitUntil([&] { return client.log->isReady(); }));

    // Nothing is ever sent to this client, so the receive stays pending until cancel() makes it
    // fail.
    std::optional<QString> receiveError;
    if (GetParam() == Channel::control)
        client.connection->receive(1, 8192, [&](Bytes, bool, std::optional<QString> error) { receiveError = error; });
    else
        client.connection->receiveMessage([&](std::optional<Bytes>, std::optional<QString> error) { receiveError = error; });
    client.connection->cancel();
    // A second cancel must not add another report.
    client.connection->cancel();
    std::optional<QString> sendError;
    // A send issued after the cancel must still call back with an error, or the wait below would
    // time out.
    client.connection->send(bytesOf("late"), [&](std::optional<QString> error) { sendError = error; });
    ASSERT_TRUE(waitUntil([&] { return receiveError && sendError; }));
    // Leaves time for a surplus report to arrive before the states are counted: ready and
    // cancelled, two in all.
    settle(100ms);
    ASSERT_EQ(client.log->states.size(), 2u);
    EXPECT_EQ(client.log->states[1].kind, ConnectionState::Kind::cancelled);

    // With the handler cleared first, nothing is reported.
    Peer quiet = connectTo(&context, port, parametersFor(GetParam()));
    ASSERT_TRUE(waitUntil([&] { return quiet.log->isReady(); }));
    cancelQuietly(quiet);
    settle(100ms);
    EXPECT_EQ(quiet.log->states.size(), 1u);
}

TEST_P(ChannelHandshakeTest, CancelledListenerReportsCancelledAndRefusesNewPeers) {
    auto server = std::make_unique<Server>(&context, parametersFor(GetParam()));
    const quint16 port = server->waitForPort();
    ASSERT_NE(port, 0);
    server->listener->cancel();
    // The first state is the ready that waitForPort() saw; the second is the cancellation.
    ASSERT_TRUE(waitUntil([&] { return server->states.size() == 2; }));
    EXPECT_EQ(server->states[1].kind, ListenerState::Kind::cancelled);

    auto parameters = parametersFor(GetParam());
    // A datagram client may hear nothing from a port that no longer answers, and then ends only at
    // its handshake deadline. Shortening that to 1.5 s keeps it well inside the 5 s wait.
    parameters.handshakeTimeout = 1500ms;
    Peer client = connectTo(&context, port, parameters);
    ASSERT_TRUE(waitUntil([&] { return client.log->hasEnded(); }, 5s));
    EXPECT_FALSE(client.log->isReady());
    EXPECT_TRUE(server->accepted.empty());
}

TEST_P(ChannelHandshakeTest, EverythingRunsOnTheThreadItWasStartedOnAndSurvivesThatThreadEnding) {
    QThread worker;
    worker.setObjectName(QStringLiteral("quaverly.host"));
    worker.start();
    // Has no parent, since Qt refuses to move an object with a parent to another thread. Work
    // posted to it runs on the worker's event loop.
    auto* queue = new QObject();
    queue->moveToThread(&worker);

    // Atomic because the worker's callbacks write them while this thread polls them.
    std::atomic<int> onWrongThread{0}, readies{0}, received{0};
    std::atomic<quint16> port{0};
    std::shared_ptr<ChannelListener> listener;
    std::shared_ptr<ChannelConnection> client;
    auto accepted = std::make_shared<std::vector<std::shared_ptr<ChannelConnection>>>();
    const auto channel = GetParam();
    auto check = [&] {
        if (QThread::currentThread() != &worker)
            ++onWrongThread;
    };
    // Shared by the client and the accepted connection, which is why two readies are expected
    // later.
    auto onState = [&](const ConnectionState& state) {
        check();
        if (state.kind == ConnectionState::Kind::ready)
            ++readies;
    };

    runOnAndWait(queue, [&] {
        listener = ChannelListener::make(parametersFor(channel));
        listener->setStateHandler([&](const ListenerState& state) {
            check();
            port = state.port;
        });
        // The vector is filled on the worker without a lock; this thread touches it only after the
        // worker has ended.
        listener->setNewConnectionHandler([&, accepted](std::shared_ptr<ChannelConnection> connection) {
            check();
            connection->setStateHandler(onState);
            connection->start(queue);
            if (channel == Channel::control)
                connection->receive(1, 8192, [&](Bytes data, bool, std::optional<QString>) {
                    check();
                    received += int(data.size());
                });
            else
                connection->receiveMessage([&](std::optional<Bytes> data, std::optional<QString>) {
                    check();
                    received += data ? int(data->size()) : 0;
                });
            accepted->push_back(std::move(connection));
        });
        listener->start(queue);
    });
    ASSERT_TRUE(waitUntil([&] { return port != 0; }));

    runOnAndWait(queue, [&] {
        client = ChannelConnection::make(QStringLiteral("127.0.0.1"), port, parametersFor(channel));
        client->setStateHandler(onState);
        client->start(queue);
        client->send(bytesOf("from the worker"), [&](std::optional<QString>) { check(); });
    });
    // Two readies stand for both ends, and "from the worker" is 15 bytes.
    ASSERT_TRUE(waitUntil([&] { return readies == 2 && received == 15; }));
    EXPECT_EQ(onWrongThread, 0);

    // The queue's thread ends first; the objects go afterwards, on this thread.
    runOnAndWait(queue, [] {});
    // quit() only asks the event loop to end; wait() returns once the thread has finished. After
    // that no callback can run on the worker while the objects are released here.
    worker.quit();
    worker.wait();
    client.reset();
    accepted->clear();
    listener.reset();
    // Goes last, since the listener and both connections were started with it as their context.
    delete queue;
    // Runs this thread's events, so a callback that the teardown had posted here would be counted
    // as on the wrong thread.
    settle(50ms);
    EXPECT_EQ(onWrongThread, 0);
}

INSTANTIATE_TEST_SUITE_P(BothChannels, ChannelHandshakeTest, ::testing::Values(Channel::control, Channel::audio),
                         channelName);
