#include "transport/QtDisposal.h"
#include "transport/TlsListener.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include "transport/TlsConnection.h"

namespace quaverly {

// Hands every accepted descriptor to its owner instead of queueing a QTcpSocket: the owner wraps
// it in a TlsConnection whose handshake runs under that connection's own deadline and reports.
class TlsAcceptor final : public QTcpServer {
public:
    explicit TlsAcceptor(std::function<void(qintptr)> onIncoming) : onIncoming_(std::move(onIncoming)) {}

protected:
    void incomingConnection(qintptr descriptor) override { onIncoming_(descriptor); }

private:
    std::function<void(qintptr)> onIncoming_;
};

TlsListener::TlsListener(const NetworkParameters& parameters) : ChannelListener(parameters) {}

TlsListener::~TlsListener() {
    if (TlsAcceptor* server = server_)
        dispose(server, [server] { server->close(); });
}

void TlsListener::doStart() {
    std::weak_ptr<TlsListener> weak = std::static_pointer_cast<TlsListener>(shared_from_this());
    auto* server = new TlsAcceptor([weak](qintptr descriptor) {
        if (auto self = weak.lock()) {
            self->onIncoming(descriptor);
        } else {
            QTcpSocket closer;
            if (closer.setSocketDescriptor(descriptor))
                closer.abort();
        }
    });
    server_ = server;
    server->setProxy(QNetworkProxy::NoProxy);
    bool listening = false;
    for (const std::uint16_t port : parameters_.ports.order())
        if ((listening = server->listen(QHostAddress::Any, port))) break;
    if (!listening) {
        const QString text = parameters_.ports.any()
                                 ? QStringLiteral("Could not open a TCP listener: %1").arg(server->errorString())
                                 : QStringLiteral("Could not open a TCP listener: no port from %1 is free")
                                       .arg(QString::fromStdString(parameters_.ports.text()));
        server->deleteLater();
        server_.clear();
        post([this, text] { report(ListenerState::failed(text)); });
        return;
    }
    const quint16 port = server->serverPort();
    post([this, port] { report(ListenerState::ready(port)); });
}

void TlsListener::doCancel() {
    if (TlsAcceptor* server = server_)
        dispose(server, [server] { server->close(); });
    server_.clear();
}

void TlsListener::onIncoming(qintptr descriptor) {
    // Wrapped even when nobody wants it, so the descriptor has an owner that closes it on cancel.
    auto connection = TlsConnection::accepted(descriptor, context(), parameters_);
    if (isEnded() || !hasNewConnectionHandler()) {
        connection->cancel();
        return;
    }
    offer(std::move(connection));
}

}  // namespace quaverly
