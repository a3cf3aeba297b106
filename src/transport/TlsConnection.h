/*
 * Declares the stream connection that puts one QSslSocket behind the ChannelConnection interface.
 * The overrides take the callers' requests, the private handlers take the socket's signals, and
 * both meet in the two queues. No member is guarded by a lock, so this state relies on being used
 * from the socket's thread.
 */
#pragma once
// TLS 1.2 PSK over TCP, both ends: outgoing connections and connections accepted by TlsListener.
// Internal to the channel layer; use ChannelConnection.
#include <QPointer>
#include <deque>

#include "transport/ChannelConnection.h"

class QSslSocket;
class QTimer;
class QSslPreSharedKeyAuthenticator;

namespace quaverly {

class TlsConnection final : public ChannelConnection {
    // make_shared needs a public constructor; this private type steers callers to the factories,
    // which ensure the shared ownership that shared_from_this needs.
    struct Tag {};

public:
    static std::shared_ptr<TlsConnection> outgoing(const QString& host, quint16 port, const NetworkParameters& parameters);
    // Takes over an accepted TCP socket (descriptor) on the listener's thread.
    static std::shared_ptr<TlsConnection> accepted(qintptr descriptor, QObject* listenerContext,
                                                   const NetworkParameters& parameters);

    TlsConnection(Tag, const NetworkParameters& parameters);
    ~TlsConnection() override;

private:
    // maximum caps what one completion gets; the rest stays in the socket for the next receive.
    struct PendingReceive {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveCompletion completion;
    };
    struct PendingSend {
        Bytes content;
        SendCompletion completion;
    };

    void doStart() override;
    void doCancel() override;
    void doSend(Bytes content, SendCompletion completion) override;
    void doReceive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void doReceiveMessage(MessageCompletion completion) override;
    void doSetDatagramHandler(DatagramHandler handler) override;
    QString doRemoteHost() const override;
    quint16 doRemotePort() const override;

    void makeSocket();
    void armDeadline();
    void onPreSharedKey(QSslPreSharedKeyAuthenticator* authenticator);
    void onEncrypted();
    void onError();
    void onDisconnected();
    void fail(const QString& text, ConnectionFailure failure = ConnectionFailure::other);
    void pump();
    void schedulePump();
    void write(Bytes content, SendCompletion completion);
    void failPending(const QString& text);
    void releaseSocket(bool graceful);

    bool serverSide_ = false;
    // The requested target at first for outgoing connections, replaced by the peer's address after
    // the handshake.
    QString host_;
    quint16 port_ = 0;
    QPointer<QSslSocket> socket_;
    QPointer<QTimer> deadline_;
    std::deque<PendingReceive> receives_;
    std::deque<PendingSend> sends_;  // waiting for the handshake
    // Set only after ready and never reset, so receives issued after the last byte complete at
    // once, empty and complete.
    bool streamEnded_ = false;
    bool pumpScheduled_ = false;
};

}  // namespace quaverly
