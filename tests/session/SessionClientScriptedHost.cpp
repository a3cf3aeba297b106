/*
 * Runs the host side of a session inside the test, so that a real client can be answered one
 * message at a time. The constructor opens both listeners; each accepted control connection
 * becomes the current pipe, and what arrives on it collects in a vector that tests search by kind
 * and start index. The audio listener is reached through the port and secret carried in the
 * welcome, and its datagrams are stored as they come. Callbacks hold a weak reference to a
 * liveness flag and return early once the host is gone. The join helper runs the whole exchange:
 * connect, hello, welcome, ready snapshot.
 */
#include "session/SessionClientScriptedHost.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/PairingCode.h"
#include "support/Wait.h"
#include "transport/SecureParameters.h"

namespace quaverly::test {

namespace {

// Blocks until the listener reports a port or another state. The caller must pass port as 0,
// because a nonzero value is what ends the wait successfully.
std::shared_ptr<ChannelListener> startListener(const Bytes& secret, SecureParameters::Channel channel,
                                               QObject* context, quint16& port) {
    auto parameters = SecureParameters::make(secret, channel);
    EXPECT_TRUE(parameters.hasValue());
    auto listener = ChannelListener::make(*parameters);
    bool failed = false;
    listener->setStateHandler([&port, &failed](const ListenerState& state) {
        if (state.kind == ListenerState::Kind::ready) port = state.port;
        else failed = true;
    });
    listener->start(context);
    EXPECT_TRUE(waitUntil([&] { return port != 0 || failed; }));
    EXPECT_FALSE(failed);
    // The handler refers to the local flag by reference, so it has to be detached before this
    // function returns.
    listener->setStateHandler(nullptr);
    return listener;
}

}  // namespace

ScriptedHost::ScriptedHost() : context_(std::make_unique<QObject>()) {
    code = PairingCode::generate();
    listener_ = startListener(PairingCode::parse(code).value(), SecureParameters::Channel::control, context_.get(),
                              port);
    // Handlers capture this along with a weak pointer to the flag; once the destructor drops the
    // flag, lock() yields null and no member is touched.
    std::weak_ptr<bool> alive = alive_;
    listener_->setNewConnectionHandler([this, alive](std::shared_ptr<ChannelConnection> connection) {
        if (alive.lock()) accept(std::move(connection));
    });

    audioSecret = PairingCode::parse(PairingCode::generate()).value();
    audioListener_ = startListener(audioSecret, SecureParameters::Channel::audio, context_.get(), audioPort);
    audioListener_->setNewConnectionHandler([this, alive](std::shared_ptr<ChannelConnection> connection) {
        if (alive.lock()) acceptAudio(std::move(connection));
    });
}

ScriptedHost::~ScriptedHost() {
    // Goes first, so that a callback set off by the closing below, or arriving later, finds the
    // flag expired and returns.
    alive_.reset();
    for (auto* listener : {&listener_, &audioListener_}) {
        (*listener)->setNewConnectionHandler(nullptr);
        (*listener)->cancel();
    }
    if (pipe_) pipe_->close();
    for (auto& connection : audio_) {
        connection->setStateHandler(nullptr);
        connection->cancel();
    }
}

void ScriptedHost::accept(std::shared_ptr<ChannelConnection> connection) {
    // One control connection at a time: a new one replaces the old (which the test closed or the
    // client left).
    if (pipe_) pipe_->close();
    // Indexes into received start again at 0 with each control connection, so a position taken on
    // an earlier one has no meaning here. The closed flag is reset after the old pipe is closed,
    // which also undoes a close reported during that call.
    received.clear();
    controlClosed = false;
    ++controlConnections;
    pipe_ = ControlPipe::make(std::move(connection));
    std::weak_ptr<bool> alive = alive_;
    // The handlers are stored in the pipe itself; a shared pointer captured there would keep the
    // pipe alive through its own callbacks.
    std::weak_ptr<ControlPipe> weakPipe = pipe_;
    pipe_->setOnMessage([this, alive, weakPipe](const Message& message) {
        if (!alive.lock()) return;
        received.push_back(message);
        if (answerPings && message.kind == MessageKind::ping)
            if (auto pipe = weakPipe.lock()) {
                Message pong;
                pong.kind = MessageKind::pong;
                pipe->send(pong);
            }
    });
    pipe_->setOnClosed([this, alive, weakPipe] {
        // A late close report from a replaced pipe fails this comparison and does not mark the
        // current connection as ended.
        if (alive.lock() && weakPipe.lock() == pipe_) controlClosed = true;
    });
    pipe_->start(context_.get());
}

void ScriptedHost::acceptAudio(std::shared_ptr<ChannelConnection> connection) {
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<ChannelConnection> weak = connection;
    // Set before start() so that the ready state cannot be missed. A connection is counted and
    // read only once it is ready, so a failed handshake leaves audioConnections unchanged.
    connection->setStateHandler([this, alive, weak](const ConnectionState& state) {
        if (!alive.lock() || state.kind != ConnectionState::Kind::ready) return;
        ++audioConnections;
        if (auto connection = weak.lock()) receiveAudio(connection);
    });
    connection->start(context_.get());
    audio_.push_back(std::move(connection));
}

// Each call asks for one message, and the callback asks for the next, which keeps datagrams in
// arrival order. An error ends the chain.
void ScriptedHost::receiveAudio(const std::shared_ptr<ChannelConnection>& connection) {
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<ChannelConnection> weak = connection;
    connection->receiveMessage([this, alive, weak](std::optional<Bytes> datagram, std::optional<QString> error) {
        if (!alive.lock() || error) return;
        if (datagram) datagrams.push_back(std::move(*datagram));
        if (auto connection = weak.lock()) receiveAudio(connection);
    });
}

Message ScriptedHost::welcome() const {
    Message m;
    m.kind = MessageKind::welcome;
    m.slot = 0;
    m.epoch = 7;
    m.port = audioPort;
    m.secret = audioSecret;
    m.muted = true;
    m.controlsVersion = 2;
    m.vocalGainDB = 12.0f;
    m.playbackInfo = PlaybackInfo(true, "Song", "Artist", true);
    return m;
}

void ScriptedHost::send(const Message& message) {
    // A fatal assertion leaves only this function; the calling test carries on unless it checks
    // for the failure.
    ASSERT_TRUE(pipe_) << "no control connection";
    pipe_->send(message);
}

void ScriptedHost::send(const std::string& kind) {
    Message message;
    message.kind = kind;
    send(message);
}

void ScriptedHost::closeControl() {
    if (pipe_) pipe_->close();
}

// Handlers are detached before cancelling, so the shutdown reports no further states here. The
// counter and the recorded datagrams are kept.
void ScriptedHost::closeAudio() {
    for (auto& connection : audio_) {
        connection->setStateHandler(nullptr);
        connection->cancel();
    }
    audio_.clear();
}

// Passing the current size of received as from limits the search to messages that arrive later.
// The result is a copy, so it stays valid when the vector grows or is cleared, and it is empty if
// the wait runs out.
std::optional<Message> ScriptedHost::waitFor(const std::string& kind, std::size_t from) {
    std::optional<Message> found;
    waitUntil([&] {
        for (std::size_t i = from; i < received.size(); ++i)
            if (received[i].kind == kind) {
                found = received[i];
                return true;
            }
        return false;
    });
    return found;
}

std::size_t ScriptedHost::count(const std::string& kind) const {
    return std::size_t(std::count_if(received.begin(), received.end(), [&](const Message& m) { return m.kind == kind; }));
}

SnapshotRecorder::SnapshotRecorder(SessionClient& client) {
    // Captures this directly, so the recorder must outlive the client's last publication.
    client.onSnapshot = [this](const ClientSnapshot& snapshot) { snapshots.push_back(snapshot); };
}

bool SnapshotRecorder::waitFor(const std::function<bool(const ClientSnapshot&)>& condition, std::size_t from) {
    return waitUntil([&] {
        for (std::size_t i = from; i < snapshots.size(); ++i)
            if (condition(snapshots[i])) return true;
        return false;
    });
}

bool SnapshotRecorder::waitForMessage(const std::string& message, std::size_t from) {
    return waitFor([&](const ClientSnapshot& s) { return s.message == message; }, from);
}

void joinScripted(SessionClient& client, ScriptedHost& host, SnapshotRecorder& recorder, std::optional<Message> welcome) {
    // Both marks are taken before connecting, so a ready snapshot or a connection left from an
    // earlier join cannot satisfy the waits below.
    const std::size_t from = recorder.snapshots.size();
    const int connections = host.controlConnections;
    client.connect(SessionClientEndpoint::hostAndPort("127.0.0.1", host.port), host.code, "Ada");
    // Must come before the wait for hello: accepting clears received, and until then a hello from
    // the previous connection could still match.
    ASSERT_TRUE(waitUntil([&] { return host.controlConnections > connections; }));
    ASSERT_TRUE(host.waitFor(MessageKind::hello));
    host.send(welcome.value_or(host.welcome()));
    ASSERT_TRUE(recorder.waitFor([](const ClientSnapshot& s) { return s.isReady; }, from));
}

}  // namespace quaverly::test
