#pragma once
// One accepted DTLS peer of a DtlsListener: its QDtls session over the listener's shared UDP socket.
// Internal to the channel layer; use ChannelConnection.
#include <memory>

#include "transport/DtlsSession.h"

namespace quaverly {

class DtlsSocketHub;

class DtlsServerConnection final : public DtlsSession {
    struct Tag {};

public:
    // Starts the server handshake with the ClientHello that passed cookie verification.
    static std::shared_ptr<DtlsServerConnection> accept(std::shared_ptr<DtlsSocketHub> hub, QObject* listenerContext,
                                                        const QHostAddress& address, quint16 port,
                                                        const QByteArray& verifiedHello,
                                                        const NetworkParameters& parameters);
    DtlsServerConnection(Tag, std::shared_ptr<DtlsSocketHub> hub, const QHostAddress& address, quint16 port,
                         const NetworkParameters& parameters);
    ~DtlsServerConnection() override;

    // From the hub, for datagrams of this peer.
    void receiveDatagram(const QByteArray& datagram) { handleDatagram(datagram); }
    bool isHandshaking() const;
    using ChannelConnection::isEnded;

private:
    void doStart() override;
    QString doRemoteHost() const override;
    quint16 doRemotePort() const override;
    QUdpSocket* socket() const override;
    void releaseTransport() override;
    std::unique_ptr<DtlsReceiver> doDetachReceiver() override;

    std::shared_ptr<DtlsSocketHub> hub_;
    QHostAddress address_;
    quint16 port_ = 0;
};

}  // namespace quaverly
