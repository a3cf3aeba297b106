#pragma once
// The receiving end of an established, accepted DTLS connection, taken off its listener's thread
// (ChannelConnection::detachReceiver) so that a thread of its own can read and decrypt the peer's
// datagrams: the peer's UDP socket, connected to that peer alone, and the connection's DTLS state.
//
// Threading: made and destroyed on the connection's owner thread; in between, descriptor(),
// isFromPeer() and open() belong to one receiving thread, and nothing else touches the DTLS state
// (the owner thread sends nothing on it). Hand it over and back through something that orders the
// two threads (a queue with release and acquire, a join).
#include <QByteArray>
#include <QHostAddress>
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "transport/DatagramPort.h"

class QDtls;
class QUdpSocket;

namespace quaverly {

class DtlsSocketHub;

class DtlsReceiver {
public:
    enum class Outcome {
        datagram,  // `plain` holds the peer's content
        nothing,   // not for the receiver: a forged or stray record, a retransmitted flight, an empty record
        closed,    // the peer's close alert: the channel is over
        failed,    // the DTLS engine gave up on the connection
    };

    DtlsReceiver(std::shared_ptr<DtlsSocketHub> hub, QDtls* dtls, QUdpSocket* writer, int descriptor,
                 const QHostAddress& peer, quint16 peerPort);
    // Owner thread. Says goodbye (a DTLS close alert) to a peer that has not closed, then releases
    // the DTLS state and, with the last reference to it, the socket.
    ~DtlsReceiver();
    DtlsReceiver(const DtlsReceiver&) = delete;
    DtlsReceiver& operator=(const DtlsReceiver&) = delete;

    // Receiving thread: the socket to wait on and read.
    int descriptor() const noexcept { return descriptor_; }
    // Whether a datagram read from the socket came from the peer. The socket is connected to the
    // peer, so the kernel drops everybody else's; only what was queued before that can differ.
    bool isFromPeer(const DatagramPort::Source& from) const noexcept;
    // Receiving thread: one datagram as read from the socket. A datagram that could not come from
    // the peer's DTLS engine never reaches it (one forged record must not silence the connection).
    // `plain` stays valid until the next call.
    Outcome open(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t>& plain);

private:
    std::shared_ptr<DtlsSocketHub> hub_;  // keeps the socket (and the writer) open
    QDtls* dtls_;
    QUdpSocket* writer_;
    int descriptor_;
    std::array<std::uint8_t, 16> peerAddress_;  // IPv6 form, IPv4 mapped
    quint16 peerPort_;
    QByteArray plain_;
    bool closed_ = false;
};

}  // namespace quaverly
