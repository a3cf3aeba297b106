/*
 * Decrypts one peer's datagrams with the DTLS state taken over from its connection. A caller
 * checks the sender with isFromPeer, then passes the datagram to open, which filters it by its
 * record headers before decrypting. The reference to the hub keeps the socket and writer available
 * meanwhile.
 */
#include "transport/DtlsReceiver.h"

#include <QDtls>
#include <QPointer>
#include <QUdpSocket>
#include <openssl/err.h>

#include "transport/DtlsRecord.h"
#include "transport/DtlsSocketHub.h"
#include "transport/QtDisposal.h"

namespace quaverly {

DtlsReceiver::DtlsReceiver(std::shared_ptr<DtlsSocketHub> hub, QDtls* dtls, QUdpSocket* writer, int descriptor,
                           const QHostAddress& peer, quint16 peerPort)
    : hub_(std::move(hub)), dtls_(dtls), writer_(writer), descriptor_(descriptor), peerPort_(peerPort) {
    // IPv4 becomes ten zero bytes, FF FF and the four address bytes, the form that
    // Source::mappedAddress() returns.
    const Q_IPV6ADDR bytes = peer.toIPv6Address();
    std::copy(std::begin(bytes.c), std::end(bytes.c), peerAddress_.begin());
}

DtlsReceiver::~DtlsReceiver() {
    // The disposal callback captures copies, not this, so it does not depend on the receiver still
    // existing.
    QDtls* dtls = dtls_;
    QPointer<QUdpSocket> udp = writer_;
    const bool closed = closed_;
    dispose(dtls, [dtls, udp, closed] {
        if (udp && !closed && dtls->isConnectionEncrypted()) dtls->shutdown(udp);
    });
    hub_.reset();
}

bool DtlsReceiver::isFromPeer(const DatagramPort::Source& from) const noexcept {
    return from.port() == peerPort_ && from.mappedAddress() == peerAddress_;
}

DtlsReceiver::Outcome DtlsReceiver::open(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t>& plain) {
    if (closed_) return Outcome::nothing;
    const QByteArray record =
        QByteArray::fromRawData(reinterpret_cast<const char*>(datagram.data()), qsizetype(datagram.size()));
    if (!DtlsRecord::fitsEstablishedConnection(record)) return Outcome::nothing;
    // Kept in a member because the caller's span points into it. An empty result is ambiguous, so
    // the engine's error tells a close or fatal failure from a record with nothing to deliver.
    plain_ = dtls_->decryptDatagram(writer_, record);
    Outcome outcome = Outcome::nothing;
    if (!plain_.isEmpty()) {
        plain = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plain_.constData()),
                                              std::size_t(plain_.size()));
        outcome = Outcome::datagram;
    } else if (dtls_->dtlsError() == QDtlsError::RemoteClosedConnectionError) {
        closed_ = true;
        outcome = Outcome::closed;
    } else if (dtls_->dtlsError() == QDtlsError::TlsFatalError) {
        outcome = Outcome::failed;
    }
    // Anything else (an empty record, one that failed authentication, a retransmitted flight the
    // engine answered) carries nothing for the receiver. OpenSSL's per-thread error queue is left
    // clean for the next record.
    ERR_clear_error();
    return outcome;
}

}  // namespace quaverly
