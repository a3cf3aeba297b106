/*
 * Drives one pre-shared-key TLS stream on a QSslSocket, turning its signals into connection states
 * and completions. An outgoing connection makes its socket when started, an accepted one as soon
 * as it takes over the descriptor. Sends issued before the handshake ends wait in sends_ until
 * onEncrypted writes them; receives wait in receives_ until pump finds enough bytes or the end of
 * the stream. Failure and cancellation both release the socket first and then settle whatever
 * still waits, while a peer's orderly close leaves the connection readable.
 */
#include "transport/QtDisposal.h"
#include "transport/TlsConnection.h"

#include <QNetworkProxy>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include "core/Contract.h"
#include "transport/HostAddressText.h"
#include "transport/SslConfiguration.h"

namespace quaverly {

namespace {
// A socket being closed gracefully gets this long to flush and say goodbye before it is aborted.
constexpr int closeGraceMs = 2000;

// The TLS errors depend on the moment: SslInternalError counts as handshake while ready is false,
// but as other once the connection has been ready.
ConnectionFailure failureOf(QAbstractSocket::SocketError error, bool ready) {
    switch (error) {
    case QAbstractSocket::HostNotFoundError: return ConnectionFailure::hostNotFound;
    case QAbstractSocket::ConnectionRefusedError: return ConnectionFailure::refused;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return ready ? ConnectionFailure::other : ConnectionFailure::handshake;
    default: return ConnectionFailure::other;
    }
}
}  // namespace

// Only stores the target. The socket is made in doStart, so it belongs to the thread that starts
// the connection.
std::shared_ptr<TlsConnection> TlsConnection::outgoing(const QString& host, quint16 port,
                                                       const NetworkParameters& parameters) {
    auto connection = std::make_shared<TlsConnection>(Tag{}, parameters);
    connection->host_ = host;
    connection->port_ = port;
    return connection;
}

std::shared_ptr<TlsConnection> TlsConnection::accepted(qintptr descriptor, QObject* listenerContext,
                                                       const NetworkParameters& parameters) {
    auto connection = std::make_shared<TlsConnection>(Tag{}, parameters);
    connection->serverSide_ = true;
    connection->bindOwner(listenerContext);
    connection->makeSocket();
    // A failed takeover still returns a connection, never null, with the failure already reported
    // on it.
    if (!connection->socket_->setSocketDescriptor(descriptor)) {
        connection->fail(QStringLiteral("Could not take over the accepted socket: %1").arg(connection->socket_->errorString()));
        return connection;
    }
    // This socket is already connected, so the option is set here; the connected handler in
    // makeSocket does it for outgoing ones.
    connection->socket_->setSocketOption(QAbstractSocket::LowDelayOption, parameters.noDelay ? 1 : 0);
    connection->host_ = hostAddressText(connection->socket_->peerAddress());
    connection->port_ = connection->socket_->peerPort();
    // The peer has a bounded time to complete its handshake, whether or not anyone started us yet.
    connection->armDeadline();
    return connection;
}

TlsConnection::TlsConnection(Tag, const NetworkParameters& parameters) : ChannelConnection(parameters) {}

// Aborts instead of closing gracefully. Completions still queued are destroyed without being
// called.
TlsConnection::~TlsConnection() {
    releaseSocket(false);
}

// Needs shared_from_this, so it can run only once a shared_ptr owns the object, not from the
// constructor. The handlers hold the connection weakly, so the socket does not keep it alive; the
// lock taken inside each handler keeps it alive until that handler returns, even if a completion
// drops the last outside reference.
void TlsConnection::makeSocket() {
    auto* socket = new QSslSocket();
    socket_ = socket;
    // Peers are on the local network: never through a proxy (nor ask the system for one).
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setSslConfiguration(sslConfiguration(parameters_));
    std::weak_ptr<TlsConnection> weak = std::static_pointer_cast<TlsConnection>(shared_from_this());
    // Every signal is handled on the socket's (= owner's) thread, so the authenticator handed to
    // the pre-shared-key handler is used while it is valid.
    QObject::connect(socket, &QSslSocket::preSharedKeyAuthenticationRequired, socket,
                     [weak](QSslPreSharedKeyAuthenticator* authenticator) {
                         if (auto self = weak.lock())
                             self->onPreSharedKey(authenticator);
                     });
    // For an outgoing connection the deadline starts here, so looking up the host and connecting
    // over TCP do not use up handshake time.
    QObject::connect(socket, &QSslSocket::connected, socket, [weak] {
        if (auto self = weak.lock()) {
            self->socket_->setSocketOption(QAbstractSocket::LowDelayOption, self->parameters_.noDelay ? 1 : 0);
            self->armDeadline();
        }
    });
    QObject::connect(socket, &QSslSocket::encrypted, socket, [weak] {
        if (auto self = weak.lock())
            self->onEncrypted();
    });
    QObject::connect(socket, &QSslSocket::errorOccurred, socket, [weak](QAbstractSocket::SocketError) {
        if (auto self = weak.lock())
            self->onError();
    });
    QObject::connect(socket, &QSslSocket::readyRead, socket, [weak] {
        if (auto self = weak.lock())
            self->pump();
    });
    QObject::connect(socket, &QSslSocket::disconnected, socket, [weak] {
        if (auto self = weak.lock())
            self->onDisconnected();
    });
}

// A second call while a timer exists changes nothing, so the time already running is not extended.
void TlsConnection::armDeadline() {
    if (deadline_ || isReady() || isEnded())
        return;
    auto* timer = new QTimer();
    deadline_ = timer;
    timer->setSingleShot(true);
    std::weak_ptr<TlsConnection> weak = std::static_pointer_cast<TlsConnection>(shared_from_this());
    QObject::connect(timer, &QTimer::timeout, timer, [weak] {
        if (auto self = weak.lock())
            if (!self->isReady())
                self->fail(QStringLiteral("The TLS handshake did not complete in time"), ConnectionFailure::handshake);
    });
    timer->start(int(parameters_.handshakeTimeout.count()));
}

// An accepted connection already has its socket and a running deadline, and only begins the server
// handshake here. Its socket_ is null if the descriptor could not be taken over.
void TlsConnection::doStart() {
    if (serverSide_) {
        if (socket_)
            socket_->startServerEncryption();
        return;
    }
    makeSocket();
    socket_->connectToHostEncrypted(host_, port_);
}

void TlsConnection::onPreSharedKey(QSslPreSharedKeyAuthenticator* authenticator) {
    // Built from pointer and size, so a zero byte inside the identity or key does not cut it
    // short.
    const QByteArray identity(reinterpret_cast<const char*>(parameters_.identity.data()),
                              qsizetype(parameters_.identity.size()));
    const QByteArray key(reinterpret_cast<const char*>(parameters_.presharedKey.data()),
                         qsizetype(parameters_.presharedKey.size()));
    if (serverSide_) {
        // A peer naming another key gets none: the handshake then fails (unknown identity).
        if (authenticator->identity() == identity)
            authenticator->setPreSharedKey(key);
        return;
    }
    authenticator->setIdentity(identity);
    authenticator->setPreSharedKey(key);
}

void TlsConnection::onEncrypted() {
    if (isEnded())
        return;
    dispose(deadline_);
    deadline_.clear();
    // An outgoing connection may have been given a host name; from here on it reports the address
    // it actually reached.
    if (!serverSide_) {
        host_ = hostAddressText(socket_->peerAddress());
        port_ = socket_->peerPort();
    }
    // Reporting ready may lead the owner to end the connection, hence the second isEnded check
    // before anything is written.
    report(ConnectionState::ready());
    if (isEnded())
        return;
    auto waiting = std::move(sends_);
    sends_.clear();
    for (auto& send : waiting)
        write(std::move(send.content), std::move(send.completion));
    // Receives issued before ready did not schedule a pump, so they are served from here.
    pump();
}

void TlsConnection::onError() {
    if (isEnded() || !socket_)
        return;
    // A peer closing after ready is the normal end of the stream, not a failure. The disconnected
    // signal may bring the same close again, which only sets the flag once more and pumps.
    if (socket_->error() == QAbstractSocket::RemoteHostClosedError && isReady()) {
        onDisconnected();
        return;
    }
    if (socket_->error() == QAbstractSocket::RemoteHostClosedError)
        fail(QStringLiteral("The peer closed the connection during the TLS handshake"), ConnectionFailure::handshake);
    else
        fail(socket_->errorString(), failureOf(socket_->error(), isReady()));
}

void TlsConnection::onDisconnected() {
    if (isEnded())
        return;
    if (!isReady()) {
        fail(QStringLiteral("The peer closed the connection during the TLS handshake"), ConnectionFailure::handshake);
        return;
    }
    // The peer ended its stream: whatever it sent is still readable; receivers then see isComplete.
    streamEnded_ = true;
    pump();
}

// The first failure wins; later ones return at once. The socket is released before the state is
// reported, so a handler reacting to the failure finds it already gone.
void TlsConnection::fail(const QString& text, ConnectionFailure failure) {
    if (isEnded())
        return;
    releaseSocket(false);
    report(ConnectionState::failed(text, failure));
    failPending(text);
}

void TlsConnection::doCancel() {
    releaseSocket(true);
    failPending(QStringLiteral("The connection was cancelled"));
}

// Empties both queues before posting, so each completion is settled once. A receive must have a
// completion, while a send may come without one.
void TlsConnection::failPending(const QString& text) {
    auto receives = std::move(receives_);
    receives_.clear();
    auto sends = std::move(sends_);
    sends_.clear();
    if (!context())
        return;  // never started: nobody is waiting
    for (auto& receive : receives)
        post([completion = std::move(receive.completion), text] { completion({}, false, text); });
    for (auto& send : sends)
        post([completion = std::move(send.completion), text] {
            if (completion)
                completion(text);
        });
}

// Clears the members first, so a repeated call finds nothing left to release.
void TlsConnection::releaseSocket(bool graceful) {
    dispose(deadline_);
    deadline_.clear();
    QSslSocket* socket = socket_;
    socket_.clear();
    if (!socket)
        return;
    // Cuts the handlers made in makeSocket, so closing or aborting below cannot come back as
    // onError or onDisconnected.
    QObject::disconnect(socket, nullptr, socket, nullptr);
    if (graceful && isUsableHere(socket) && socket->thread() == QThread::currentThread() &&
        socket->state() == QAbstractSocket::ConnectedState && socket->isEncrypted()) {
        // Let queued bytes and the close_notify go out, then drop the socket; abort a peer that
        // does not take them. Meanwhile the context holds it, so it never outlives its queue.
        if (QObject* holder = context(); holder && holder->thread() == socket->thread())
            socket->setParent(holder);
        // From here the socket looks after its own deletion: the first of disconnect, error or the
        // grace timer triggers it. The timer uses the socket as context, so it does not fire once
        // the socket is gone.
        QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QSslSocket::errorOccurred, socket, &QObject::deleteLater);
        QTimer::singleShot(closeGraceMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        // Comes last because it can emit disconnected at once when nothing is left to write, and
        // the deletion handlers must be in place by then.
        socket->disconnectFromHost();
        return;
    }
    dispose(socket, [socket] { socket->abort(); });
}

void TlsConnection::doSend(Bytes content, SendCompletion completion) {
    if (isEnded()) {
        if (completion && context())
            post([completion = std::move(completion)] { completion(QStringLiteral("The connection is closed")); });
        return;
    }
    if (!isReady()) {
        sends_.push_back({std::move(content), std::move(completion)});
        return;
    }
    write(std::move(content), std::move(completion));
}

// A completion without an error means the socket accepted the bytes into its buffer, not that the
// peer received them. Empty content succeeds without a write as long as the socket is connected.
void TlsConnection::write(Bytes content, SendCompletion completion) {
    std::optional<QString> error;
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState)
        error = QStringLiteral("The peer closed the connection");
    else if (!content.empty()) {
        const qint64 written = socket_->write(reinterpret_cast<const char*>(content.data()), qint64(content.size()));
        if (written != qint64(content.size()))
            error = socket_->errorString();
    }
    if (completion)
        post([completion = std::move(completion), error] { completion(error); });
}

void TlsConnection::doReceive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
    if (isEnded()) {
        if (context())
            post([completion = std::move(completion)] {
                completion({}, false, QStringLiteral("The connection is closed"));
            });
        return;
    }
    receives_.push_back({minimum, maximum, std::move(completion)});
    schedulePump();
}

void TlsConnection::doSetDatagramHandler(DatagramHandler) {
    // TLS over TCP is a byte stream without message boundaries, so asking for datagrams or whole
    // messages breaks the contract.
    QUAVERLY_REQUIRE(false, "a datagram handler on a TLS connection");
}

void TlsConnection::doReceiveMessage(MessageCompletion) {
    QUAVERLY_REQUIRE(false, "receiveMessage on a TLS connection");
}

// Several receives issued in a row share one posted pump, which serves them in order. Before ready
// nothing is scheduled, since onEncrypted pumps itself.
void TlsConnection::schedulePump() {
    if (pumpScheduled_ || !isReady())
        return;
    pumpScheduled_ = true;
    post([this] {
        pumpScheduled_ = false;
        pump();
    });
}

// Serves receives strictly in order. With minimum 4 and maximum 10, 3 available bytes keep the
// front receive waiting, while 25 give it 10 and leave 15 for the next. Once the stream has ended
// the minimum no longer counts, so 3 leftover bytes are delivered.
void TlsConnection::pump() {
    // Callers hold a strong reference; a completion may cancel or issue new receives.
    while (!isEnded() && isReady() && socket_ && !receives_.empty()) {
        const auto available = std::size_t(socket_->bytesAvailable());
        auto& front = receives_.front();
        // Keeps a receive with minimum 0 from completing empty while the stream is still open.
        if (available == 0 && !streamEnded_)
            return;
        if (available < front.minimum && !streamEnded_)
            return;
        Bytes data(std::min(available, front.maximum));
        if (!data.empty()) {
            const qint64 got = socket_->read(reinterpret_cast<char*>(data.data()), qint64(data.size()));
            // A failed read returns -1; clamping it to 0 avoids resizing to a huge unsigned size.
            data.resize(std::size_t(std::max<qint64>(got, 0)));
        }
        // Checked after the read: with 12 bytes left and a maximum of 10, the first receive gets
        // 10 and false, the next gets 2 and true.
        const bool complete = streamEnded_ && socket_->bytesAvailable() == 0;
        // Moved out and popped before the call, because the completion may cancel or add receives.
        // Otherwise a cancel would settle this receive a second time, and front could dangle.
        auto completion = std::move(front.completion);
        receives_.pop_front();
        completion(std::move(data), complete, std::nullopt);
        if (complete) {
            // The stream is over: later receives only learn that.
            if (!receives_.empty()) {
                for (auto& receive : receives_)
                    post([completion = std::move(receive.completion)] { completion({}, true, std::nullopt); });
                receives_.clear();
            }
            return;
        }
    }
}

QString TlsConnection::doRemoteHost() const {
    return host_;
}

quint16 TlsConnection::doRemotePort() const {
    return port_;
}

}  // namespace quaverly
