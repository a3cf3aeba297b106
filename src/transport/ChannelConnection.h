#pragma once
// One secure channel to a peer: TLS 1.2 over TCP (a byte stream) or DTLS 1.2 over UDP (datagrams),
// keyed by NetworkParameters (SecureParameters::make). Outgoing ones come from make(); accepted ones
// from ChannelListener's new-connection handler, not yet started and with their handshake pending.
//
// Threading: the object is owned through std::shared_ptr. start(context) binds it to the thread
// that `context` lives in (which must be the calling thread); every handler and completion runs
// there, never inside the call that registered it, and every public call after start() must be
// made there too (checked; a call from another thread stops the process). Handlers hold the
// connection only weakly from the inside: dropping the last reference tears it down silently.
// Drop it on the owner thread too; if that thread has already finished (shutdown), that is fine.
//
//   auto connection = ChannelConnection::make("192.168.1.20", 7000, *parameters);
//   connection->setStateHandler([weak](const ConnectionState& state) {
//       if (state.kind == ConnectionState::Kind::ready) { ... start receiving ... }
//       else { ... failed (state.error) or cancelled: tear down ... }
//   });
//   connection->start(hostContext);
//   connection->send(frame, [](std::optional<QString> error) { if (error) ... });
//   connection->receive(1, 8192, [](Bytes data, bool isComplete, std::optional<QString> error) { ... });
//   ...
//   connection->setStateHandler(nullptr);   // before cancelling, so no cancelled report comes back
//   connection->cancel();
//
// State reports: ready once (handshake done), then at most one of failed(text) or cancelled; a
// connection that fails before it is ready reports failed without ready. A handshake that does not
// complete within parameters.handshakeTimeout fails (wrong key, silent peer). A TLS peer ending
// its stream is not a state change: receives then deliver isComplete (after the last bytes).
//
// Sends and receives may be issued before ready: they wait for it, and get an error if the
// connection ends first. Sends keep their order. A send completion reports no error once the
// content was handed to the socket; after failure or cancel every waiting completion gets an error.
#include <QString>
#include <QtGlobal>
#include <cstddef>
#include <functional>
#include <span>
#include <memory>
#include <optional>

#include "core/Bytes.h"
#include "transport/NetworkParameters.h"

class QObject;
class QThread;

namespace quaverly {

class DtlsReceiver;

// Why a connection failed, as far as the socket layer can tell; the text says more.
enum class ConnectionFailure {
    other,
    hostNotFound,   // the name did not resolve
    refused,        // nothing listens on that port
    handshake,      // the TLS/DTLS handshake failed or did not complete (a wrong key looks like this)
    peerClosed,     // the peer ended an established connection
};

struct ConnectionState {
    enum class Kind { ready, failed, cancelled };
    Kind kind = Kind::ready;
    QString error;  // failed only: a short English description
    ConnectionFailure failure = ConnectionFailure::other;  // failed only

    static ConnectionState ready() { return {Kind::ready, {}}; }
    static ConnectionState failed(QString text, ConnectionFailure failure = ConnectionFailure::other) {
        return {Kind::failed, std::move(text), failure};
    }
    static ConnectionState cancelled() { return {Kind::cancelled, {}}; }
};

class ChannelConnection : public std::enable_shared_from_this<ChannelConnection> {
public:
    using StateHandler = std::function<void(const ConnectionState&)>;
    using SendCompletion = std::function<void(std::optional<QString> error)>;
    // Stream receive: up to `maximum` bytes in stream order (possibly none when isComplete or an
    // error comes); isComplete = the peer ended the stream, nothing more will come.
    using ReceiveCompletion = std::function<void(Bytes data, bool isComplete, std::optional<QString> error)>;
    // Datagram receive: one whole datagram (an empty one included) or, with an error, none.
    using MessageCompletion = std::function<void(std::optional<Bytes> datagram, std::optional<QString> error)>;

    // An outgoing connection to host (name or address) and port. Not started.
    static std::shared_ptr<ChannelConnection> make(const QString& host, quint16 port, const NetworkParameters& parameters);

    virtual ~ChannelConnection();
    ChannelConnection(const ChannelConnection&) = delete;
    ChannelConnection& operator=(const ChannelConnection&) = delete;

    // nullptr clears it. May be called before start() and from inside a handler.
    void setStateHandler(StateHandler handler);

    // Binds the connection to context's thread (the calling thread) and starts connecting / the
    // handshake. Once only. For an accepted connection the context must live in the listener's thread.
    void start(QObject* context);

    // Ends the connection (a TLS close_notify / DTLS shutdown alert is sent where possible) and
    // reports cancelled to the state handler if one is still set. Idempotent; no-op after failed.
    void cancel();

    // TLS: appends the bytes to the stream. DTLS: sends them as one datagram (at most 1200 bytes
    // are expected; larger ones may be fragmented or dropped by the network). An empty DTLS send
    // completes without error but puts nothing on the wire: OpenSSL never emits a zero-length
    // application record. (An empty record from a peer that can send one is received fine.)
    void send(Bytes content, SendCompletion completion);

    // TLS only: between `minimum` (>= 1) and `maximum` (<= 8192) bytes, in stream order.
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion);

    // DTLS only: the next whole datagram, boundaries kept; a zero-length record is an empty datagram.
    void receiveMessage(MessageCompletion completion);

    // DTLS only, for a stream of datagrams: from now on every datagram goes to `handler` as soon as
    // it is decrypted, with no copy and no event-loop turn of its own, instead of to receiveMessage
    // (none may be pending). Datagrams that were waiting are handed over in a later event-loop
    // turn. The bytes are valid during the call only. The end of the connection is reported to the
    // state handler. nullptr goes back to receiveMessage.
    using DatagramHandler = std::function<void(std::span<const std::uint8_t> datagram)>;
    void setDatagramHandler(DatagramHandler handler);

    // DTLS, accepted connections, once ready: hands the receiving end (the peer's socket, from now
    // on connected to the peer alone, and the DTLS state) to a thread of the caller's own; see
    // DtlsReceiver. The listener stops reading the socket at once. From then on this connection
    // hears nothing from its peer: no datagrams, and no state report for the peer's close (the
    // receiver's reader sees it); sends fail; cancel() ends only this object (the receiver, when
    // destroyed, says goodbye to the peer). Null for any other connection, or one that is not
    // ready or has ended; one that could not connect its socket fails (reported as usual).
    std::unique_ptr<DtlsReceiver> detachReceiver();

    // The peer's address (IPv4-mapped IPv6 addresses are given in IPv4 form) and port; for an
    // outgoing connection the host given to make() until the socket is connected.
    QString remoteHost() const;
    quint16 remotePort() const;

    const NetworkParameters& parameters() const { return parameters_; }
    bool isDatagram() const { return parameters_.transport == NetworkParameters::Transport::udp; }

protected:
    explicit ChannelConnection(const NetworkParameters& parameters);

    // For the implementations, on the owner thread only.
    bool isEnded() const { return ended_; }
    bool isReady() const { return ready_; }
    QObject* context() const { return context_; }
    // Reports ready, or ends the connection with failed/cancelled (once; later reports are dropped).
    void report(const ConnectionState& state);
    // Runs fn on the owner thread in a later event-loop turn, if this connection still exists then.
    void post(std::function<void()> fn);
    void requireOwnerThread() const;
    // Accepted connections: bound to the listener's thread from creation, before start().
    void bindOwner(QObject* context);
    bool isStarted() const { return started_; }

    NetworkParameters parameters_;

private:
    virtual void doStart() = 0;
    virtual void doCancel() = 0;
    virtual void doSend(Bytes content, SendCompletion completion) = 0;
    virtual void doReceive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) = 0;
    virtual void doReceiveMessage(MessageCompletion completion) = 0;
    virtual void doSetDatagramHandler(DatagramHandler handler) = 0;
    virtual std::unique_ptr<DtlsReceiver> doDetachReceiver();
    virtual QString doRemoteHost() const = 0;
    virtual quint16 doRemotePort() const = 0;

    QObject* context_ = nullptr;
    QThread* owner_ = nullptr;
    StateHandler stateHandler_;
    bool started_ = false;
    bool ready_ = false;
    bool ended_ = false;
    std::optional<ConnectionState> heldReport_;  // reported before start()
};

}  // namespace quaverly
