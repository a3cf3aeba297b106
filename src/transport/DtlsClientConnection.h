#pragma once
// DTLS 1.2 PSK over UDP, the connecting end: its own UDP socket and QDtls session.
// Internal to the channel layer; use ChannelConnection.
#include <QHostAddress>
#include <QPointer>

#include "transport/DtlsSession.h"

class QUdpSocket;

namespace quaverly {

class DtlsClientConnection final : public DtlsSession {
    struct Tag {};

public:
    static std::shared_ptr<DtlsClientConnection> make(const QString& host, quint16 port, const NetworkParameters& parameters);
    DtlsClientConnection(Tag, const QString& host, quint16 port, const NetworkParameters& parameters);
    ~DtlsClientConnection() override;

private:
    void doStart() override;
    QString doRemoteHost() const override;
    quint16 doRemotePort() const override;
    QUdpSocket* socket() const override;
    void releaseTransport() override;

    void connectTo(const QHostAddress& address);
    void onReadyRead();

    QString host_;
    quint16 port_ = 0;
    QHostAddress address_;
    QPointer<QUdpSocket> socket_;
    QByteArray buffer_;
};

}  // namespace quaverly
