#include "transport/DatagramPort.h"
#include "transport/DatagramBatch.h"

#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>
#include <QUdpSocket>
#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace quaverly {


std::array<std::uint8_t, 16> DatagramPort::Source::mappedAddress() const {
    std::array<std::uint8_t, 16> bytes{};
    if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    } else if (address.ss_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address);
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &in4->sin_addr, 4);
    }
    return bytes;
}

quint16 DatagramPort::Source::port() const {
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    return 0;
}

QHostAddress DatagramPort::Source::hostAddress() const {
    return QHostAddress(reinterpret_cast<const sockaddr*>(&address));
}

std::variant<std::unique_ptr<DatagramPort>, QString> DatagramPort::open(int receiveBufferBytes, const PortRange& ports) {
    const auto failure = [](const char* what) {
        return QStringLiteral("Could not open a UDP listener: %1: %2").arg(QLatin1String(what),
                                                                           QString::fromLocal8Bit(std::strerror(errno)));
    };
    const std::vector<std::uint16_t> candidates = ports.order();
    // Both families on one socket where the system has IPv6; IPv4 alone where it has not.
    int descriptor = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor >= 0) {
        const int off = 0;
        bool bound = ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
        for (std::size_t i = 0; bound && i < candidates.size(); ++i) {
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_addr = in6addr_any;
            any.sin6_port = htons(candidates[i]);
            if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) break;
            // A port of the range in use: the next one. Anything else: IPv4 alone.
            if (errno != EADDRINUSE || i + 1 == candidates.size()) bound = false;
        }
        if (!bound) {
            const bool rangeTaken = errno == EADDRINUSE && !ports.any();
            ::close(descriptor);
            descriptor = -1;
            if (rangeTaken)
                return QStringLiteral("Could not open a UDP listener: no port from %1 is free")
                    .arg(QString::fromStdString(ports.text()));
        }
    }
    if (descriptor < 0) {
        descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (descriptor < 0) return failure("socket");
        for (std::size_t i = 0;; ++i) {
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_addr.s_addr = htonl(INADDR_ANY);
            any.sin_port = htons(candidates[i]);
            if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) break;
            if (errno == EADDRINUSE && i + 1 < candidates.size()) continue;
            const QString text = errno == EADDRINUSE && !ports.any()
                                     ? QStringLiteral("Could not open a UDP listener: no port from %1 is free")
                                           .arg(QString::fromStdString(ports.text()))
                                     : failure("bind");
            ::close(descriptor);
            return text;
        }
    }
    // A bigger queue rides out a stall of this thread; the kernel may grant less, which only
    // shortens the stall it rides out.
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);

    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        const QString text = failure("getsockname");
        ::close(descriptor);
        return text;
    }
    const quint16 port = Source{bound}.port();

    // A socket object with no thread has no event dispatcher, so it registers no notifier: it only
    // sends, synchronously, as UDP does.
    auto* writer = new QUdpSocket();
    writer->moveToThread(nullptr);
    if (!writer->setSocketDescriptor(descriptor, QAbstractSocket::BoundState, QIODevice::WriteOnly)) {
        const QString text = QStringLiteral("Could not open a UDP listener: %1").arg(writer->errorString());
        delete writer;
        ::close(descriptor);
        return text;
    }
    return std::unique_ptr<DatagramPort>(new DatagramPort(descriptor, bound.ss_family, port, writer));
}

DatagramPort::DatagramPort(int descriptor, int family, quint16 port, QUdpSocket* writer)
    : descriptor_(descriptor), family_(family), port_(port), writer_(writer),
      readable_(new QSocketNotifier(descriptor, QSocketNotifier::Read, this)), batch_(std::make_unique<DatagramBatch>()) {
    QObject::connect(readable_, &QSocketNotifier::activated, this, [this] { drain(); });
}

DatagramPort::~DatagramPort() {
    // The notifier goes before the descriptor it watches is closed.
    delete readable_;
    readable_ = nullptr;
    writer_->close();
    delete writer_;
}

void DatagramPort::stopReading() {
    // Possibly from inside the handler (a handshake that completed on this very datagram): the
    // handler stays in place; drain() reads no further.
    reading_ = false;
    if (readable_) readable_->setEnabled(false);
}

bool DatagramPort::connectTo(const QHostAddress& address, quint16 port) {
    sockaddr_storage peer{};
    socklen_t length = 0;
    if (family_ == AF_INET6) {
        // A dual-stack socket sees IPv4 peers in mapped form; toIPv6Address gives exactly that.
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        length = sizeof(sockaddr_in6);
    } else {
        bool isIPv4 = false;
        const quint32 ipv4 = address.toIPv4Address(&isIPv4);
        if (!isIPv4) return false;
        auto* in4 = reinterpret_cast<sockaddr_in*>(&peer);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(ipv4);
        length = sizeof(sockaddr_in);
    }
    return ::connect(descriptor_, reinterpret_cast<const sockaddr*>(&peer), length) == 0;
}

void DatagramPort::drain() {
    QPointer<DatagramPort> alive(this);  // a handler may end the port's owner, and with it the port
    int taken = 0;
    while (taken < maximumPerWakeUp && reading_) {
        DatagramBatch& batch = *batch_;
        const int got = batch.receive(descriptor_);
        if (got <= 0) return;  // empty (or an error the next wake-up will report again)
        for (int i = 0; i < got; ++i) {
            if (batch.isTruncated(i)) continue;
            if (handler_) handler_(batch.datagram(i), batch.source(i));
            if (!alive || !reading_) return;
        }
        taken += got;
        if (unsigned(got) < DatagramBatch::size) return;
    }
}

}  // namespace quaverly
