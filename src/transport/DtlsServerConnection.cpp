/*
 * The server end of a DTLS session, which shares its hub's socket with other peers. accept()
 * builds it from a verified ClientHello and starts the handshake at once. Later the connection
 * either releases its place in the hub or hands its DTLS state and hub reference to a
 * DtlsReceiver.
 */
#include "transport/DtlsServerConnection.h"

#include <QDtls>

#include "transport/DtlsReceiver.h"
#include "transport/DtlsSocketHub.h"
#include "transport/HostAddressText.h"

namespace quaverly {

std::shared_ptr<DtlsServerConnection> DtlsServerConnection::accept(std::shared_ptr<DtlsSocketHub> hub,
                                                                   QObject* listenerContext, const QHostAddress& address,
                                                                   quint16 port, const QByteArray& verifiedHello,
                                                                   const NetworkParameters& parameters) {
    auto connection = std::make_shared<DtlsServerConnection>(Tag{}, std::move(hub), address, port, parameters);
    // The owner is bound first, then the session begun, since the hello needs a session to
    // continue.
    connection->bindOwner(listenerContext);
    connection->beginSession(true, address, port);
    connection->continueHandshake(verifiedHello);
    return connection;
}

DtlsServerConnection::DtlsServerConnection(Tag, std::shared_ptr<DtlsSocketHub> hub, const QHostAddress& address,
                                           quint16 port, const NetworkParameters& parameters)
    : DtlsSession(parameters), hub_(std::move(hub)), address_(address), port_(port) {}

DtlsServerConnection::~DtlsServerConnection() {
    endSession(false);
}

void DtlsServerConnection::doStart() {
    // The handshake began when the peer's verified ClientHello arrived; its reports were held.
}

bool DtlsServerConnection::isHandshaking() const {
    return !isEnded() && dtls_ && !dtls_->isConnectionEncrypted();
}

QUdpSocket* DtlsServerConnection::socket() const {
    return hub_ ? hub_->socket() : nullptr;
}

void DtlsServerConnection::releaseTransport() {
    // Moving the reference out first makes a repeated call do nothing, while the local copy keeps
    // the hub alive through forget().
    if (auto hub = std::move(hub_)) {
        hub_.reset();
        hub->forget(address_, port_, this);
    }
}

std::unique_ptr<DtlsReceiver> DtlsServerConnection::doDetachReceiver() {
    if (!hub_ || !isEncrypted()) return nullptr;
    // Done before the DTLS state is given up, so that on failure the session still belongs to this
    // connection when it fails.
    const int descriptor = hub_->handOver(address_, port_);
    if (descriptor < 0) {
        fail(QStringLiteral("Could not connect the UDP socket to the peer"));
        return nullptr;
    }
    QDtls* dtls = handOffSession();
    if (!dtls) return nullptr;
    // With hub_ empty, socket() returns null and releaseTransport() no longer tells the hub to
    // forget this peer.
    auto hub = std::move(hub_);
    hub_.reset();
    // Fetched in its own statement because the hub is moved away in the call below.
    QUdpSocket* writer = hub->socket();
    return std::make_unique<DtlsReceiver>(std::move(hub), dtls, writer, descriptor, address_, port_);
}

QString DtlsServerConnection::doRemoteHost() const {
    return hostAddressText(address_);
}

quint16 DtlsServerConnection::doRemotePort() const {
    return port_;
}

}  // namespace quaverly
