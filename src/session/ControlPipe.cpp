/*
 * Carries Messages over one stream connection. Incoming bytes pass from receiveNext to onReceived,
 * which frames, decodes and delivers them and then asks for the next read, so one receive is
 * outstanding at a time. Outgoing messages are encoded and framed in send. Failures on either path
 * end in close, whose closed_ flag makes late callbacks return without effect.
 */
#include "session/ControlPipe.h"

#include <QObject>
#include <QThread>

#include "core/Contract.h"

namespace quaverly {

std::shared_ptr<ControlPipe> ControlPipe::make(std::shared_ptr<ChannelConnection> connection) {
    return std::make_shared<ControlPipe>(Tag{}, std::move(connection));
}

ControlPipe::ControlPipe(Tag, std::shared_ptr<ChannelConnection> connection) : connection_(std::move(connection)) {
    QUAVERLY_REQUIRE(connection_ != nullptr, "a control pipe needs a connection");
    QUAVERLY_REQUIRE(!connection_->isDatagram(), "a control pipe runs on a stream (TLS) connection");
}

// Before start there is no owner yet, so this check passes on any thread and the handlers can be
// set first.
void ControlPipe::requireOwnerThread() const {
    QUAVERLY_REQUIRE(owner_ == nullptr || owner_ == QThread::currentThread(),
                     "a control pipe is used only on its owner's thread");
}

void ControlPipe::setOnMessage(MessageHandler handler) {
    requireOwnerThread();
    onMessage_ = std::move(handler);
}

void ControlPipe::setOnClosed(ClosedHandler handler) {
    requireOwnerThread();
    onClosed_ = std::move(handler);
}

void ControlPipe::start(QObject* context, std::function<void()> ready) {
    QUAVERLY_REQUIRE(context != nullptr, "start needs a context object");
    QUAVERLY_REQUIRE(context->thread() == QThread::currentThread(), "start runs on the thread of its context object");
    requireOwnerThread();
    QUAVERLY_REQUIRE(!started_, "a control pipe is started once");
    started_ = true;
    owner_ = QThread::currentThread();
    if (closed_) return;
    ready_ = std::move(ready);
    std::weak_ptr<ControlPipe> weak = weak_from_this();
    // Installed before the connection starts, so that no state report is missed.
    connection_->setStateHandler([weak](const ConnectionState& state) {
        if (auto self = weak.lock()) self->onState(state);
    });
    connection_->start(context);
}

void ControlPipe::onState(const ConnectionState& state) {
    if (closed_) return;
    switch (state.kind) {
    case ConnectionState::Kind::ready: {
        // Taken, so that a ready callback that closes the pipe does not destroy itself while running.
        auto ready = std::move(ready_);
        ready_ = nullptr;
        if (ready) ready();
        // The ready callback may have closed the pipe, in which case no read may begin.
        if (!closed_) receiveNext();
        break;
    }
    case ConnectionState::Kind::failed:
        // Recorded before close(), because the onClosed callback runs inside it and may ask for
        // failure().
        failure_ = state.failure;
        close();
        break;
    case ConnectionState::Kind::cancelled:
        close();
        break;
    }
}

void ControlPipe::receiveNext() {
    std::weak_ptr<ControlPipe> weak = weak_from_this();
    // Answers from one byte upwards, so a short message is not held back until a full buffer
    // arrives.
    connection_->receive(1, ControlFramer::maximumLength,
                         [weak](Bytes data, bool isComplete, std::optional<QString> error) {
                             if (auto self = weak.lock()) self->onReceived(data, isComplete, error);
                         });
}

void ControlPipe::onReceived(const Bytes& data, bool isComplete, const std::optional<QString>& error) {
    if (closed_) return;
    if (!data.empty()) {
        // One read may hold several frames or end inside one, so the framer is a member and lives
        // across reads.
        auto payloads = framer_.append(data);
        if (!payloads) {
            close();
            return;
        }
        for (const Bytes& payload : *payloads) {
            if (!onMessage_) continue;  // nobody listening: dropped undecoded
            auto message = Message::decode(payload);
            if (!message) {
                // Messages earlier in the same read have already been delivered; those after the
                // bad one are lost with the pipe.
                close();
                return;
            }
            // A copy, so that the callback may replace or clear onMessage while it runs.
            MessageHandler handler = onMessage_;
            handler(*message);
            // If the handler closed the pipe, the remaining payloads of this read are not
            // delivered.
            if (closed_) return;
        }
    }
    if (isComplete || error) {
        // Only an end of stream without an error counts as the peer closing; a receive error
        // closes the pipe but leaves failure_ unset.
        if (isComplete && !error) failure_ = ConnectionFailure::peerClosed;
        close();
        return;
    }
    receiveNext();
}

void ControlPipe::send(const Message& message) {
    requireOwnerThread();
    if (closed_) return;
    auto json = message.encoded();
    if (!json) {
        qWarning("quaverly: a \"%s\" message could not be written and was not sent", message.kind.c_str());
        return;
    }
    auto frame = ControlFramer::encode(*json);
    if (!frame) {
        qWarning("quaverly: a \"%s\" message of %zu bytes is larger than a frame and was not sent",
                 message.kind.c_str(), json->size());
        return;
    }
    std::weak_ptr<ControlPipe> weak = weak_from_this();
    // The completion may come after the pipe has gone, so it holds it weakly; success needs no
    // action.
    connection_->send(std::move(*frame), [weak](std::optional<QString> error) {
        if (!error) return;
        if (auto self = weak.lock()) self->close();
    });
}

void ControlPipe::close() {
    requireOwnerThread();
    if (closed_) return;
    // Set before anything else, so that a close() or send() from inside the owner's callback
    // returns at once.
    closed_ = true;
    // Keep the pipe alive until the owner's callback has returned, even if it drops its reference.
    auto self = weak_from_this().lock();
    connection_->setStateHandler(nullptr);
    connection_->cancel();
    // Moved to a local, so that the members are already cleared when the callback runs and
    // whatever the handlers captured is released, which breaks reference cycles through the owner.
    ClosedHandler closed = std::move(onClosed_);
    onClosed_ = nullptr;
    onMessage_ = nullptr;
    ready_ = nullptr;
    if (closed) closed();
}

}  // namespace quaverly
