#pragma once
// What both ends of a DTLS channel share: one QDtls session over a UDP socket, the handshake with
// its deadline, datagram receive and send. The client owns its socket (DtlsClientConnection); the
// server's accepted connections share their listener's socket (DtlsServerConnection).
#include <QByteArray>
#include <QHostAddress>
#include <QPointer>
#include <deque>

#include "transport/ChannelConnection.h"

class QDtls;
class QTimer;
class QUdpSocket;
class QSslPreSharedKeyAuthenticator;

namespace quaverly {

class DtlsSession : public ChannelConnection {
public:
    ~DtlsSession() override;

    // How many datagrams are kept for a receiver that has not asked yet; beyond that the oldest go.
    static constexpr std::size_t maximumQueuedDatagrams = 512;

    bool isEncrypted() const;

protected:
    explicit DtlsSession(const NetworkParameters& parameters);

    // Creates the QDtls session on the current thread for the given peer and arms the deadline.
    void beginSession(bool serverMode, const QHostAddress& address, quint16 port);
    // A datagram from the peer: a handshake step or an application record.
    void handleDatagram(const QByteArray& datagram);
    void startClientHandshake();
    void continueHandshake(const QByteArray& datagram);
    void fail(const QString& text, ConnectionFailure failure = ConnectionFailure::other);
    void endSession(bool sendAlert);

    // For detachReceiver: takes the established DTLS state away from this connection, which from
    // then on receives nothing and fails its sends. Null when there is none.
    QDtls* handOffSession();
    bool isHandedOff() const { return handedOff_; }

    virtual QUdpSocket* socket() const = 0;
    virtual void releaseTransport() = 0;

    QPointer<QDtls> dtls_;

private:
    void doCancel() override;
    void doSend(Bytes content, SendCompletion completion) override;
    void doReceive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void doReceiveMessage(MessageCompletion completion) override;
    void doSetDatagramHandler(DatagramHandler handler) override;

    void onPreSharedKey(QSslPreSharedKeyAuthenticator* authenticator);
    void afterHandshakeStep();
    void deliver();
    void scheduleDeliver();
    void write(const Bytes& content, const SendCompletion& completion);
    void failPending(const QString& text);

    QPointer<QTimer> deadline_;
    std::deque<Bytes> datagrams_;
    std::deque<MessageCompletion> receives_;
    DatagramHandler datagramHandler_;  // when set, datagrams go there as they come
    std::deque<std::pair<Bytes, SendCompletion>> sends_;  // waiting for the handshake
    bool deliverScheduled_ = false;
    bool handedOff_ = false;
    std::optional<QString> endError_;  // why receives now fail
};

}  // namespace quaverly
