/*
 * Serves the singer page over TLS and turns its WebSocket requests into BrowserSinger objects. An
 * accepted descriptor becomes an entry in connections_ with a deadline; onReadable then answers
 * its requests in turn or passes the socket to upgrade, and onWebSocket makes the singer once the
 * handshake is done. The public calls put their work on queue_, where the sockets live, while
 * notices and the result of listening go to the main queue. Callbacks hold the server weakly and
 * look connections up by id, so a late one finds nothing and does nothing.
 */
#include "web/SingerPageServer.h"

#include <QFile>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <cctype>

#include "web/BrowserSinger.h"
#include "web/HttpRequestHead.h"
#include "web/PageResponse.h"

namespace quaverly {

// Hands each accepted descriptor over as it is, so that the server decides about TLS and limits.
class PageListener : public QTcpServer {
public:
    // Must be set before listen(), because calling an empty std::function throws.
    std::function<void(qintptr)> onIncoming;

protected:
    void incomingConnection(qintptr descriptor) override { onIncoming(descriptor); }
};

// Bookkeeping for a socket that is not a singer's yet. The pointers do not own: the socket is a
// child of root_ and the timer a child of the socket, so erasing an entry destroys neither.
struct SingerPageServer::Connection {
    QSslSocket* socket = nullptr;
    QTimer* deadline = nullptr;
    int requests = 0;
};

namespace {
std::string lower(std::string text) {
    // Taken as unsigned char because tolower is undefined for negative values other than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}
}  // namespace

// The server must be owned by a shared_ptr: post and the callbacks use weak_from_this, and stop
// uses shared_from_this.
std::shared_ptr<SingerPageServer> SingerPageServer::make(Options options) {
    return std::shared_ptr<SingerPageServer>(new SingerPageServer(std::move(options)));
}

SingerPageServer::SingerPageServer(Options options)
    : options_(std::move(options)), queue_(std::make_unique<SerialQueue>("quaverly.web")) {
    // checkOrigin compares these with a lower-cased Host, so a capital letter left here would
    // never match.
    for (auto& name : options_.names) name = lower(name);
}

SingerPageServer::~SingerPageServer() {
    // Sockets and singers belong to the server's thread: they go there, before the thread ends.
    struct Remains {
        std::map<std::uint64_t, std::shared_ptr<BrowserSinger>> singers;
        std::map<std::uint64_t, std::unique_ptr<Connection>> connections;
    };
    // The map of unique_ptrs makes Remains impossible to copy; the shared_ptr lets a copyable
    // closure carry it.
    auto remains = std::make_shared<Remains>(Remains{std::move(singers_), std::move(connections_)});
    // Singers and connections go first and root last, since deleting root also destroys its child
    // sockets, to which they hold pointers.
    SerialQueue::retire(std::move(queue_), [root = root_, remains] {
        remains->singers.clear();
        remains->connections.clear();
        delete root;
    });
}

// Queued work does not keep the server alive: if it is gone when the work's turn comes, the work
// is skipped. While the work runs, `self` holds it.
void SingerPageServer::post(std::function<void(SingerPageServer&)> work) {
    std::weak_ptr<SingerPageServer> weak = weak_from_this();
    queue_->async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// onNotice is read and called on the main queue, so a handler should expect to run there.
void SingerPageServer::notice(std::string text) {
    std::weak_ptr<SingerPageServer> weak = weak_from_this();
    SerialQueue::main().async([weak, text = std::move(text)] {
        auto self = weak.lock();
        if (self && self->onNotice) self->onNotice(text);
    });
}

// Returns before the port is open; the outcome comes through onListening.
void SingerPageServer::start() {
    post([](SingerPageServer& server) { server.startOnQueue(); });
}

void SingerPageServer::stop(const std::string& message) {
    // Held strongly: the owner lets go right after this call, and the pages must still hear the
    // message and see their sockets close. The server goes a moment later, on its own thread.
    auto self = shared_from_this();
    queue_->async([self, message] {
        self->stopOnQueue(message);
        // The lambda is empty on purpose: its capture keeps the server alive until the timer has
        // fired, which gives the closing messages time to leave.
        QTimer::singleShot(closingGraceMs, self->queue_->context(), [self] {});
    });
}

void SingerPageServer::updateRoom(std::optional<RoomCodes::Invite> invite, bool full) {
    post([invite = std::move(invite), full](SingerPageServer& server) { server.codes_.update(invite, full); });
}

// Blocks the caller until the map has been read on the queue, where it is changed.
std::size_t SingerPageServer::connectionCount() const {
    std::size_t count = 0;
    queue_->sync([&] { count = connections_.size(); });
    return count;
}

std::size_t SingerPageServer::singerCount() const {
    std::size_t count = 0;
    queue_->sync([&] { count = singers_.size(); });
    return count;
}

void SingerPageServer::startOnQueue() {
    // A second start does nothing, and neither does one whose turn comes after a stop.
    if (root_ || stopped_) return;
    // Created here rather than in the constructor because a QObject belongs to the thread that
    // creates it. It is the parent of the listener, the WebSocket server and the sockets.
    root_ = new QObject;
    listener_ = new PageListener;
    listener_->setParent(root_);
    std::weak_ptr<SingerPageServer> weak = weak_from_this();
    listener_->onIncoming = [weak](qintptr descriptor) {
        if (auto self = weak.lock()) self->onIncoming(descriptor);
    };
    // The WebSocket server only speaks the protocol: TLS, limits and checks are ours, done
    // before a socket is handed to it.
    webSockets_ = new QWebSocketServer(QStringLiteral("Quaverly"), QWebSocketServer::NonSecureMode, root_);
    webSockets_->setHandshakeTimeout(std::chrono::milliseconds(firstRequestDeadlineMs));
    QObject::connect(webSockets_, &QWebSocketServer::newConnection, root_, [weak] {
        if (auto self = weak.lock()) self->onWebSocket();
    });

    std::optional<std::uint16_t> port;
    std::string error;
    if (listener_->listen(QHostAddress::Any, options_.port)) {
        // Read back from the listener because port 0 lets the system choose one; checkOrigin
        // compares the Host's port with this value.
        port_ = listener_->serverPort();
        port = port_;
    } else {
        error = "The singer page could not listen on port " + std::to_string(options_.port) + ": " +
                listener_->errorString().toStdString();
    }
    // Either the port is present and the error empty, or the port is absent and the error says
    // why.
    SerialQueue::main().async([weak, port, error] {
        auto self = weak.lock();
        if (self && self->onListening) self->onListening(port, error);
    });
}

void SingerPageServer::stopOnQueue(const std::string& message) {
    // Set before the rest, so that a handshake finishing later is aborted in onWebSocket instead
    // of becoming a singer.
    stopped_ = true;
    if (listener_) listener_->close();
    for (auto& [id, singer] : singers_) singer->end(message);
    while (!connections_.empty()) drop(connections_.begin()->first);
    // Closes the invite: its code joins the stale ones, so a proof checked during the grace period
    // gets no invite.
    codes_.update(std::nullopt, false);
}

// Ids only grow and the map is ordered by them, so the first entry is the oldest. Sockets handed
// to the WebSocket server have already left the map and are not dropped here.
void SingerPageServer::onIncoming(qintptr descriptor) {
    // The oldest connection that is not a singer yet gives way: a flood of idle connections
    // cannot keep a phone from loading the page for longer than their deadline.
    if (connections_.size() >= maximumConnections) drop(connections_.begin()->first);

    auto* socket = new QSslSocket(root_);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(options_.certificate.certificate);
    configuration.setPrivateKey(options_.certificate.key);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    // Browsers are not asked for a certificate of their own; a singer is recognized later, by the
    // proof checked through RoomCodes.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setSslConfiguration(configuration);

    const std::uint64_t id = ++lastID_;
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    connection->deadline = new QTimer(socket);
    connection->deadline->setSingleShot(true);
    std::weak_ptr<SingerPageServer> weak = weak_from_this();
    // Captures the id, not the socket or the entry: drop and onReadable look it up again and
    // return if it is gone.
    QObject::connect(connection->deadline, &QTimer::timeout, socket, [weak, id] {
        if (auto self = weak.lock()) self->drop(id);
    });
    QObject::connect(socket, &QSslSocket::readyRead, socket, [weak, id] {
        if (auto self = weak.lock()) self->onReadable(id);
    });
    QObject::connect(socket, &QSslSocket::disconnected, socket, [weak, id] {
        if (auto self = weak.lock()) self->drop(id);
    });
    QObject::connect(socket, &QSslSocket::errorOccurred, socket, [weak, id](QAbstractSocket::SocketError) {
        if (auto self = weak.lock()) self->drop(id);
    });
    // Covers the TLS handshake and the first request together. An incomplete head does not restart
    // it, so sending a byte now and then gains no time.
    connection->deadline->start(firstRequestDeadlineMs);
    connections_.emplace(id, std::move(connection));
    socket->startServerEncryption();
}

// Harmless for an unknown id. The entry is erased and the signals are cut before abort(), which
// would otherwise emit disconnected and come back here. deleteLater is needed because the call may
// come from one of the socket's own signals.
void SingerPageServer::drop(std::uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    QSslSocket* socket = it->second->socket;
    connections_.erase(it);
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    socket->deleteLater();
}

void SingerPageServer::onReadable(std::uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& connection = *it->second;
    QSslSocket* socket = connection.socket;
    // Requests on one connection are answered in turn (a browser may send the next before the
    // answer to the last has arrived).
    while (socket->bytesAvailable() > 0) {
        // Peeked, not read: an upgrade request goes to the WebSocket server as it came.
        const QByteArray bytes = socket->peek(qint64(HttpRequestHead::maximumSize) + 1);
        const auto parsed = HttpRequestHead::parse(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        using Status = HttpRequestHead::Status;
        // Nothing has been consumed, so the next readyRead judges the same bytes again together
        // with the new ones.
        if (parsed.status == Status::incomplete) return;
        if (parsed.status != Status::complete) {
            const bool tooLarge = parsed.status == Status::tooLarge;
            socket->write(PageResponse::refusal(tooLarge ? 431 : 400,
                                                tooLarge ? "Request Header Fields Too Large" : "Bad Request",
                                                tooLarge ? "The request head is too large." : "The request is malformed."));
            // Lets the written answer go out before closing, where abort() would throw it away.
            socket->disconnectFromHost();
            return;
        }
        logRequest(bytes.left(qsizetype(parsed.size)));
        const HttpRequestHead& head = *parsed.head;
        // Compared without the query, and before anything is read from the socket, because the
        // WebSocket server needs the request whole.
        if (head.path() == "/singer") {
            upgrade(id, connection, head);
            return;
        }
        // Takes exactly this head; a following request already in the buffer is left for the next
        // turn of the loop.
        socket->read(qint64(parsed.size));
        bool keepAlive = false;
        socket->write(PageResponse::forRequest(head, keepAlive));
        // The counter moves only for answers that would keep the connection, and the answer that
        // brings it to maximumRequests is the last.
        if (!keepAlive || ++connection.requests >= maximumRequests) {
            connection.deadline->start(idleDeadlineMs);  // bounds a peer that never reads the answer
            socket->disconnectFromHost();
            return;
        }
        connection.deadline->start(idleDeadlineMs);
    }
}

bool SingerPageServer::checkOrigin(const HttpRequestHead& head, std::string& why) const {
    const auto host = head.field("host");
    const auto origin = head.field("origin");
    if (!origin) {
        why = "The singer page's WebSocket only answers a page that says where it comes from (no Origin).";
        return false;
    }
    if (!host) {
        why = "The request does not name the computer (no Host).";
        return false;
    }
    const std::string authority = lower(*host);
    // The last colon, because an IPv6 address has colons of its own: "[::1]:8443" splits into
    // "[::1]" and "8443". A Host without a port never matches.
    const auto colon = authority.rfind(':');
    const bool portMatches = colon != std::string::npos && authority.substr(colon + 1) == std::to_string(port_);
    std::string name = colon == std::string::npos ? authority : authority.substr(0, colon);
    // The brackets belong to the notation, not to the address: "[::1]" is looked up as "::1".
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    const bool known = std::find(options_.names.begin(), options_.names.end(), name) != options_.names.end();
    if (!portMatches || !known || lower(*origin) != "https://" + authority) {
        why = "The singer page's WebSocket only answers the page this computer serves (a foreign Origin).";
        return false;
    }
    return true;
}

void SingerPageServer::upgrade(std::uint64_t id, Connection& connection, const HttpRequestHead& head) {
    QSslSocket* socket = connection.socket;
    auto refuse = [&](int status, const char* reason, const std::string& text) {
        notice("Singer page refused a WebSocket from " + socket->peerAddress().toString().toStdString() + ": " + text);
        // The request was only peeked and is still in the buffer; discarding it keeps it from
        // being parsed and answered again.
        socket->read(socket->bytesAvailable());
        socket->write(PageResponse::refusal(status, reason, text));
        connection.deadline->start(idleDeadlineMs);
        socket->disconnectFromHost();
    };
    std::string why;
    if (head.method != "GET" || !head.fieldHasToken("upgrade", "websocket") ||
        !head.fieldHasToken("connection", "upgrade")) {
        refuse(400, "Bad Request", "Only a WebSocket is served at this address.");
        return;
    }
    if (!checkOrigin(head, why)) {
        refuse(403, "Forbidden", why);
        return;
    }
    if (stopped_ || singers_.size() >= maximumSingers) {
        refuse(503, "Service Unavailable", "The computer is not taking singers from the page right now.");
        return;
    }
    // From here on the WebSocket server owns the socket; our handlers and deadline let go.
    auto it = connections_.find(id);
    // Keeps the entry alive after the erase, since `connection` refers to it and its timer is
    // still to be deleted.
    std::unique_ptr<Connection> kept = std::move(it->second);
    connections_.erase(it);
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    // Disconnecting the socket does not silence the timer, whose signal has the timer as its
    // sender; deleting it does.
    delete kept->deadline;
    // The request is still unread in the socket, so the WebSocket server sees it from its first
    // byte and does the handshake itself.
    webSockets_->handleConnection(socket);
}

void SingerPageServer::onWebSocket() {
    // One signal may stand for several finished handshakes, so the queue is emptied.
    while (QWebSocket* socket = webSockets_->nextPendingConnection()) {
        socket->setParent(root_);
        if (stopped_) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const std::uint64_t id = ++lastID_;
        std::weak_ptr<SingerPageServer> weak = weak_from_this();
        // The server owns the singers, so hooks holding it strongly would form a cycle and neither
        // would be freed.
        BrowserSinger::Hooks hooks;
        hooks.check = [weak](const Bytes& nonce, const Bytes& mac) {
            auto self = weak.lock();
            // Without a server the answer is the default result, Match::none with no invite.
            return self ? self->codes_.check(nonce, mac) : RoomCodes::Result{};
        };
        hooks.post = [weak](std::function<void()> work) {
            if (auto self = weak.lock()) self->queue_->async(std::move(work));
        };
        hooks.notice = [weak](std::string text) {
            if (auto self = weak.lock()) self->notice(std::move(text));
        };
        hooks.finished = [weak, id] {
            if (auto self = weak.lock()) self->singers_.erase(id);
        };
        auto singer = BrowserSinger::make(socket, std::move(hooks));
        // Entered before start(), so that a singer finishing right away finds its entry to erase;
        // the local pointer keeps it alive until start() returns.
        singers_.emplace(id, singer);
        singer->start();
    }
}

// An empty path turns logging off, and a file that cannot be opened is passed over without a
// notice, so logging never affects the answer.
void SingerPageServer::logRequest(const QByteArray& head) const {
    if (options_.requestLog.isEmpty()) return;
    QFile file(options_.requestLog);
    if (file.open(QIODevice::Append)) file.write(head + "\n");
}

}  // namespace quaverly
