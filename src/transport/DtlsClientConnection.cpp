/*
 * The client end of a DTLS session over a UDP socket of its own. Starting resolves the host if it
 * is not a literal address, then binds the socket, begins the session and starts the handshake.
 * From then on, readyRead passes the peer's datagrams to handleDatagram. The lookup and socket
 * callbacks hold weak pointers, so neither keeps the connection alive.
 */
#include "transport/QtDisposal.h"
#include "transport/DtlsClientConnection.h"

#include <QNetworkProxy>
#include <QDtls>
#include <QHostInfo>
#include <QUdpSocket>

#include "transport/HostAddressText.h"

namespace quaverly {

namespace {
// 1 MiB (1,048,576 bytes) requested from the system, to hold bursts while the thread is busy.
constexpr int receiveBufferBytes = 1 << 20;
}

std::shared_ptr<DtlsClientConnection> DtlsClientConnection::make(const QString& host, quint16 port,
                                                                 const NetworkParameters& parameters) {
    return std::make_shared<DtlsClientConnection>(Tag{}, host, port, parameters);
}

DtlsClientConnection::DtlsClientConnection(Tag, const QString& host, quint16 port, const NetworkParameters& parameters)
    : DtlsSession(parameters), host_(host), port_(port) {}

DtlsClientConnection::~DtlsClientConnection() {
    // Called here because this class's overrides of socket() and releaseTransport() can no longer
    // be reached from a base destructor.
    endSession(false);
}

QUdpSocket* DtlsClientConnection::socket() const {
    return socket_;
}

void DtlsClientConnection::doStart() {
    const QHostAddress literal(host_);
    if (!literal.isNull()) {
        connectTo(literal);
        return;
    }
    std::weak_ptr<DtlsClientConnection> weak = std::static_pointer_cast<DtlsClientConnection>(shared_from_this());
    QHostInfo::lookupHost(host_, context(), [weak](const QHostInfo& info) {
        auto self = weak.lock();
        // The lookup may finish after the connection has ended or been destroyed.
        if (!self || self->isEnded())
            return;
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            self->fail(QStringLiteral("Could not resolve %1: %2").arg(self->host_, info.errorString()),
                       ConnectionFailure::hostNotFound);
            return;
        }
        // The first address is the one used; the others are not tried.
        self->connectTo(info.addresses().constFirst());
    });
}

void DtlsClientConnection::connectTo(const QHostAddress& address) {
    // onReadyRead puts sender addresses through the same function, so the two compare in one form.
    address_ = plainHostAddress(address);
    auto* socket = new QUdpSocket();
    socket_ = socket;
    // Keeps an application-wide Qt proxy from applying to this socket.
    socket->setProxy(QNetworkProxy::NoProxy);
    const QHostAddress local = address_.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress(QHostAddress::AnyIPv6)
                                                                                    : QHostAddress(QHostAddress::AnyIPv4);
    if (!socket->bind(local, 0)) {
        fail(QStringLiteral("Could not open a UDP socket: %1").arg(socket->errorString()));
        return;
    }
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, receiveBufferBytes);
    std::weak_ptr<DtlsClientConnection> weak = std::static_pointer_cast<DtlsClientConnection>(shared_from_this());
    QObject::connect(socket, &QUdpSocket::readyRead, socket, [weak] {
        if (auto self = weak.lock())
            self->onReadyRead();
    });
    beginSession(false, address_, port_);
    startClientHandshake();
}

void DtlsClientConnection::onReadyRead() {
    // Tested every round because releaseTransport() clears socket_, which may happen while a
    // datagram is being handled.
    while (socket_ && socket_->hasPendingDatagrams()) {
        const qint64 size = socket_->pendingDatagramSize();
        if (size < 0)
            break;
        if (buffer_.size() < size)
            buffer_.resize(size);
        QHostAddress from;
        quint16 fromPort = 0;
        // An empty datagram must also be read to leave the queue; got is then 0 and it is skipped.
        const qint64 got = socket_->readDatagram(buffer_.data(), size, &from, &fromPort);
        if (got <= 0 || isEnded())
            continue;
        // Only the peer we talk to; anything else on this port is noise.
        if (fromPort != port_ || plainHostAddress(from) != address_)
            continue;
        // A view into buffer_ without a copy; the next read overwrites it.
        handleDatagram(QByteArray::fromRawData(buffer_.constData(), qsizetype(got)));
    }
}

void DtlsClientConnection::releaseTransport() {
    QUdpSocket* socket = socket_;
    // Cleared before disposal, so socket() returns null from here on.
    socket_.clear();
    if (socket)
        dispose(socket, [socket] { socket->close(); });
}

QString DtlsClientConnection::doRemoteHost() const {
    return address_.isNull() ? host_ : address_.toString();
}

quint16 DtlsClientConnection::doRemotePort() const {
    return port_;
}

}  // namespace quaverly
