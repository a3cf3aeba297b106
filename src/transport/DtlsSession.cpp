#include "transport/QtDisposal.h"
#include "transport/DtlsSession.h"

#include <QDtls>
#include <QSslPreSharedKeyAuthenticator>
#include <QTimer>
#include <QUdpSocket>

#include "core/Contract.h"
#include "transport/DtlsRecord.h"
#include "transport/SslConfiguration.h"

namespace quaverly {

DtlsSession::DtlsSession(const NetworkParameters& parameters) : ChannelConnection(parameters) {}

DtlsSession::~DtlsSession() {
    dispose(deadline_);
    dispose(dtls_);
}

bool DtlsSession::isEncrypted() const {
    return dtls_ && dtls_->isConnectionEncrypted();
}

void DtlsSession::beginSession(bool serverMode, const QHostAddress& address, quint16 port) {
    auto* dtls = new QDtls(serverMode ? QSslSocket::SslServerMode : QSslSocket::SslClientMode);
    dtls_ = dtls;
    dtls->setDtlsConfiguration(sslConfiguration(parameters_));
    dtls->setPeer(address, port);
    std::weak_ptr<DtlsSession> weak = std::static_pointer_cast<DtlsSession>(shared_from_this());
    QObject::connect(dtls, &QDtls::pskRequired, dtls, [weak](QSslPreSharedKeyAuthenticator* authenticator) {
        if (auto self = weak.lock())
            self->onPreSharedKey(authenticator);
    });
    // Retransmission of a lost flight; the overall deadline below is what ends a hopeless handshake.
    QObject::connect(dtls, &QDtls::handshakeTimeout, dtls, [weak] {
        auto self = weak.lock();
        if (!self || self->isEnded() || !self->dtls_ || !self->socket())
            return;
        self->dtls_->handleTimeout(self->socket());
    });

    auto* timer = new QTimer();
    deadline_ = timer;
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [weak] {
        if (auto self = weak.lock())
            if (!self->isEncrypted())
                self->fail(QStringLiteral("The DTLS handshake did not complete in time"), ConnectionFailure::handshake);
    });
    timer->start(int(parameters_.handshakeTimeout.count()));
}

void DtlsSession::onPreSharedKey(QSslPreSharedKeyAuthenticator* authenticator) {
    const QByteArray identity(reinterpret_cast<const char*>(parameters_.identity.data()),
                              qsizetype(parameters_.identity.size()));
    const QByteArray key(reinterpret_cast<const char*>(parameters_.presharedKey.data()),
                         qsizetype(parameters_.presharedKey.size()));
    if (dtls_ && dtls_->sslMode() == QSslSocket::SslServerMode) {
        if (authenticator->identity() == identity)
            authenticator->setPreSharedKey(key);
        return;
    }
    authenticator->setIdentity(identity);
    authenticator->setPreSharedKey(key);
}

void DtlsSession::startClientHandshake() {
    if (!dtls_->doHandshake(socket()))
        afterHandshakeStep();
}

void DtlsSession::continueHandshake(const QByteArray& datagram) {
    dtls_->doHandshake(socket(), datagram);
    afterHandshakeStep();
}

void DtlsSession::afterHandshakeStep() {
    if (isEnded() || !dtls_)
        return;
    if (dtls_->isConnectionEncrypted()) {
        dispose(deadline_);
        deadline_.clear();
        report(ConnectionState::ready());
        if (isEnded())
            return;
        auto waiting = std::move(sends_);
        sends_.clear();
        for (auto& [content, completion] : waiting)
            write(content, completion);
        scheduleDeliver();
        return;
    }
    switch (dtls_->dtlsError()) {
    case QDtlsError::NoError:
    case QDtlsError::TlsNonFatalError:
        return;  // waiting for the peer's next flight (or a stray datagram was ignored)
    default:
        fail(dtls_->dtlsErrorString(), ConnectionFailure::handshake);
    }
}

void DtlsSession::handleDatagram(const QByteArray& datagram) {
    if (isEnded() || !dtls_)
        return;
    if (!dtls_->isConnectionEncrypted()) {
        continueHandshake(datagram);
        return;
    }
    if (!DtlsRecord::fitsEstablishedConnection(datagram))
        return;  // not from our peer's DTLS engine; passing it on could silence the connection
    const QByteArray plain = dtls_->decryptDatagram(socket(), datagram);
    if (!plain.isEmpty() && datagramHandler_ && datagrams_.empty() && isStarted()) {
        // The handler may end this connection or drop the last reference to it.
        auto keep = shared_from_this();
        auto handler = datagramHandler_;
        handler(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plain.constData()),
                                              std::size_t(plain.size())));
        return;
    }
    if (!plain.isEmpty()) {
        if (datagrams_.size() == maximumQueuedDatagrams)
            datagrams_.pop_front();
        datagrams_.emplace_back(plain.begin(), plain.end());
        scheduleDeliver();
        return;
    }
    const QDtlsError error = dtls_->dtlsError();
    if (error == QDtlsError::RemoteClosedConnectionError) {
        fail(QStringLiteral("The peer closed the connection"), ConnectionFailure::peerClosed);
        return;
    }
    if (error == QDtlsError::TlsFatalError) {
        fail(dtls_->dtlsErrorString());
        return;
    }
    if (DtlsRecord::isEmptyApplicationRecord(datagram)) {
        // A zero-length application record: the peer sent an empty datagram. OpenSSL consumes such
        // a record without a word, exactly as it drops one that fails authentication, and Qt's
        // DTLS API offers no way to tell the two apart. It is delivered as an empty datagram: it
        // carries no content either way, and receivers treat an empty datagram as nothing to use.
        if (datagrams_.size() == maximumQueuedDatagrams)
            datagrams_.pop_front();
        datagrams_.emplace_back();
        scheduleDeliver();
        return;
    }
    // Anything else (a record that failed authentication, a retransmitted handshake flight) was
    // dropped by the DTLS layer, as it should be.
}

QDtls* DtlsSession::handOffSession() {
    if (isEnded() || !isEncrypted()) return nullptr;
    QDtls* dtls = dtls_;
    dtls_.clear();
    // Its handlers run on this thread and hold this connection: none may fire once it is gone.
    QObject::disconnect(dtls, nullptr, dtls, nullptr);
    dispose(deadline_);
    deadline_.clear();
    datagrams_.clear();
    datagramHandler_ = nullptr;
    handedOff_ = true;
    endError_ = QStringLiteral("The connection's receiving end was handed to another thread");
    failPending(*endError_);
    return dtls;
}

void DtlsSession::fail(const QString& text, ConnectionFailure failure) {
    if (isEnded())
        return;
    endSession(false);
    report(ConnectionState::failed(text, failure));
    endError_ = text;
    failPending(text);
}

void DtlsSession::doCancel() {
    endSession(true);
    endError_ = QStringLiteral("The connection was cancelled");
    failPending(*endError_);
}

void DtlsSession::endSession(bool sendAlert) {
    dispose(deadline_);
    deadline_.clear();
    QDtls* dtls = dtls_;
    dtls_.clear();
    if (dtls) {
        QPointer<QUdpSocket> udp = socket();
        dispose(dtls, [dtls, udp, sendAlert] {
            if (!udp)
                return;
            if (dtls->isConnectionEncrypted()) {
                if (sendAlert)
                    dtls->shutdown(udp);
            } else if (dtls->handshakeState() == QDtls::HandshakeInProgress) {
                dtls->abortHandshake(udp);
            }
        });
    }
    datagrams_.clear();
    datagramHandler_ = nullptr;
    releaseTransport();
}

void DtlsSession::failPending(const QString& text) {
    auto receives = std::move(receives_);
    receives_.clear();
    auto sends = std::move(sends_);
    sends_.clear();
    if (!context())
        return;
    for (auto& completion : receives)
        post([completion = std::move(completion), text] { completion(std::nullopt, text); });
    for (auto& [content, completion] : sends)
        if (completion)
            post([completion = std::move(completion), text] { completion(text); });
}

void DtlsSession::doSend(Bytes content, SendCompletion completion) {
    if (isEnded() || handedOff_) {
        if (completion && context())
            post([completion = std::move(completion), text = endError_.value_or(QStringLiteral("The connection is closed"))] {
                completion(text);
            });
        return;
    }
    if (!isEncrypted()) {
        sends_.emplace_back(std::move(content), std::move(completion));
        return;
    }
    write(content, completion);
}

void DtlsSession::write(const Bytes& content, const SendCompletion& completion) {
    std::optional<QString> error;
    // OpenSSL never emits a zero-length application record (SSL_write of 0 bytes sends nothing),
    // so an empty datagram cannot be produced here: the send completes without putting anything
    // on the wire. Receiving one from a peer that can send it works (see handleDatagram).
    if (!content.empty()) {
        const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(content.data()),
                                                        qsizetype(content.size()));
        if (dtls_->writeDatagramEncrypted(socket(), data) < 0)
            error = dtls_->dtlsErrorString();
    }
    if (completion)
        post([completion, error] { completion(error); });
}

void DtlsSession::doReceive(std::size_t, std::size_t, ReceiveCompletion) {
    QUAVERLY_REQUIRE(false, "receive(minimum, maximum) on a DTLS connection");
}

void DtlsSession::doReceiveMessage(MessageCompletion completion) {
    if (isEnded() || handedOff_) {
        if (context())
            post([completion = std::move(completion), text = endError_.value_or(QStringLiteral("The connection is closed"))] {
                completion(std::nullopt, text);
            });
        return;
    }
    receives_.push_back(std::move(completion));
    scheduleDeliver();
}

void DtlsSession::doSetDatagramHandler(DatagramHandler handler) {
    QUAVERLY_REQUIRE(!handler || receives_.empty(), "no receive is pending when a datagram handler is set");
    datagramHandler_ = std::move(handler);
    scheduleDeliver();
}

void DtlsSession::scheduleDeliver() {
    if (deliverScheduled_ || (receives_.empty() && !datagramHandler_) || datagrams_.empty() || !isStarted())
        return;
    deliverScheduled_ = true;
    post([this] {
        deliverScheduled_ = false;
        deliver();
    });
}

void DtlsSession::deliver() {
    // The caller holds a strong reference; a completion may cancel or ask again.
    while (!isEnded() && datagramHandler_ && !datagrams_.empty()) {
        Bytes datagram = std::move(datagrams_.front());
        datagrams_.pop_front();
        auto handler = datagramHandler_;
        handler(datagram);
    }
    while (!isEnded() && !receives_.empty() && !datagrams_.empty()) {
        auto completion = std::move(receives_.front());
        receives_.pop_front();
        Bytes datagram = std::move(datagrams_.front());
        datagrams_.pop_front();
        completion(std::move(datagram), std::nullopt);
    }
}

}  // namespace quaverly
