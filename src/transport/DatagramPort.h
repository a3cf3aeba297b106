#pragma once
// A UDP socket bound to a free port on every interface, read in batches straight from the kernel
// (one recvmmsg call for up to a batch of datagrams, no size query or peek per datagram, no address
// object unless asked for). A voice stream brings hundreds of datagrams a second, and Qt's datagram
// reading costs three system calls and a re-armed notifier for each of them.
//
// Sending goes through writer(): a QUdpSocket on the same socket that belongs to no thread, so that
// it never watches the socket for reading itself. It is what the DTLS layer writes its records and
// handshake flights to.
//
// Lives on the thread that opened it; delete it there, or through dispose().
#include <QObject>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>

#include "transport/PortRange.h"

#include <netinet/in.h>
#include <sys/socket.h>

class QHostAddress;
class QSocketNotifier;
class QUdpSocket;

namespace quaverly {

class DatagramBatch;

class DatagramPort final : public QObject {
public:
    // Where a datagram came from, as the kernel gave it.
    struct Source {
        sockaddr_storage address;
        // The sender's address in IPv6 form (IPv4 senders mapped), for keying peers without an
        // address object.
        std::array<std::uint8_t, 16> mappedAddress() const;
        quint16 port() const;
        QHostAddress hostAddress() const;
    };
    using Handler = std::function<void(std::span<const std::uint8_t> datagram, const Source& from)>;

    // The largest datagram taken; longer ones are dropped whole (no peer of ours sends one: the
    // largest is a voice packet of about 550 bytes).
    static constexpr std::size_t maximumDatagramSize = 4096;
    // How many datagrams one wake-up reads before it lets the thread's other work run.
    static constexpr int maximumPerWakeUp = 64;

    // Binds to a free port of `ports` (by default any) on every interface (IPv6 with IPv4 mapped
    // where the system has it).
    static std::variant<std::unique_ptr<DatagramPort>, QString> open(int receiveBufferBytes, const PortRange& ports = {});
    ~DatagramPort() override;

    quint16 port() const { return port_; }
    QUdpSocket* writer() const { return writer_; }
    // Called for each datagram as it is read, on this object's thread.
    void setHandler(Handler handler) { handler_ = std::move(handler); }

    // Hands the reading to someone else for good: this object no longer watches the socket (its
    // descriptor stays open, and writer() keeps working, until the port is deleted).
    void stopReading();
    // Connects the socket to one peer, so that the kernel drops every datagram from anybody else.
    // Datagrams queued before the call stay queued, whoever sent them. True on success.
    bool connectTo(const QHostAddress& address, quint16 port);
    int descriptor() const { return descriptor_; }

private:
    DatagramPort(int descriptor, int family, quint16 port, QUdpSocket* writer);
    void drain();

    int descriptor_;
    int family_;  // of the bound socket: AF_INET6 (both families) or AF_INET
    quint16 port_;
    QUdpSocket* writer_;  // owns the descriptor
    QSocketNotifier* readable_;
    Handler handler_;
    bool reading_ = true;
    std::unique_ptr<DatagramBatch> batch_;
};

}  // namespace quaverly
