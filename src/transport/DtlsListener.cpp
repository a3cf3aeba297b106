/*
 * Runs one socket hub for the listener and offers it the connections the hub admits. The hub's
 * callbacks hold weak pointers because accepted connections share the hub, which can therefore
 * outlive the listener. The outcome of starting is posted, not reported from inside doStart.
 */
#include "transport/DtlsListener.h"

#include "transport/DtlsServerConnection.h"
#include "transport/DtlsSocketHub.h"

namespace quaverly {

DtlsListener::DtlsListener(const NetworkParameters& parameters) : ChannelListener(parameters) {}

DtlsListener::~DtlsListener() {
    if (hub_)
        hub_->stopAccepting();
}

void DtlsListener::doStart() {
    hub_ = std::make_shared<DtlsSocketHub>(context(), parameters_);
    const auto opened = hub_->open();
    if (const auto* text = std::get_if<QString>(&opened)) {
        hub_.reset();
        post([this, text = *text] { report(ListenerState::failed(text)); });
        return;
    }
    const quint16 port = std::get<quint16>(opened);
    std::weak_ptr<DtlsListener> weak = std::static_pointer_cast<DtlsListener>(shared_from_this());
    hub_->setAdmit([weak](std::shared_ptr<DtlsServerConnection> connection) {
        if (auto self = weak.lock())
            self->offer(std::move(connection));
        else
            connection->cancel();
    });
    // Without anyone to take a new connection, a ClientHello costs no cookie and no handshake.
    hub_->setAccepting([weak] {
        auto self = weak.lock();
        return self && !self->isEnded() && self->hasNewConnectionHandler();
    });
    post([this, port] { report(ListenerState::ready(port)); });
}

void DtlsListener::doCancel() {
    if (hub_) {
        hub_->stopAccepting();
        // Drops the listener's reference only; connections still holding the hub keep it alive.
        hub_.reset();
    }
}

}  // namespace quaverly
