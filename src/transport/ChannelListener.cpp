/*
 * Common half of a listener: it holds the handlers, the lifecycle flags and the service
 * advertisement, while the TLS or DTLS subclass does the socket work. start() records the context
 * and its thread, then calls doStart(); results come back through report(), new peers through
 * offer(). ended_ gates both: once cancel() or a failed report has set it, reports are dropped and
 * offered connections are cancelled.
 */
#include "transport/ChannelListener.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include "core/Contract.h"
#include "transport/AvahiAdvertiser.h"
#include "transport/DtlsListener.h"
#include "transport/TlsListener.h"

namespace quaverly {

std::shared_ptr<ChannelListener> ChannelListener::make(const NetworkParameters& parameters) {
    if (parameters.transport == NetworkParameters::Transport::tcp)
        return std::make_shared<TlsListener>(parameters);
    return std::make_shared<DtlsListener>(parameters);
}

ChannelListener::ChannelListener(const NetworkParameters& parameters) : parameters_(parameters) {}

// The derived part is already gone here, so doCancel() is out of reach; dropping a listener
// without cancel() reports nothing.
ChannelListener::~ChannelListener() {
    if (advertiser_)
        advertiser_->stop();
}

// owner_ stays null until start(), so the setters pass this check from whichever thread prepares
// the listener.
void ChannelListener::requireOwnerThread() const {
    QUAVERLY_REQUIRE(owner_ == nullptr || owner_ == QThread::currentThread(),
                     "a channel listener is used only on the thread it was started on");
}

void ChannelListener::setService(std::optional<DnsService> service) {
    requireOwnerThread();
    QUAVERLY_REQUIRE(!started_, "the service is set before start()");
    QUAVERLY_REQUIRE(!service || parameters_.transport == NetworkParameters::Transport::tcp,
                     "only a TCP listener carries a DNS-SD service");
    service_ = std::move(service);
}

void ChannelListener::setStateHandler(StateHandler handler) {
    requireOwnerThread();
    stateHandler_ = std::move(handler);
}

void ChannelListener::setNewConnectionHandler(NewConnectionHandler handler) {
    requireOwnerThread();
    newConnectionHandler_ = std::move(handler);
}

void ChannelListener::setServiceHandler(ServiceHandler handler) {
    requireOwnerThread();
    serviceHandler_ = std::move(handler);
}

void ChannelListener::start(QObject* context) {
    QUAVERLY_REQUIRE(context != nullptr, "start needs a context object");
    QUAVERLY_REQUIRE(!started_, "a listener is started once");
    QUAVERLY_REQUIRE(context->thread() == QThread::currentThread(),
                     "start runs on the thread of its context object");
    context_ = context;
    owner_ = QThread::currentThread();
    started_ = true;
    // A listener cancelled before start() opens no socket and reports nothing.
    if (ended_)
        return;
    doStart();
}

void ChannelListener::cancel() {
    requireOwnerThread();
    if (ended_)
        return;
    ended_ = true;
    stopAdvertising();
    doCancel();
    // post() needs context_, which is null before start().
    if (started_)
        post([this] {
            // Looked up when the queued call runs, so clearing the handler right after cancel()
            // still suppresses the report. The copy keeps the function alive if it replaces itself
            // while running.
            if (auto handler = stateHandler_)
                handler(ListenerState::cancelled());
        });
}

std::optional<quint16> ChannelListener::port() const {
    requireOwnerThread();
    return port_;
}

void ChannelListener::report(const ListenerState& state) {
    if (ended_)
        return;
    // port_ is set before the handler runs, so the handler can already call port().
    if (state.kind == ListenerState::Kind::ready) {
        port_ = state.port;
        startAdvertising(state.port);
    } else {
        ended_ = true;
        stopAdvertising();
    }
    if (auto handler = stateHandler_)
        handler(state);
}

void ChannelListener::offer(std::shared_ptr<ChannelConnection> connection) {
    auto handler = newConnectionHandler_;
    if (ended_ || !handler) {
        connection->cancel();
        return;
    }
    handler(std::move(connection));
}

void ChannelListener::post(std::function<void()> fn) {
    QUAVERLY_REQUIRE(context_ != nullptr, "a started listener");
    // A queued call does not keep the listener alive: if the last reference goes first, fn is
    // skipped, which is what makes capturing a bare this in cancel() valid.
    std::weak_ptr<ChannelListener> weak = weak_from_this();
    QMetaObject::invokeMethod(
        context_,
        [weak, fn = std::move(fn)] {
            if (auto self = weak.lock())
                fn();
        },
        Qt::QueuedConnection);
}

void ChannelListener::startAdvertising(quint16 port) {
    // A repeated ready report keeps the existing advertiser, with the port it was given first.
    if (!service_ || advertiser_)
        return;
    // The listener owns the advertiser, so a strong reference in its callback could form a cycle.
    std::weak_ptr<ChannelListener> weak = weak_from_this();
    advertiser_ = AvahiAdvertiser::make(context_, service_->name, service_->type, port,
                                        [weak](const ServiceState& state) {
                                            auto self = weak.lock();
                                            if (!self || self->ended_)
                                                return;
                                            if (auto handler = self->serviceHandler_)
                                                handler(state);
                                        });
}

void ChannelListener::stopAdvertising() {
    if (advertiser_) {
        advertiser_->stop();
        advertiser_.reset();
    }
}

}  // namespace quaverly
