#pragma once
// Turns one TLS control connection into a two-way stream of Messages: reads the byte stream, cuts
// it into frames (ControlFramer), decodes each frame and hands the message to the owner; encodes,
// frames and sends outgoing messages; and closes the connection exactly once, telling the owner.
//
// Threading: owned through std::shared_ptr and used only on its owner's thread, the one whose
// context object start() receives (for an accepted connection, the listener's thread). Every
// callback runs there; send() and close() must be called there too. No locks.
//
//   auto pipe = ControlPipe::make(connection);
//   pipe->setOnMessage([weakOwner](const Message& m) { ... });
//   pipe->setOnClosed([weakOwner] { ... });          // exactly once, whatever the cause
//   pipe->start(context, [weakPipe] { ... send "hello" ... });   // ready callback optional
//   pipe->send(Message{.kind = MessageKind::ping});
//   pipe->close();                                    // idempotent; the owner's way to end it
//
// The pipe closes itself when the connection fails or is cancelled elsewhere, the peer ends the
// stream (after delivering the messages that came before), a receive reports an error, a frame
// header announces more than 8192 bytes, a frame is not a valid Message while onMessage is set, or
// a send completes with an error. An outgoing message that cannot be written, or whose JSON exceeds
// 8192 bytes, is dropped with a log line and the pipe stays open. While no onMessage is set, incoming
// frames are dropped undecoded.
//
// The connection's handlers hold the pipe weakly: the owner's reference keeps it alive. Dropping
// the last reference without close() ends the work silently (the connection goes with it, without
// an onClosed call); owners call close().
#include <functional>
#include <memory>
#include <optional>

#include "session/Message.h"
#include "transport/ChannelConnection.h"
#include "transport/ControlFramer.h"

class QObject;
class QThread;

namespace quaverly {

class ControlPipe : public std::enable_shared_from_this<ControlPipe> {
    struct Tag {};

public:
    using MessageHandler = std::function<void(const Message&)>;
    using ClosedHandler = std::function<void()>;

    // Around a TLS connection that is not yet started.
    static std::shared_ptr<ControlPipe> make(std::shared_ptr<ChannelConnection> connection);
    ControlPipe(Tag, std::shared_ptr<ChannelConnection> connection);
    ControlPipe(const ControlPipe&) = delete;
    ControlPipe& operator=(const ControlPipe&) = delete;

    // nullptr clears. Looked up again before every message, so a handler may replace or clear
    // either callback, or close the pipe, from inside a callback.
    void setOnMessage(MessageHandler handler);
    void setOnClosed(ClosedHandler handler);

    // Installs the connection's state handler and starts it on context's thread (the calling
    // thread). On ready, calls `ready` (if given) and then starts receiving. Once only; does
    // nothing on a pipe that is already closed.
    void start(QObject* context, std::function<void()> ready = nullptr);

    // Returns at once; failures are handled inside (see above). Does nothing once closed.
    void send(const Message& message);

    // Closes the pipe: cancels the connection (no cancelled report comes back), clears both
    // callbacks and calls the onClosed that was set, if any. Idempotent.
    void close();

    bool isClosed() const { return closed_; }
    // What ended the pipe from the network's side, once closed that way: the connection's failure,
    // or peerClosed when the peer ended its stream. Nothing while open or after an own close().
    std::optional<ConnectionFailure> failure() const { return failure_; }
    const std::shared_ptr<ChannelConnection>& connection() const { return connection_; }

private:
    void onState(const ConnectionState& state);
    void receiveNext();
    void onReceived(const Bytes& data, bool isComplete, const std::optional<QString>& error);
    void requireOwnerThread() const;

    const std::shared_ptr<ChannelConnection> connection_;
    MessageHandler onMessage_;
    ClosedHandler onClosed_;
    ControlFramer framer_;
    std::function<void()> ready_;
    QThread* owner_ = nullptr;
    bool started_ = false;
    bool closed_ = false;
    std::optional<ConnectionFailure> failure_;
};

}  // namespace quaverly
