// ControlPipe over real loopback TLS: the pipe runs on connections of the channel layer; where a
// test needs exact control of what goes on the wire (segments, single bytes, broken frames), the
// peer is a plain QSslSocket with the same pre-shared-key configuration writing raw bytes.
#include "session/ControlPipe.h"

#include <QObject>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>
#include <QThread>
#include <sys/socket.h>

#include <atomic>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "transport/ChannelListener.h"
#include "transport/SecureParameters.h"
#include "transport/SslConfiguration.h"

namespace quaverly {
namespace {

using namespace std::chrono_literals;
using test::processEventsFor;
using test::waitUntil;

// Both ends use this secret unless a test passes another one.
const Bytes roomSecret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The pre-shared key and its identity both come out of the secret, so two ends can complete the
// handshake only if they call this with the same bytes.
NetworkParameters controlParameters(const Bytes& secret = roomSecret) {
    auto parameters = SecureParameters::make(secret, SecureParameters::Channel::control);
    QUAVERLY_REQUIRE(parameters.hasValue(), "a 16-byte secret");
    return *parameters;
}

// Takes only messages that can be encoded and that fit one frame. Tests of unwritable or oversized
// messages hand them to the pipe's send() instead.
Bytes frameOf(const Message& message) {
    auto json = message.encoded();
    QUAVERLY_REQUIRE(json.hasValue(), "writable test message");
    auto frame = ControlFramer::encode(*json);
    QUAVERLY_REQUIRE(frame.hasValue(), "small test message");
    return *frame;
}

// Puts a correct frame around any text without looking at it, which is how the tests get a payload
// that is framed well but cannot be decoded.
Bytes frameOfText(std::string_view json) {
    auto frame = ControlFramer::encode(Bytes(json.begin(), json.end()));
    QUAVERLY_REQUIRE(frame.hasValue(), "small test payload");
    return *frame;
}

// Joins frames so that they can go out in one write and reach the pipe together, not one by one.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A TLS peer that writes exactly the bytes it is given and collects the frames it receives.
class RawPeer {
public:
    // Only begins to connect: the handshake goes on in the event loop after the constructor
    // returns, so a test calls waitEncrypted() before it writes. The handlers are connected before
    // connectToHostEncrypted() so that no signal is missed.
    explicit RawPeer(quint16 port, const NetworkParameters& parameters = controlParameters()) {
        socket_.setSslConfiguration(sslConfiguration(parameters));
        // Qt asks for the identity and key in the middle of the handshake, when the constructor's
        // argument may be gone, so the lambda keeps its own copy of the parameters.
        QObject::connect(&socket_, &QSslSocket::preSharedKeyAuthenticationRequired, &socket_,
                         [parameters](QSslPreSharedKeyAuthenticator* authenticator) {
                             authenticator->setIdentity(QByteArray(reinterpret_cast<const char*>(parameters.identity.data()),
                                                                   qsizetype(parameters.identity.size())));
                             authenticator->setPreSharedKey(
                                 QByteArray(reinterpret_cast<const char*>(parameters.presharedKey.data()),
                                            qsizetype(parameters.presharedKey.size())));
                         });
        // A read can end anywhere in a frame. The framer keeps the unfinished part between calls
        // and returns only the payloads that are complete, which may be none or several.
        QObject::connect(&socket_, &QSslSocket::readyRead, &socket_, [this] {
            const QByteArray data = socket_.readAll();
            auto payloads = framer_.append(Bytes(data.begin(), data.end()));
            if (!payloads) {
                brokenFraming_ = true;
                return;
            }
            // A payload that does not decode sets the same flag as a framing error, so a false
            // brokenFraming() means that both the frames and their contents were good.
            for (const Bytes& p : *payloads) {
                auto m = Message::decode(p);
                if (m) received.push_back(*m);
                else brokenFraming_ = true;
            }
        });
        QObject::connect(&socket_, &QSslSocket::disconnected, &socket_, [this] { disconnected = true; });
        socket_.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, QString());
    }

    bool waitEncrypted() { return waitUntil([this] { return socket_.isEncrypted(); }); }

    // The flush pushes the bytes towards the network now instead of at the next pass of the event
    // loop, which keeps separate calls from being gathered into one write.
    void write(const Bytes& bytes) {
        socket_.write(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
        socket_.flush();
    }

    // Sends the bytes, then shuts down the sending side of TCP without a TLS close_notify.
    void writeThenShutdown(const Bytes& bytes) {
        write(bytes);
        // The shutdown goes straight to the descriptor, behind Qt's back. Anything still in the
        // plain or the encrypted buffer could not be sent after it, so both must be empty first.
        ASSERT_TRUE(waitUntil([this] { return socket_.encryptedBytesToWrite() == 0 && socket_.bytesToWrite() == 0; }));
        ::shutdown(int(socket_.socketDescriptor()), SHUT_WR);
    }

    QSslSocket& socket() { return socket_; }
    bool brokenFraming() const { return brokenFraming_; }

    std::vector<Message> received;
    bool disconnected = false;

private:
    QSslSocket socket_;
    ControlFramer framer_;
    bool brokenFraming_ = false;
};

// What a pipe handed to its owner.
struct Recorder {
    std::vector<Message> messages;
    int closedCount = 0;
    // How many messages had come when the pipe closed, or -1 before that. It lets a test prove
    // that the messages came before the close and not merely that both happened.
    int messagesAtClose = -1;

    void attach(const std::shared_ptr<ControlPipe>& pipe) {
        pipe->setOnMessage([this](const Message& m) { messages.push_back(m); });
        pipe->setOnClosed([this] {
            ++closedCount;
            messagesAtClose = int(messages.size());
        });
    }
};

class ControlPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = ChannelListener::make(controlParameters());
        // The port is known only once the listener reports that it is ready. Until then port_ is
        // 0, which is what the wait below checks.
        listener_->setStateHandler([this](const ListenerState& s) {
            if (s.kind == ListenerState::Kind::ready) port_ = s.port;
        });
        listener_->setNewConnectionHandler([this](std::shared_ptr<ChannelConnection> c) { accepted_.push_back(c); });
        listener_->start(&context_);
        ASSERT_TRUE(waitUntil([this] { return port_ != 0; })) << "listener ready";
    }

    void TearDown() override {
        for (auto& pipe : pipes_) pipe->close();
        // The handlers capture the fixture, so they are removed before the listener is cancelled.
        // The short run of the event loop gives work already queued its turn while context_ still
        // exists.
        listener_->setStateHandler(nullptr);
        listener_->setNewConnectionHandler(nullptr);
        listener_->cancel();
        processEventsFor(20ms);
    }

    // The host side of the next accepted connection as a started pipe, recorded by `recorder`
    // unless `attach` is false (then the test sets the callbacks itself).
    std::shared_ptr<ControlPipe> acceptPipe(Recorder& recorder, bool attach = true) {
        // The number of pipes made so far picks the connection, so peers are matched in the order
        // they were accepted. After a test has cleared pipes_, another call would start again at
        // connection 0.
        const std::size_t index = pipes_.size();
        // A null result means that no connection came in time, which is why callers wrap the call
        // in ASSERT_TRUE.
        if (!waitUntil([&] { return accepted_.size() > index; })) return nullptr;
        auto pipe = ControlPipe::make(accepted_[index]);
        // The callbacks go on before start(), because a pipe without a message callback throws
        // away the frames it receives.
        if (attach) recorder.attach(pipe);
        pipe->start(&context_);
        // The fixture keeps a reference, so the pipe stays alive in tests that only check the
        // returned pointer and let it go.
        pipes_.push_back(pipe);
        return pipe;
    }

    // Declared first and so destroyed last, after the listener, connections and pipes that were
    // started with it.
    QObject context_;
    std::shared_ptr<ChannelListener> listener_;
    quint16 port_ = 0;
    std::vector<std::shared_ptr<ChannelConnection>> accepted_;
    std::vector<std::shared_ptr<ControlPipe>> pipes_;
};

TEST_F(ControlPipeTest, PipeToPipeExchangesMessagesAndClosesBothEnds) {
    Recorder host;
    Recorder client;
    auto clientPipe = ControlPipe::make(ChannelConnection::make(QStringLiteral("127.0.0.1"), port_, controlParameters()));
    client.attach(clientPipe);
    // A weak pointer, because a shared one captured in a callback that the pipe holds would keep
    // the pipe alive through itself.
    std::weak_ptr<ControlPipe> weakClient = clientPipe;
    clientPipe->start(&context_, [weakClient] {
        if (auto pipe = weakClient.lock()) pipe->send(Message{.kind = MessageKind::hello, .name = "Ann"});
    });
    auto hostPipe = acceptPipe(host);
    ASSERT_TRUE(hostPipe);

    ASSERT_TRUE(waitUntil([&] { return host.messages.size() == 1; }));
    EXPECT_EQ(host.messages[0], (Message{.kind = MessageKind::hello, .name = "Ann"}));

    // The epoch is the largest 64-bit value, 18446744073709551615. Read through a double it would
    // come back as 18446744073709551616, so the comparison below also proves that the number is
    // carried exactly.
    const Message welcome{.kind = MessageKind::welcome, .slot = 1u, .epoch = std::numeric_limits<std::uint64_t>::max(),
                          .port = std::uint16_t(40000), .secret = Bytes(16, 7), .muted = true, .controlsVersion = 2,
                          .vocalGainDB = 12.0f, .playbackInfo = PlaybackInfo()};
    hostPipe->send(welcome);
    hostPipe->send(Message{.kind = MessageKind::status, .playbackInfo = PlaybackInfo(true, "T", "A", true)});
    ASSERT_TRUE(waitUntil([&] { return client.messages.size() == 2; }));
    EXPECT_EQ(client.messages[0], welcome);
    EXPECT_EQ(client.messages[1].kind, "status");

    clientPipe->close();
    EXPECT_TRUE(clientPipe->isClosed());
    // No events have run since close(), so the count shows that onClosed is called from inside
    // close() on the side that closes.
    EXPECT_EQ(client.closedCount, 1);
    ASSERT_TRUE(waitUntil([&] { return host.closedCount == 1; }));
    // The extra time lets a second, unwanted close callback show up before the counts are checked
    // again.
    processEventsFor(50ms);
    EXPECT_EQ(client.closedCount, 1);
    EXPECT_EQ(host.closedCount, 1);
}

TEST_F(ControlPipeTest, HostToRawPeerSendsExactlyOneFramePerMessage) {
    Recorder host;
    RawPeer peer(port_);
    auto pipe = acceptPipe(host);
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(peer.waitEncrypted());
    pipe->send(Message{.kind = MessageKind::pong, .playbackInfo = PlaybackInfo()});
    pipe->send(Message{.kind = MessageKind::rejected, .reason = "Session full"});
    ASSERT_TRUE(waitUntil([&] { return peer.received.size() == 2; }));
    // A stray or missing byte around either frame would put the peer's framer out of step, so this
    // checks the wire format as well as the messages.
    EXPECT_FALSE(peer.brokenFraming());
    EXPECT_EQ(peer.received[0].kind, "pong");
    EXPECT_EQ(peer.received[1], (Message{.kind = MessageKind::rejected, .reason = "Session full"}));
}

TEST_F(ControlPipeTest, TwoMessagesInOneSegmentArriveInOrder) {
    Recorder host;
    RawPeer peer(port_);
    ASSERT_TRUE(acceptPipe(host));
    ASSERT_TRUE(peer.waitEncrypted());
    const Message a{.kind = MessageKind::mute, .muted = false, .revision = 1u};
    const Message b{.kind = MessageKind::gain, .revision = 2u, .vocalGainDB = 18.5f};
    // Both gains and flags compare exactly after the round trip, since 18.5 has an exact binary
    // form.
    peer.write(concat({frameOf(a), frameOf(b)}));
    ASSERT_TRUE(waitUntil([&] { return host.messages.size() == 2; }));
    EXPECT_EQ(host.messages[0], a);
    EXPECT_EQ(host.messages[1], b);
    EXPECT_EQ(host.closedCount, 0);
}

TEST_F(ControlPipeTest, MessageSplitIntoSingleBytesArrivesAfterItsLastByte) {
    Recorder host;
    RawPeer peer(port_);
    ASSERT_TRUE(acceptPipe(host));
    ASSERT_TRUE(peer.waitEncrypted());
    // Turns off the delay that TCP uses to gather small writes, which would otherwise be free to
    // merge the single bytes again.
    peer.socket().setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const Message m{.kind = MessageKind::hello, .name = "Split \xF0\x9F\x8E\xA4 singer"};
    const Bytes frame = frameOf(m);
    // Stops one short of the end: the last byte is held back and sent after the check that nothing
    // has been delivered yet.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        peer.write(Bytes{frame[i]});
        processEventsFor(1ms);
    }
    processEventsFor(50ms);
    EXPECT_TRUE(host.messages.empty());
    peer.write(Bytes{frame.back()});
    ASSERT_TRUE(waitUntil([&] { return host.messages.size() == 1; }));
    EXPECT_EQ(host.messages[0], m);
    EXPECT_EQ(host.closedCount, 0);
}

// A header of zero announces an empty payload. Its framing is valid, so the ping ahead of it in
// the chunk is still delivered, unlike with an oversized header, where the whole chunk is lost.
TEST_F(ControlPipeTest, ZeroLengthFrameClosesWhileListening) {
    Recorder host;
    RawPeer peer(port_);
    ASSERT_TRUE(acceptPipe(host));
    ASSERT_TRUE(peer.waitEncrypted());
    peer.write(concat({frameOf(Message{.kind = MessageKind::ping}), Bytes{0, 0, 0, 0}, frameOf(Message{.kind = "leave"})}));
    ASSERT_TRUE(waitUntil([&] { return host.closedCount == 1; }));
    // The message before the broken frame was delivered; nothing after it.
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].kind, "ping");
    ASSERT_TRUE(waitUntil([&] { return peer.disconnected; }));
}

TEST_F(ControlPipeTest, FramesAreDroppedUndecodedWhileNobodyListens) {
    Recorder host;
    RawPeer peer(port_);
    auto pipe = acceptPipe(host, /*attach=*/false);
    ASSERT_TRUE(pipe);
    pipe->setOnClosed([&] { ++host.closedCount; });
    ASSERT_TRUE(peer.waitEncrypted());
    peer.write(concat({Bytes{0, 0, 0, 0}, frameOfText("not json"), frameOf(Message{.kind = "ping"})}));
    // The bytes have to arrive while no message callback is set. If the callback came first, the
    // empty frame would be decoded and would close the pipe.
    processEventsFor(100ms);
    EXPECT_EQ(host.closedCount, 0);
    EXPECT_FALSE(pipe->isClosed());

    // From here on frames are decoded. The earlier ping was dropped, not kept for later, so the
    // first message seen is the leave.
    pipe->setOnMessage([&](const Message& m) { host.messages.push_back(m); });
    peer.write(frameOf(Message{.kind = "leave"}));
    ASSERT_TRUE(waitUntil([&] { return host.messages.size() == 1; }));
    EXPECT_EQ(host.messages[0].kind, "leave");
}

// Each bad payload sits in a correct frame between two good ones, so the failure comes from
// decoding and not from framing. The message before it must arrive and the one after it must not.
// The slot value 4294967296 is one more than an unsigned 32-bit number can hold.
TEST_F(ControlPipeTest, UndecodableFrameClosesAfterEarlierMessages) {
    struct Case {
        const char* label;
        Bytes bad;
    };
    for (const Case& c : {Case{"not JSON", frameOfText("{kind:ping}")},
                          Case{"no kind", frameOfText(R"({"name":"x"})")},
                          Case{"slot out of range", frameOfText(R"({"kind":"welcome","slot":4294967296})")},
                          Case{"playbackInfo without title",
                               frameOfText(R"({"kind":"status","playbackInfo":{"available":true,"artist":""}})")}}) {
        // Every case needs a new connection, because the bad frame closes the pipe of the case
        // before.
        Recorder host;
        RawPeer peer(port_);
        ASSERT_TRUE(acceptPipe(host)) << c.label;
        ASSERT_TRUE(peer.waitEncrypted()) << c.label;
        peer.write(concat({frameOf(Message{.kind = "ping"}), c.bad, frameOf(Message{.kind = "leave"})}));
        ASSERT_TRUE(waitUntil([&] { return host.closedCount == 1; })) << c.label;
        ASSERT_EQ(host.messages.size(), 1u) << c.label;
        EXPECT_EQ(host.messages[0].kind, "ping") << c.label;
        EXPECT_EQ(host.messagesAtClose, 1) << c.label;
    }
}

// The header alone is enough to close the pipe: no payload follows it here, and the pipe does not
// wait for one.
TEST_F(ControlPipeTest, OversizedHeaderClosesAndDeliversNothingOfThatChunk) {
    Recorder host;
    RawPeer peer(port_);
    ASSERT_TRUE(acceptPipe(host));
    ASSERT_TRUE(peer.waitEncrypted());
    // 8193 announced: one more than a frame may carry. The valid frame before it in the same
    // chunk is not delivered either.
    peer.write(concat({frameOf(Message{.kind = "ping"}), Bytes{0, 0, 0x20, 0x01}}));
    ASSERT_TRUE(waitUntil([&] { return host.closedCount == 1; }));
    EXPECT_TRUE(host.messages.empty());
    ASSERT_TRUE(waitUntil([&] { return peer.disconnected; }));
}

TEST_F(ControlPipeTest, LargestFrameIsDeliveredAndTheHugeHeaderCloses) {
    Recorder host;
    RawPeer peer(port_);
    ASSERT_TRUE(acceptPipe(host));
    ASSERT_TRUE(peer.waitEncrypted());
    // A payload of exactly 8192 bytes: {"kind":"hello","name":"xxx…"}.
    const std::string prefix = R"({"kind":"hello","name":")";
    // The 2 stands for the closing quote and brace. The prefix has 24 characters, so the name gets
    // 8192 - 24 - 2 = 8166.
    const std::string name(ControlFramer::maximumLength - prefix.size() - 2, 'x');
    peer.write(frameOfText(prefix + name + "\"}"));
    ASSERT_TRUE(waitUntil([&] { return host.messages.size() == 1; }));
    EXPECT_EQ(host.messages[0].name, name);
    // Announces 4294967295 bytes. A length kept in a signed 32-bit number would turn into -1 and
    // slip under a check for the maximum.
    peer.write(Bytes{0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_TRUE(waitUntil([&] { return host.closedCount == 1; }));
}

TEST_F(ControlPipeTest, CloseTwiceCallsOnClosedOnceAndSilencesThePipe) {
    Recorder host;
    RawPeer peer(port_);
    auto pipe = acceptPipe(host);
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(peer.waitEncrypted());
    int closedInside = 0;
    // Replaces the recorder's close callback, so this one does the counting itself.
    pipe->setOnClosed([&] {
        ++host.closedCount;
        pipe->close();  // re-entrant close from the callback is a no-op
        // Reached only after the nested close() has returned, so a count of 1 shows that the
        // callback ran through to its end exactly once.
        ++closedInside;
    });
    pipe->close();
    pipe->close();
    EXPECT_EQ(host.closedCount, 1);
    EXPECT_EQ(closedInside, 1);
    pipe->send(Message{.kind = "pong"});  // does nothing once closed
    ASSERT_TRUE(waitUntil([&] { return peer.disconnected; }));
    processEventsFor(50ms);
    EXPECT_EQ(host.closedCount, 1);
    EXPECT_TRUE(peer.received.empty());
    EXPECT_TRUE(host.messages.empty());
}

// In both cases the end of the stream may be noticed while messages are still unread. The pipe has
// to hand those over before it reports the close, which messagesAtClose checks.
TEST_F(ControlPipeTest, PeerClosingAfterItsLastMessageDeliversThenCloses) {
    // Both ways a peer can end its side: a TLS close_notify with the TCP close, and a bare TCP
    // half-close (shutdown of the sending side) with no close_notify.
    for (bool tlsClose : {true, false}) {
        Recorder host;
        RawPeer peer(port_);
        ASSERT_TRUE(acceptPipe(host));
        ASSERT_TRUE(peer.waitEncrypted());
        const Bytes bytes = concat({frameOf(Message{.kind = "mute", .muted = true, .revision = 9u}),
                                    frameOf(Message{.kind = "leave"})});
        if (tlsClose) {
            peer.write(bytes);
            // Qt sends what is still in its write buffer before it disconnects, so no wait is
            // needed here as it is for the bare shutdown.
            peer.socket().disconnectFromHost();
        } else {
            peer.writeThenShutdown(bytes);
        }
        ASSERT_TRUE(waitUntil([&] { return host.closedCount == 1; })) << tlsClose;
        ASSERT_EQ(host.messages.size(), 2u) << tlsClose;
        EXPECT_EQ(host.messagesAtClose, 2) << tlsClose;
        EXPECT_EQ(host.messages[1].kind, "leave");
    }
}

// The three frames go out in one write, so b and c may already be split off when the callback for
// a closes the pipe. They must still not be delivered.
TEST_F(ControlPipeTest, CallbackThatClosesStopsDeliveryOfTheRest) {
    Recorder host;
    RawPeer peer(port_);
    auto pipe = acceptPipe(host, /*attach=*/false);
    ASSERT_TRUE(pipe);
    std::weak_ptr<ControlPipe> weak = pipe;
    pipe->setOnMessage([&host, weak](const Message& m) {
        host.messages.push_back(m);
        if (auto p = weak.lock()) p->close();
    });
    pipe->setOnClosed([&host] { ++host.closedCount; });
    ASSERT_TRUE(peer.waitEncrypted());
    peer.write(concat({frameOf(Message{.kind = "a"}), frameOf(Message{.kind = "b"}), frameOf(Message{.kind = "c"})}));
    ASSERT_TRUE(waitUntil([&] { return host.closedCount == 1; }));
    processEventsFor(50ms);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].kind, "a");
}

TEST_F(ControlPipeTest, CallbackMayReplaceItselfAndDropTheOwnersReference) {
    Recorder host;
    RawPeer peer(port_);
    auto pipe = acceptPipe(host, /*attach=*/false);
    ASSERT_TRUE(pipe);
    std::vector<std::string> seen;
    std::weak_ptr<ControlPipe> weak = pipe;
    pipe->setOnMessage([&seen, weak](const Message& m) {
        seen.push_back("first:" + m.kind);
        // Replacing the running callback must not destroy it while it runs.
        if (auto p = weak.lock()) p->setOnMessage([&seen](const Message& n) { seen.push_back("second:" + n.kind); });
    });
    ASSERT_TRUE(peer.waitEncrypted());
    peer.write(concat({frameOf(Message{.kind = "a"}), frameOf(Message{.kind = "b"})}));
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
    // The new callback takes over from the very next message, even when that message came in the
    // same chunk as the one being handled.
    EXPECT_EQ(seen, (std::vector<std::string>{"first:a", "second:b"}));

    // An owner that forgets the pipe in onClosed: the pipe lives until the callback returns.
    bool closed = false;
    pipe->setOnClosed([this, &closed] {
        pipes_.clear();
        closed = true;
    });
    // The test's own reference has to go before the peer disconnects. With it still held, clearing
    // pipes_ in the callback would not release the last reference, and the test would prove
    // nothing.
    pipe.reset();
    peer.socket().disconnectFromHost();
    ASSERT_TRUE(waitUntil([&] { return closed; }));
}

TEST_F(ControlPipeTest, UnwritableOrOversizedMessagesAreDroppedAndThePipeStaysOpen) {
    Recorder host;
    RawPeer peer(port_);
    auto pipe = acceptPipe(host);
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(peer.waitEncrypted());
    // NaN has no form in JSON, the next name fills a whole frame before any JSON is put around it,
    // and the last one is not valid UTF-8.
    pipe->send(Message{.kind = "gain", .revision = 1u, .vocalGainDB = std::numeric_limits<float>::quiet_NaN()});
    pipe->send(Message{.kind = "hello", .name = std::string(ControlFramer::maximumLength, 'n')});
    pipe->send(Message{.kind = "hello", .name = "a\xFF"});
    pipe->send(Message{.kind = "pong"});
    // The stream keeps its order, so had one of the three bad messages been sent, it would have
    // come before the pong.
    ASSERT_TRUE(waitUntil([&] { return peer.received.size() == 1; }));
    EXPECT_EQ(peer.received[0].kind, "pong");
    EXPECT_FALSE(pipe->isClosed());
    EXPECT_EQ(host.closedCount, 0);
}

TEST_F(ControlPipeTest, PeerThatVanishesClosesThePipeOnce) {
    Recorder host;
    auto peer = std::make_unique<RawPeer>(port_);
    ASSERT_TRUE(acceptPipe(host));
    ASSERT_TRUE(peer->waitEncrypted());
    // Drops the connection at once, without a TLS close_notify and without sending what is still
    // buffered.
    peer->socket().abort();
    ASSERT_TRUE(waitUntil([&] { return host.closedCount == 1; }));
    processEventsFor(50ms);
    EXPECT_EQ(host.closedCount, 1);
}

TEST_F(ControlPipeTest, WrongKeyClosesTheClientPipeWithoutReady) {
    Recorder client;
    Bytes otherSecret = roomSecret;
    // Changes a single bit, 16 to 17, which is enough to give the client a key that does not
    // match.
    otherSecret[15] ^= 1;
    auto pipe = ControlPipe::make(ChannelConnection::make(QStringLiteral("127.0.0.1"), port_, controlParameters(otherSecret)));
    client.attach(pipe);
    bool ready = false;
    pipe->start(&context_, [&ready] { ready = true; });
    Recorder host;
    // The listener hands over a connection before its handshake has succeeded, so the host gets a
    // pipe even for a peer with the wrong key, and that pipe has to close as well.
    ASSERT_TRUE(acceptPipe(host));
    ASSERT_TRUE(waitUntil([&] { return client.closedCount == 1 && host.closedCount == 1; }, 4000ms));
    EXPECT_FALSE(ready);
}

TEST_F(ControlPipeTest, CloseBeforeStartAndReadyCallbackThatCloses) {
    Recorder early;
    auto unstarted = ControlPipe::make(ChannelConnection::make(QStringLiteral("127.0.0.1"), port_, controlParameters()));
    early.attach(unstarted);
    // A pipe that was never started still reports its close, straight from close().
    unstarted->close();
    EXPECT_EQ(early.closedCount, 1);
    unstarted->start(&context_);  // a closed pipe stays closed
    unstarted->send(Message{.kind = "ping"});

    Recorder client;
    auto pipe = ControlPipe::make(ChannelConnection::make(QStringLiteral("127.0.0.1"), port_, controlParameters()));
    client.attach(pipe);
    std::weak_ptr<ControlPipe> weak = pipe;
    pipe->start(&context_, [weak] {
        // Closes at the first moment the pipe is usable, from inside its own ready callback. Both
        // ends still have to report one close each.
        if (auto p = weak.lock()) p->close();
    });
    Recorder host;
    ASSERT_TRUE(acceptPipe(host));
    ASSERT_TRUE(waitUntil([&] { return client.closedCount == 1 && host.closedCount == 1; }));
    processEventsFor(50ms);
    EXPECT_EQ(early.closedCount, 1);
    EXPECT_EQ(client.closedCount, 1);
}

TEST_F(ControlPipeTest, DroppedPipeStopsWorkWithoutCallbacks) {
    Recorder host;
    RawPeer peer(port_);
    {
        auto pipe = acceptPipe(host);
        ASSERT_TRUE(pipe);
        ASSERT_TRUE(peer.waitEncrypted());
        // Together with the end of this scope it releases the last references to the pipe, without
        // a call to close(). The connection itself is still held in accepted_, so the ping below
        // may well arrive, but no callback may follow from it.
        pipes_.clear();
    }
    peer.write(frameOf(Message{.kind = "ping"}));
    processEventsFor(100ms);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(host.closedCount, 0);
}

// The pipe on a thread of its own, as the host and client run it: every callback comes on that thread.
TEST(ControlPipeThread, RunsEntirelyOnItsOwnersThread) {
    QThread worker;
    worker.setObjectName(QStringLiteral("quaverly.host"));
    worker.start();
    // Made without a parent, which moveToThread() requires, and held by a plain pointer because it
    // has to be deleted on the worker thread at the end.
    auto* context = new QObject;
    context->moveToThread(&worker);

    // Plain members, touched only on the worker while it is busy. The test thread reads them after
    // the last blocking call into the worker, and what it polls in between is kept in the atomics
    // below.
    struct Shared {
        std::shared_ptr<ChannelListener> listener;
        std::shared_ptr<ControlPipe> pipe;
        std::vector<std::string> kinds;
        bool wrongThread = false;
    };
    auto shared = std::make_shared<Shared>();
    std::atomic<quint16> port{0};
    std::atomic<int> delivered{0};
    std::atomic<bool> closed{false};

    // The listener is made and started on the worker, so its handlers, and the pipe made in one of
    // them, belong to that thread too.
    test::runOnAndWait(context, [context, shared, &port, &delivered, &closed, &worker] {
        shared->listener = ChannelListener::make(controlParameters());
        shared->listener->setStateHandler([&port](const ListenerState& s) {
            if (s.kind == ListenerState::Kind::ready) port = s.port;
        });
        shared->listener->setNewConnectionHandler([context, shared, &delivered, &closed, &worker](std::shared_ptr<ChannelConnection> c) {
            shared->pipe = ControlPipe::make(c);
            shared->pipe->setOnMessage([shared, &delivered, &worker](const Message& m) {
                if (QThread::currentThread() != &worker) shared->wrongThread = true;
                shared->kinds.push_back(m.kind);
                // Counted after the kind is stored, so the test thread sees 2 only when both
                // entries are in place.
                ++delivered;
            });
            shared->pipe->setOnClosed([shared, &closed, &worker] {
                if (QThread::currentThread() != &worker) shared->wrongThread = true;
                closed = true;
            });
            shared->pipe->start(context);
        });
        shared->listener->start(context);
    });
    ASSERT_TRUE(waitUntil([&] { return port != 0; }));

    Recorder client;
    auto clientPipe = ControlPipe::make(ChannelConnection::make(QStringLiteral("127.0.0.1"), port, controlParameters()));
    client.attach(clientPipe);
    QObject mainContext;
    std::weak_ptr<ControlPipe> weak = clientPipe;
    clientPipe->start(&mainContext, [weak] {
        if (auto p = weak.lock()) {
            p->send(Message{.kind = "hello", .name = "T"});
            p->send(Message{.kind = "ping"});
        }
    });
    ASSERT_TRUE(waitUntil([&] { return delivered == 2; }));
    clientPipe->close();
    ASSERT_TRUE(waitUntil([&] { return bool(closed); }));

    // Everything is released on the thread that made it. The callbacks hold shared, which in turn
    // owns the listener and the pipe, so these resets also break the cycles that would keep all
    // three alive.
    test::runOnAndWait(context, [shared] {
        shared->listener->setStateHandler(nullptr);
        shared->listener->setNewConnectionHandler(nullptr);
        shared->listener->cancel();
        shared->listener.reset();
        shared->pipe.reset();
    });
    EXPECT_FALSE(shared->wrongThread);
    EXPECT_EQ(shared->kinds, (std::vector<std::string>{"hello", "ping"}));
    // The deletion needs the worker's event loop, so it comes before quit(). wait() then makes
    // sure that the thread has ended, since a QThread must not be destroyed while it runs.
    test::runOnAndWait(context, [context] { delete context; });
    worker.quit();
    worker.wait();
    // mainContext is declared after clientPipe and would be destroyed before it, so the pipe is
    // let go by hand while its context still exists.
    clientPipe.reset();
    processEventsFor(20ms);  // lets the client's socket go
}

}  // namespace
}  // namespace quaverly
