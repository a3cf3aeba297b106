#pragma once
// A stream (TLS-like) connection without a socket, for driving a host's control handling from a
// test or a fuzzer with exactly the bytes a peer could send. What the peer "sent" is given up
// front as chunks: each receive hands out the next chunk (cut to what the receive asks for, the
// rest kept for the next one), and once they are used up the stream ends as a peer's close would.
// What the owner sends is kept, in order. It is ready as soon as it is started.
//
// Like any ChannelConnection it is used on its owner's thread only (the one it is started on);
// ended() / waitEnded() and sent() may be read from any thread.
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Bytes.h"
#include "transport/ChannelConnection.h"

namespace quaverly::test {

class InMemoryConnection final : public ChannelConnection {
public:
    static std::shared_ptr<InMemoryConnection> make(std::vector<Bytes> chunks) {
        return std::shared_ptr<InMemoryConnection>(new InMemoryConnection(std::move(chunks)));
    }

    // The owner cancelled it (every way a control pipe ends goes through cancel).
    bool ended() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    bool waitEnded(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return endedSignal_.wait_for(lock, timeout, [this] { return cancelled_; });
    }
    // Everything sent, concatenated: the owner's frames as they would go on the wire.
    Bytes sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    explicit InMemoryConnection(std::vector<Bytes> chunks) : ChannelConnection(NetworkParameters{}) {
        for (auto& chunk : chunks)
            if (!chunk.empty()) chunks_.push_back(std::move(chunk));  // a stream never yields nothing
    }

    void doStart() override {
        post([this] { report(ConnectionState::ready()); });
    }

    void doCancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        endedSignal_.notify_all();
    }

    void doSend(Bytes content, SendCompletion completion) override {
        std::optional<QString> error;
        if (isEnded()) {
            error = QStringLiteral("The connection is closed");
        } else {
            std::lock_guard lock(mutex_);
            sent_.insert(sent_.end(), content.begin(), content.end());
        }
        if (completion && context()) post([completion = std::move(completion), error] { completion(error); });
    }

    void doReceive(std::size_t, std::size_t maximum, ReceiveCompletion completion) override {
        // Like a socket, never inside the call that asked.
        post([this, maximum, completion = std::move(completion)] {
            if (isEnded()) {
                completion({}, false, QStringLiteral("The connection is closed"));
                return;
            }
            if (chunks_.empty()) {
                completion({}, true, std::nullopt);
                return;
            }
            Bytes& front = chunks_.front();
            Bytes data;
            if (front.size() <= maximum) {
                data = std::move(front);
                chunks_.pop_front();
            } else {
                data.assign(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(maximum));
                front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(maximum));
            }
            completion(std::move(data), false, std::nullopt);
        });
    }

    void doReceiveMessage(MessageCompletion) override { std::abort(); }          // stream only
    void doSetDatagramHandler(DatagramHandler) override { std::abort(); }        // stream only
    QString doRemoteHost() const override { return QStringLiteral("127.0.0.1"); }
    quint16 doRemotePort() const override { return 0; }

    std::deque<Bytes> chunks_;  // owner thread
    mutable std::mutex mutex_;
    mutable std::condition_variable endedSignal_;
    bool cancelled_ = false;
    Bytes sent_;
};

}  // namespace quaverly::test
