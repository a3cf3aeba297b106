#include "transport/QtDisposal.h"
#include "transport/DtlsSocketHub.h"

#include <openssl/err.h>

#include "transport/ChannelListener.h"
#include "transport/DtlsRecord.h"
#include "transport/DtlsServerConnection.h"
#include "transport/HostAddressText.h"
#include "transport/SslConfiguration.h"

namespace quaverly {

namespace {
constexpr int receiveBufferBytes = 1 << 20;
}

DtlsSocketHub::DtlsSocketHub(QObject* context, const NetworkParameters& parameters)
    : context_(context), parameters_(parameters) {}

DtlsSocketHub::~DtlsSocketHub() {
    // Never deleted at once: the hub may end inside the port's own read (a peer's last datagram).
    dispose(port_);
}

std::variant<quint16, QString> DtlsSocketHub::open() {
    auto opened = DatagramPort::open(receiveBufferBytes, parameters_.ports);
    if (auto* text = std::get_if<QString>(&opened))
        return *text;
    port_ = std::get<std::unique_ptr<DatagramPort>>(opened).release();
    std::weak_ptr<DtlsSocketHub> weak = weak_from_this();
    port_->setHandler([weak](std::span<const std::uint8_t> datagram, const DatagramPort::Source& from) {
        auto self = weak.lock();
        if (!self)
            return;
        self->route(QByteArray::fromRawData(reinterpret_cast<const char*>(datagram.data()), qsizetype(datagram.size())),
                    from);
        // OpenSSL keeps its errors in one queue per thread, and Qt's cookie verifier leaves there
        // what it found wrong with a malformed ClientHello. The next TLS read on this thread (a
        // singer's control channel) would take that as its own fatal error and drop the singer:
        // whatever a stranger's datagram left behind goes with it.
        ERR_clear_error();
    });
    return port_->port();
}

DtlsSocketHub::PeerKey DtlsSocketHub::keyOf(const QHostAddress& address, quint16 port) {
    const Q_IPV6ADDR bytes = plainHostAddress(address).toIPv6Address();
    PeerKey key{{}, port};
    std::copy(std::begin(bytes.c), std::end(bytes.c), key.address.begin());
    return key;
}

void DtlsSocketHub::forget(const QHostAddress& address, quint16 port, const DtlsServerConnection* connection) {
    const auto it = peers_.find(keyOf(address, port));
    if (it == peers_.end())
        return;
    const auto current = it->second.lock();
    if (!current || current.get() == connection)
        peers_.erase(it);
}

int DtlsSocketHub::handOver(const QHostAddress& address, quint16 port) {
    if (!port_) return -1;
    admit_ = nullptr;
    port_->stopReading();
    return port_->connectTo(address, port) ? port_->descriptor() : -1;
}

int DtlsSocketHub::handshakesInProgress() const {
    int count = 0;
    for (const auto& [key, weak] : peers_)
        if (auto peer = weak.lock(); peer && peer->isHandshaking())
            ++count;
    return count;
}

void DtlsSocketHub::route(const QByteArray& datagram, const DatagramPort::Source& from) {
    const auto it = peers_.find(PeerKey{from.mappedAddress(), from.port()});
    std::shared_ptr<DtlsServerConnection> peer;
    if (it != peers_.end()) {
        peer = it->second.lock();
        if (!peer || peer->isEnded()) {
            peers_.erase(it);
            peer.reset();
        }
    }
    const bool hello = DtlsRecord::isInitialClientHello(datagram);
    if (peer) {
        // An established connection is never replaced or disturbed by a new handshake from its
        // address: anyone on the path can send one, and only the peer's own close (or its
        // owner's time-out) may end it. A device that restarted on the same port is admitted once
        // the old connection has ended.
        if (!(hello && peer->isEncrypted()))
            peer->receiveDatagram(datagram);
        return;
    }
    if (!hello)
        return;  // not the start of a handshake from a peer we do not know: ignore
    admitNew(datagram, plainHostAddress(from.hostAddress()), from.port());
}

void DtlsSocketHub::admitNew(const QByteArray& datagram, const QHostAddress& address, quint16 port) {
    if (!admit_ || (accepting_ && !accepting_()))
        return;
    // A bounded amount of handshake work: further ClientHellos are dropped and retransmitted later.
    if (handshakesInProgress() >= ChannelListener::maximumPendingHandshakes)
        return;
    if (!verifier_.verifyClient(socket(), datagram, address, port))
        return;  // answered with a cookie request (or not a usable ClientHello)
    auto connection = DtlsServerConnection::accept(shared_from_this(), context_, address, port,
                                                   verifier_.verifiedHello(), parameters_);
    if (connection->isEnded())
        return;
    peers_[keyOf(address, port)] = connection;
    if (auto admit = admit_)
        admit(std::move(connection));
}

}  // namespace quaverly
