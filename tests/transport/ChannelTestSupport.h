#pragma once
// Loopback fixtures for the channel tests: listeners and connections on the main thread's event
// loop, with everything they report recorded for the assertions.
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <functional>

#include "core/ThreadHandOff.h"
#include "support/Wait.h"
#include "transport/ChannelConnection.h"
#include "transport/ChannelListener.h"
#include "transport/SecureParameters.h"

namespace quaverly::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline Bytes testSecret(std::uint8_t seed = 0x5A) {
    Bytes secret(16);
    for (std::size_t i = 0; i < secret.size(); ++i)
        secret[i] = std::uint8_t(seed + 17 * i);
    return secret;
}

inline NetworkParameters parametersFor(SecureParameters::Channel channel, const Bytes& secret = testSecret()) {
    return SecureParameters::make(secret, channel).value();
}

inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

inline std::string hexOf(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Everything one connection reported, in order, with the time of each report.
struct ConnectionLog {
    std::vector<ConnectionState> states;
    std::vector<Clock::time_point> times;

    bool isReady() const { return has(ConnectionState::Kind::ready); }
    bool hasEnded() const {
        return has(ConnectionState::Kind::failed) || has(ConnectionState::Kind::cancelled);
    }
    bool has(ConnectionState::Kind kind) const {
        for (const auto& s : states)
            if (s.kind == kind)
                return true;
        return false;
    }
    std::optional<Clock::time_point> endTime() const {
        for (std::size_t i = 0; i < states.size(); ++i)
            if (states[i].kind != ConnectionState::Kind::ready)
                return times[i];
        return std::nullopt;
    }
};

// A connection with its log; receives are collected on request.
struct Peer {
    std::shared_ptr<ChannelConnection> connection;
    std::shared_ptr<ConnectionLog> log = std::make_shared<ConnectionLog>();
    Clock::time_point created = Clock::now();

    void watch() {
        auto target = log;
        connection->setStateHandler([target](const ConnectionState& state) {
            target->states.push_back(state);
            target->times.push_back(Clock::now());
        });
    }
};

// Stream bytes read by a receive loop; `complete` once the peer ended the stream.
struct StreamSink {
    Bytes data;
    bool complete = false;
    std::optional<QString> error;
    int completions = 0;
};

inline void receiveAll(const std::shared_ptr<ChannelConnection>& connection, std::shared_ptr<StreamSink> sink) {
    std::weak_ptr<ChannelConnection> weak = connection;
    connection->receive(1, 8192, [weak, sink](Bytes data, bool isComplete, std::optional<QString> error) {
        ++sink->completions;
        sink->data.insert(sink->data.end(), data.begin(), data.end());
        if (isComplete)
            sink->complete = true;
        if (error)
            sink->error = error;
        if (isComplete || error)
            return;
        if (auto connection = weak.lock())
            receiveAll(connection, sink);
    });
}

struct DatagramSink {
    std::vector<Bytes> datagrams;
    std::optional<QString> error;
};

inline void receiveDatagrams(const std::shared_ptr<ChannelConnection>& connection, std::shared_ptr<DatagramSink> sink) {
    std::weak_ptr<ChannelConnection> weak = connection;
    connection->receiveMessage([weak, sink](std::optional<Bytes> datagram, std::optional<QString> error) {
        if (datagram)
            sink->datagrams.push_back(std::move(*datagram));
        if (error) {
            sink->error = error;
            return;
        }
        if (auto connection = weak.lock())
            receiveDatagrams(connection, sink);
    });
}

// A started listener that starts every accepted connection and keeps it with its log.
struct Server {
    std::shared_ptr<ChannelListener> listener;
    std::vector<ListenerState> states;
    std::vector<Peer> accepted;

    Server(QObject* context, const NetworkParameters& parameters, bool startConnections = true) {
        listener = ChannelListener::make(parameters);
        auto* self = this;
        listener->setStateHandler([self](const ListenerState& state) { self->states.push_back(state); });
        listener->setNewConnectionHandler([self, context, startConnections](std::shared_ptr<ChannelConnection> c) {
            Peer peer{c};
            peer.watch();
            if (startConnections)
                c->start(context);
            self->accepted.push_back(std::move(peer));
        });
        listener->start(context);
    }
    ~Server() {
        listener->setStateHandler(nullptr);
        listener->setNewConnectionHandler(nullptr);
        listener->cancel();
        for (auto& peer : accepted) {
            peer.connection->setStateHandler(nullptr);
            peer.connection->cancel();
        }
    }

    quint16 waitForPort() {
        waitUntil([this] { return !states.empty(); });
        if (states.empty() || states.front().kind != ListenerState::Kind::ready)
            return 0;
        return states.front().port;
    }
};

inline Peer connectTo(QObject* context, quint16 port, const NetworkParameters& parameters,
                      const QString& host = QStringLiteral("127.0.0.1")) {
    Peer peer{ChannelConnection::make(host, port, parameters)};
    peer.watch();
    peer.connection->start(context);
    return peer;
}

// Runs fn on the thread of `context` and waits for it. Qt's queue is invisible to ThreadSanitizer,
// so the hand-offs are marked; the queued call captures nothing (Qt builds it after the sender's
// mark) and finds its work here instead, and the wait is on our own flag rather than on Qt's
// blocking call (whose arguments live on this thread's stack). One caller at a time.
inline const std::function<void()>* runOnAndWaitWork = nullptr;
inline std::atomic<bool> runOnAndWaitDone{false};

inline void runOnAndWait(QObject* context, const std::function<void()>& fn) {
    runOnAndWaitWork = &fn;
    runOnAndWaitDone = false;
    handOff(&runOnAndWaitWork);
    QMetaObject::invokeMethod(
        context,
        [] {
            takeOver(&runOnAndWaitWork);
            (*runOnAndWaitWork)();
            handOff(&runOnAndWaitWork);
            runOnAndWaitDone = true;
        },
        Qt::QueuedConnection);
    while (!runOnAndWaitDone)
        QThread::msleep(1);
    takeOver(&runOnAndWaitWork);
    runOnAndWaitWork = nullptr;
}

inline void cancelQuietly(Peer& peer) {
    peer.connection->setStateHandler(nullptr);
    peer.connection->cancel();
}

}  // namespace quaverly::test
