#pragma once
// Accepts secure channels: TLS 1.2 over TCP or DTLS 1.2 over UDP, on a port the system picks, keyed
// by NetworkParameters. Optionally advertises a DNS-SD service while it is ready (control listener).
//
// Threading: owned through std::shared_ptr; start(context) binds it to context's thread (the calling
// thread); every handler runs there and every public call after start() must be made there.
//
//   auto listener = ChannelListener::make(*parameters);
//   listener->setService(DnsService{});                 // "Quaverly", "_quaverly._tcp"; control only
//   listener->setStateHandler([](const ListenerState& s) { ready: s.port; failed: s.error });
//   listener->setNewConnectionHandler([](std::shared_ptr<ChannelConnection> c) {
//       c->setStateHandler(...); c->start(hostContext);  // or c->cancel()
//   });
//   listener->start(hostContext);
//   ...
//   listener->setStateHandler(nullptr); listener->setNewConnectionHandler(nullptr); listener->cancel();
//
// New connections are handed over as soon as the peer is seen (TCP accepted; for DTLS, once its
// ClientHello passed cookie verification), before their handshake: the receiver starts them (or
// cancels them); they report ready when the handshake is done, failed when it fails or its deadline
// passes. Without a new-connection handler, incoming peers are refused (DTLS: before any cookie or
// handshake work).
//
// DTLS: one UDP socket per listener; at most maximumPendingHandshakes handshakes at a time (further
// ClientHellos are dropped); a new handshake from the address and port of an established connection
// is ignored (that connection ends only by its peer's close or its owner), one from the address of
// an ended connection arrives as a new one. Accepted connections keep working after the listener is
// cancelled.
//
// DNS-SD problems (no daemon, the daemon going away) are reported to the service handler and
// retried; they never affect the listener.
#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <optional>

#include "transport/ChannelConnection.h"
#include "transport/NetworkParameters.h"

class QObject;
class QThread;

namespace quaverly {

struct ListenerState {
    enum class Kind { ready, failed, cancelled };
    Kind kind = Kind::ready;
    quint16 port = 0;  // ready only
    QString error;     // failed only

    static ListenerState ready(quint16 port) { return {Kind::ready, port, {}}; }
    static ListenerState failed(QString text) { return {Kind::failed, 0, std::move(text)}; }
    static ListenerState cancelled() { return {Kind::cancelled, 0, {}}; }
};

struct DnsService {
    QString name = QStringLiteral("Quaverly");
    QString type = QStringLiteral("_quaverly._tcp");
};

struct ServiceState {
    enum class Kind { published, failed };
    Kind kind = Kind::published;
    QString name;   // published: the name in use (a clash makes the daemon pick another)
    QString error;  // failed: why; publishing is retried
};

class ChannelListener : public std::enable_shared_from_this<ChannelListener> {
public:
    using StateHandler = std::function<void(const ListenerState&)>;
    using NewConnectionHandler = std::function<void(std::shared_ptr<ChannelConnection>)>;
    using ServiceHandler = std::function<void(const ServiceState&)>;

    static constexpr int maximumPendingHandshakes = 8;

    static std::shared_ptr<ChannelListener> make(const NetworkParameters& parameters);
    virtual ~ChannelListener();
    ChannelListener(const ChannelListener&) = delete;
    ChannelListener& operator=(const ChannelListener&) = delete;

    // Before start(): a DNS-SD service to publish while ready (TCP listeners only).
    void setService(std::optional<DnsService> service);

    // nullptr clears. May be called before start() and from inside a handler.
    void setStateHandler(StateHandler handler);
    void setNewConnectionHandler(NewConnectionHandler handler);
    void setServiceHandler(ServiceHandler handler);

    // Binds to context's thread (the calling thread), opens the socket on any free port (all
    // interfaces) and reports ready(port) or failed(text). Once only.
    void start(QObject* context);

    // Stops accepting, withdraws the service, reports cancelled if a state handler is still set.
    // Idempotent. Connections already handed over are not affected.
    void cancel();

    // The bound port once ready.
    std::optional<quint16> port() const;

    const NetworkParameters& parameters() const { return parameters_; }

protected:
    explicit ChannelListener(const NetworkParameters& parameters);

    bool isEnded() const { return ended_; }
    QObject* context() const { return context_; }
    void report(const ListenerState& state);
    void offer(std::shared_ptr<ChannelConnection> connection);  // to the new-connection handler, or cancelled
    bool hasNewConnectionHandler() const { return bool(newConnectionHandler_); }
    void post(std::function<void()> fn);
    void requireOwnerThread() const;

    NetworkParameters parameters_;
    std::optional<quint16> port_;

private:
    virtual void doStart() = 0;  // opens the socket; reports ready or failed
    virtual void doCancel() = 0;

    void startAdvertising(quint16 port);
    void stopAdvertising();

    QObject* context_ = nullptr;
    QThread* owner_ = nullptr;
    StateHandler stateHandler_;
    NewConnectionHandler newConnectionHandler_;
    ServiceHandler serviceHandler_;
    std::optional<DnsService> service_;
    std::shared_ptr<class AvahiAdvertiser> advertiser_;
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace quaverly
