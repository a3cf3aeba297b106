// The DTLS audio channel beyond the handshake: datagram boundaries, empty datagrams, nothing from a
// peer's address ending its established connection, the bound on handshakes in progress and their
// deadline.
#include <gtest/gtest.h>

#include <map>

#include "ChannelTestSupport.h"
#include "RawDtlsClient.h"

using namespace quaverly;
using namespace quaverly::test;
using SecureParameters::Channel;

namespace {

// Runs the audio channel over real DTLS sessions, with the project's own client where ordinary
// traffic is enough and a raw client where records must be crafted by hand. Each test starts a
// server, waits for its port, connects, and reads what arrives through a sink or handler on the
// accepted connection. Raw client calls run on a worker thread while the test thread waits in
// waitUntil, so results cross between them in atomics. Where something must not happen, a short
// settle follows the wait so that a late arrival would still be seen.
class DtlsChannelTest : public ::testing::Test {
protected:
    QObject context;
    NetworkParameters parameters = parametersFor(Channel::audio);

    std::unique_ptr<RawDtlsClient> rawClient(quint16 port, quint16 localPort = 0) {
        return std::make_unique<RawDtlsClient>(port, parameters.presharedKey, "quaverly-v1-audio", localPort);
    }
};

// One DTLS 1.2 record with any header; the declared length is the body's unless given.
Bytes recordOf(std::uint8_t type, std::uint16_t epoch, std::uint64_t sequence, const Bytes& body,
               std::optional<std::size_t> declaredLength = std::nullopt) {
    // The declared length may disagree with the body: a body of 40 bytes declared as 400 gets the
    // length bytes 0x01 0x90 and still carries 40 bytes.
    const std::size_t length = declaredLength.value_or(body.size());
    // 0xFE 0xFD is DTLS 1.2 on the wire. With type, epoch, sequence and length the header comes to
    // 1 + 2 + 2 + 6 + 2 = 13 bytes.
    Bytes record = {type, 0xFE, 0xFD, std::uint8_t(epoch >> 8), std::uint8_t(epoch)};
    // The sequence is 48 bits, high byte first: shifts run from 40 down to 0, so 50 becomes five
    // zero bytes and 0x32. Bits above the 48th are dropped.
    for (int i = 5; i >= 0; --i)
        record.push_back(std::uint8_t(sequence >> (8 * i)));
    record.push_back(std::uint8_t(length >> 8));
    record.push_back(std::uint8_t(length));
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

// Bytes count up from the tag and wrap after 255, so a shifted, cut or swapped payload differs
// from the expected one. Size 3 with tag 240 gives 240, 241, 242.
Bytes datagramOf(std::size_t size, std::uint8_t tag) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = std::uint8_t(tag + i);
    return bytes;
}

}  // namespace

TEST_F(DtlsChannelTest, DatagramsKeepTheirBoundariesBothWays) {
    Server server(&context, parameters);
    const quint16 port = server.waitForPort();
    Peer client = connectTo(&context, port, parameters);
    ASSERT_TRUE(waitUntil([&] { return client.log->isReady() && !server.accepted.empty() &&
                                       server.accepted[0].log->isReady(); }));
    auto atHost = std::make_shared<DatagramSink>();
    auto atClient = std::make_shared<DatagramSink>();
    receiveDatagrams(server.accepted[0].connection, atHost);
    receiveDatagrams(client.connection, atClient);

    // Small sizes stand on both sides of the large ones, so two datagrams joined together or one
    // split would change the count or the contents. The tags are 0, 40, up to 240, which still
    // fits a byte and gives each datagram its own first byte.
    const std::vector<std::size_t> sizes = {1, 2, 28, 508, 1199, 1200, 3};
    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        sent.push_back(datagramOf(sizes[i], std::uint8_t(i * 40)));
        client.connection->send(sent.back(), nullptr);
        server.accepted[0].connection->send(sent.back(), nullptr);
    }
    ASSERT_TRUE(waitUntil([&] { return atHost->datagrams.size() == sizes.size() &&
                                       atClient->datagrams.size() == sizes.size(); }));
    EXPECT_EQ(atHost->datagrams, sent);
    EXPECT_EQ(atClient->datagrams, sent);
    cancelQuietly(client);
}

TEST_F(DtlsChannelTest, EmptySendCompletesWithoutPuttingAnythingOnTheWire) {
    Server server(&context, parameters);
    const quint16 port = server.waitForPort();
    Peer client = connectTo(&context, port, parameters);
    ASSERT_TRUE(waitUntil([&] { return client.log->isReady() && !server.accepted.empty(); }));
    auto atHost = std::make_shared<DatagramSink>();
    receiveDatagrams(server.accepted[0].connection, atHost);

    // The outer optional tells whether the completion ran, the inner one whether it carried an
    // error. Success is therefore an outer value holding an empty inner one.
    std::optional<std::optional<QString>> emptyDone;
    client.connection->send({}, [&](std::optional<QString> error) { emptyDone = error; });
    // Sent after the empty one, so an empty datagram on the wire would normally reach the sink
    // ahead of it and break the count of one.
    client.connection->send(bytesOf("voice"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return emptyDone.has_value() && !atHost->datagrams.empty(); }));
    EXPECT_FALSE(emptyDone->has_value());
    settle(100ms);
    ASSERT_EQ(atHost->datagrams.size(), 1u);
    EXPECT_EQ(textOf(atHost->datagrams[0]), "voice");
    EXPECT_FALSE(client.log->hasEnded());
    cancelQuietly(client);
}

TEST_F(DtlsChannelTest, ZeroLengthRecordArrivesAsAnEmptyDatagramAndAForgedRecordIsDropped) {
    Server server(&context, parameters);
    const quint16 port = server.waitForPort();
    ASSERT_NE(port, 0);
    auto client = rawClient(port);
    std::atomic<bool> handshook{false}, sentAll{false};
    std::atomic<bool> proceed{false};
    Worker worker([&] {
        if (!client->handshake())
            return;
        handshook = true;
        // Holds the crafted records back until the test thread has attached its sink to the
        // accepted connection.
        while (!proceed)
            std::this_thread::sleep_for(1ms);
        // Handshake Finished was sequence 0; "before" takes 1 and "after" 2. The crafted records
        // sit ahead of them, inside the replay window.
        sentAll = client->write(bytesOf("before")) && client->sendRecord(39, {}, false) &&
                  client->sendRecord(40, bytesOf("forged"), true) && client->sendRecord(41, bytesOf("sealed"), false) &&
                  client->write(bytesOf("after"));
    });
    // Also ends when the worker is done, so a failed handshake shows up at the next assertion at
    // once instead of after the full wait.
    ASSERT_TRUE(waitUntil([&] { return (handshook && !server.accepted.empty()) || worker.done(); }));
    ASSERT_TRUE(handshook);
    auto atHost = std::make_shared<DatagramSink>();
    receiveDatagrams(server.accepted[0].connection, atHost);
    proceed = true;
    // Five records go out and four datagrams are expected: the forged one must leave neither a
    // datagram nor an error.
    ASSERT_TRUE(waitUntil([&] { return worker.done() && atHost->datagrams.size() >= 4; }));
    EXPECT_TRUE(sentAll);
    settle(100ms);
    ASSERT_EQ(atHost->datagrams.size(), 4u);
    EXPECT_EQ(textOf(atHost->datagrams[0]), "before");
    EXPECT_TRUE(atHost->datagrams[1].empty());
    // The record sealed by hand with content shows that the empty one was made the same way.
    EXPECT_EQ(textOf(atHost->datagrams[2]), "sealed");
    EXPECT_EQ(textOf(atHost->datagrams[3]), "after");
    EXPECT_FALSE(atHost->error.has_value());
    EXPECT_FALSE(server.accepted[0].log->hasEnded());
}

TEST_F(DtlsChannelTest, NothingFromThePeersAddressEndsAnEstablishedConnectionButItsOwnClose) {
    Server server(&context, parameters);
    const quint16 port = server.waitForPort();
    ASSERT_NE(port, 0);

    auto first = rawClient(port);
    std::atomic<bool> firstOk{false};
    {
        Worker worker([&] { firstOk = first->handshake() && first->write(bytesOf("one")); });
        ASSERT_TRUE(waitUntil([&] { return worker.done(); }));
    }
    ASSERT_TRUE(firstOk);
    ASSERT_TRUE(waitUntil([&] { return server.accepted.size() == 1 && server.accepted[0].log->isReady(); }));
    auto firstSink = std::make_shared<DatagramSink>();
    receiveDatagrams(server.accepted[0].connection, firstSink);
    ASSERT_TRUE(waitUntil([&] { return firstSink->datagrams.size() == 1; }));
    // Remembered so that a later client can come from the same port as this one.
    const quint16 localPort = first->localPort();

    // Everything anyone on the path can send from the peer's address and port: plaintext alerts
    // and a cipher change in epoch 0, unsealed, forged or malformed records in epoch 1, later
    // epochs, noise, and a whole new handshake that passes the cookie exchange (here even with the
    // right key). After each one the peer's own session sends a probe that must still arrive.
    const std::vector<Bytes> hostile = {
        recordOf(21, 0, 9, {2, 40}),                  // fatal handshake_failure alert
        recordOf(21, 0, 10, {1, 0}),                  // close_notify
        recordOf(20, 0, 11, {1}),                     // change_cipher_spec
        recordOf(21, 1, 50, {1, 0}),                  // unsealed alert in epoch 1
        recordOf(23, 1, 51, Bytes(23, 7)),            // shorter than the nonce and tag
        recordOf(23, 1, 52, Bytes(24, 7)),            // long enough, fails authentication
        recordOf(23, 1, 53, Bytes(20000, 7)),         // longer than any sealed record
        recordOf(21, 2, 1, Bytes(26, 7)),             // an epoch we never reach
        recordOf(23, 1, 54, Bytes(40, 7), 400),       // runs past the datagram's end
        {0xDE, 0xAD, 0xBE, 0xEF},
        {},
    };
    // "one" is already in the sink, which keeps everything from the start of the connection, so
    // the expected list begins with it.
    std::vector<std::string> expected = {"one"};
    // secondHandshake starts out true, so the later check for false can pass only if the worker
    // stored a failed attempt.
    std::atomic<bool> sentAll{false}, secondHandshake{true}, earlierStillWrites{false};
    {
        Worker worker([&] {
            bool ok = first->sendRecord(60, bytesOf("forged"), true) && first->write(bytesOf("p0"));
            for (std::size_t i = 0; i < hostile.size(); ++i) {
                const std::string probe = "p" + std::to_string(i + 1);
                // The running result comes last in the chain, so one failed send does not stop the
                // later records and probes from going out.
                ok = first->sendRaw(hostile[i]) && first->write(Bytes(probe.begin(), probe.end())) && ok;
            }
            sentAll = ok;
            // The new handshake comes from the same client, and the write after it uses the
            // session set up before. Its arrival shows that the attempt did not displace the
            // established connection.
            secondHandshake = first->handshakeAgain(4);
            earlierStillWrites = first->writeEarlier(bytesOf("still here"));
        });
        ASSERT_TRUE(waitUntil([&] { return worker.done(); }, 15s));
    }
    // p0 follows the forged record, and p1 to p11 each follow one entry of the hostile list. The
    // entry with 24 bytes is hostile[5], sent between p5 and p6, so its empty arrival belongs
    // after i == 5. An 8-byte nonce and a 16-byte tag use up the 24 bytes and leave no content.
    for (std::size_t i = 0; i <= hostile.size(); ++i) {
        expected.push_back("p" + std::to_string(i));
        // A record of exactly nonce and tag cannot be told from an empty one: it arrives empty.
        if (i == 5)
            expected.push_back("");
    }
    expected.push_back("still here");
    EXPECT_TRUE(sentAll);
    EXPECT_FALSE(secondHandshake);
    EXPECT_TRUE(earlierStillWrites);
    // The result is left unchecked on purpose of the comparison below: if a probe is lost, that
    // check fails and prints both lists.
    waitUntil([&] { return firstSink->datagrams.size() >= expected.size(); });
    settle(100ms);
    EXPECT_EQ(server.accepted.size(), 1u);
    EXPECT_FALSE(server.accepted[0].log->hasEnded());
    EXPECT_FALSE(firstSink->error.has_value());
    std::vector<std::string> received;
    for (const Bytes& datagram : firstSink->datagrams)
        received.push_back(textOf(datagram));
    EXPECT_EQ(received, expected);

    // Once its owner ends it, a device that restarted on the same port is a new connection.
    first->abandon();
    // Detaches the log first, so ending this connection locally is not recorded as one more state.
    server.accepted[0].connection->setStateHandler(nullptr);
    server.accepted[0].connection->cancel();
    // The new client binds the first one's port, so the server sees an address and port it has
    // already served. A second accepted entry shows that cancelling the old connection made room
    // for it.
    auto second = rawClient(port, localPort);
    std::atomic<bool> secondOk{false};
    {
        Worker worker([&] { secondOk = second->handshake() && second->write(bytesOf("two")); });
        ASSERT_TRUE(waitUntil([&] { return worker.done(); }));
    }
    ASSERT_TRUE(secondOk);
    ASSERT_TRUE(waitUntil([&] { return server.accepted.size() == 2 && server.accepted[1].log->isReady(); }));
    EXPECT_EQ(server.accepted[1].connection->remotePort(), localPort);
    auto secondSink = std::make_shared<DatagramSink>();
    receiveDatagrams(server.accepted[1].connection, secondSink);
    ASSERT_TRUE(waitUntil([&] { return secondSink->datagrams.size() == 1; }));
    EXPECT_EQ(textOf(secondSink->datagrams[0]), "two");
}

TEST_F(DtlsChannelTest, HandshakesInProgressAreBoundedAndEachEndsAtItsDeadline) {
    auto serverParameters = parameters;
    // Short, so that the pending handshakes expire within the test. The clients get 20 s, which
    // keeps them retransmitting well past the server's deadline.
    serverParameters.handshakeTimeout = 1500ms;
    Server server(&context, serverParameters);
    const quint16 port = server.waitForPort();
    ASSERT_NE(port, 0);

    // Ten peers with the wrong key: each passes the cookie exchange and then never completes.
    Bytes wrong = testSecret();
    // One flipped bit is enough to make the keys differ, while the length stays valid.
    wrong[0] ^= 1;
    auto clientParameters = parametersFor(Channel::audio, wrong);
    clientParameters.handshakeTimeout = 20s;
    std::vector<Peer> clients;
    for (int i = 0; i < 10; ++i)
        clients.push_back(connectTo(&context, port, clientParameters));

    // The highest count seen at any sample. It grows only when pending() is called, which is why
    // the waits below call it on each pass even where its result is not used.
    std::size_t mostPending = 0;
    auto pending = [&] {
        std::size_t count = 0;
        for (const auto& peer : server.accepted)
            count += peer.log->hasEnded() ? 0 : 1;
        mostPending = std::max(mostPending, count);
        return count;
    };
    ASSERT_TRUE(waitUntil([&] { pending(); return server.accepted.size() >= 8; }));
    // Gives a ninth peer time to slip in, while 300 ms is well short of the 1500 ms after which
    // places become free again.
    settle(300ms);
    pending();
    EXPECT_EQ(server.accepted.size(), std::size_t(ChannelListener::maximumPendingHandshakes));

    // Once those run out of time, the peers that were turned away get their turn (they retransmit).
    ASSERT_TRUE(waitUntil([&] { pending(); return server.accepted.size() == 10; }, 20s));
    // The last two peers start their own 1500 ms when they are accepted, so they end later than
    // the first eight and need a wait of their own.
    ASSERT_TRUE(waitUntil([&] { pending(); return pending() == 0 && server.accepted.size() == 10; }, 5s));
    EXPECT_LE(mostPending, std::size_t(ChannelListener::maximumPendingHandshakes));
    for (const auto& peer : server.accepted) {
        EXPECT_FALSE(peer.log->isReady());
        ASSERT_EQ(peer.log->states.size(), 1u);
        EXPECT_EQ(peer.log->states[0].kind, ConnectionState::Kind::failed);
        // Reading the end time relies on the wait above having seen each accepted peer end. The
        // limits leave 100 ms below the 1500 ms deadline for timer inaccuracy and 2.5 s above it
        // for a busy machine.
        const auto lasted = *peer.log->endTime() - peer.created;
        EXPECT_GE(lasted, 1400ms);
        EXPECT_LT(lasted, 4000ms);
    }
    for (auto& client : clients)
        cancelQuietly(client);
}

TEST_F(DtlsChannelTest, ClientClosingEndsTheAcceptedConnection) {
    Server server(&context, parameters);
    const quint16 port = server.waitForPort();
    Peer client = connectTo(&context, port, parameters);
    ASSERT_TRUE(waitUntil([&] { return client.log->isReady() && !server.accepted.empty() &&
                                       server.accepted[0].log->isReady(); }));
    auto atHost = std::make_shared<DatagramSink>();
    receiveDatagrams(server.accepted[0].connection, atHost);
    cancelQuietly(client);  // sends the close alert
    // The end must reach both listeners on the host's side: the state handler behind the log, and
    // the receive that is still outstanding in the sink.
    ASSERT_TRUE(waitUntil([&] { return server.accepted[0].log->hasEnded() && atHost->error.has_value(); }));
    // A close by the peer counts as failed here; cancelled would be the wrong kind, since the host
    // did not end the connection itself.
    EXPECT_EQ(server.accepted[0].log->states.back().kind, ConnectionState::Kind::failed);
}

TEST_F(DtlsChannelTest, AcceptedConnectionsOutliveTheirListener) {
    auto server = std::make_unique<Server>(&context, parameters);
    const quint16 port = server->waitForPort();
    Peer client = connectTo(&context, port, parameters);
    ASSERT_TRUE(waitUntil([&] { return client.log->isReady() && !server->accepted.empty() &&
                                       server->accepted[0].log->isReady(); }));
    // A copy, not a reference: it shares ownership of the connection and its log, and must outlive
    // the server destroyed below.
    Peer accepted = server->accepted[0];
    server->accepted.clear();
    server.reset();  // cancels the listener
    // The sink is attached after the listener is gone, so delivery is shown to work without it
    // from here on.
    auto atHost = std::make_shared<DatagramSink>();
    receiveDatagrams(accepted.connection, atHost);
    client.connection->send(bytesOf("still here"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return atHost->datagrams.size() == 1; }));
    EXPECT_EQ(textOf(atHost->datagrams[0]), "still here");
    cancelQuietly(client);
    cancelQuietly(accepted);
}

TEST_F(DtlsChannelTest, AStandingDatagramHandlerGetsEveryDatagramInOrderAndMayEndTheConnection) {
    Server server(&context, parameters);
    const quint16 port = server.waitForPort();
    Peer client = connectTo(&context, port, parameters);
    ASSERT_TRUE(waitUntil([&] { return client.log->isReady() && !server.accepted.empty() &&
                                       server.accepted[0].log->isReady(); }));
    // Two datagrams arrive before there is a handler: they wait, and come first.
    client.connection->send(bytesOf("early 1"), nullptr);
    client.connection->send(bytesOf("early 2"), nullptr);
    settle(std::chrono::milliseconds(100));

    std::vector<std::string> received;
    // The connection holds the handler, so capturing a shared pointer in it would form a cycle and
    // keep the connection alive.
    std::weak_ptr<ChannelConnection> weak = server.accepted[0].connection;
    server.accepted[0].connection->setDatagramHandler([&, weak](std::span<const std::uint8_t> datagram) {
        // Copies the bytes, since a span is a view of memory that the handler does not own.
        received.emplace_back(datagram.begin(), datagram.end());
        if (received.back() == "last")
            if (auto self = weak.lock()) self->cancel();  // ending the connection from inside the handler
    });
    EXPECT_TRUE(received.empty()) << "never inside the call that set it";
    for (int i = 0; i < 50; ++i) client.connection->send(bytesOf("n" + std::to_string(i)), nullptr);
    client.connection->send(bytesOf("last"), nullptr);
    // 2 early, 50 numbered and the final one make 53. The early pair takes places 0 and 1, so n0
    // is at 2, n49 at 51 and "last" at 52.
    ASSERT_TRUE(waitUntil([&] { return received.size() == 53; })) << received.size();
    EXPECT_EQ(received[0], "early 1");
    EXPECT_EQ(received[1], "early 2");
    for (int i = 0; i < 50; ++i) EXPECT_EQ(received[std::size_t(i) + 2], "n" + std::to_string(i));
    EXPECT_TRUE(waitUntil([&] { return server.accepted[0].log->hasEnded(); }));
    client.connection->send(bytesOf("after the end"), nullptr);
    settle(std::chrono::milliseconds(100));
    EXPECT_EQ(received.size(), 53u) << "nothing after the connection ended";
    cancelQuietly(client);
}
