#pragma once
// The UDP socket of a DtlsListener, shared with the connections it accepted: reads every datagram,
// routes it to the peer's connection by source address and port, and admits new peers (cookie
// verification, a bound on handshakes in progress, never a second connection from the address of a live one).
// Lives on the listener's thread; kept alive by the listener and by every accepted connection.
#include <QByteArray>
#include <QDtlsClientVerifier>
#include <QHostAddress>
#include <QPointer>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <variant>

#include "transport/DatagramPort.h"
#include "transport/NetworkParameters.h"



namespace quaverly {

class DtlsServerConnection;

class DtlsSocketHub : public std::enable_shared_from_this<DtlsSocketHub> {
public:
    using Admit = std::function<void(std::shared_ptr<DtlsServerConnection>)>;

    DtlsSocketHub(QObject* context, const NetworkParameters& parameters);
    ~DtlsSocketHub();

    // Binds to any free port on every interface; returns the port or an error text.
    std::variant<quint16, QString> open();
    // New peers go to admit; without it (or after stopAccepting) they are ignored.
    void setAdmit(Admit admit) { admit_ = std::move(admit); }
    void stopAccepting() { admit_ = nullptr; }
    // Asked before any work for a new peer (no cookie, no handshake): while it says no,
    // ClientHellos from unknown peers are dropped as they arrive.
    void setAccepting(std::function<bool()> accepting) { accepting_ = std::move(accepting); }

    // What the peers' DTLS sessions write to.
    QUdpSocket* socket() const { return port_ ? port_->writer() : nullptr; }
    void forget(const QHostAddress& address, quint16 port, const DtlsServerConnection* connection);

    // For the connection that takes the socket over (DtlsReceiver): this hub stops reading it, for
    // good, and the socket is connected to that peer alone. Its descriptor, or -1 when the socket
    // could not be connected (it is not read here any more either way).
    int handOver(const QHostAddress& address, quint16 port);

private:
    struct PeerKey {
        std::array<quint8, 16> address;  // IPv4 peers in mapped form
        quint16 port;
        auto operator<=>(const PeerKey&) const = default;
    };
    static PeerKey keyOf(const QHostAddress& address, quint16 port);

    void route(const QByteArray& datagram, const DatagramPort::Source& from);
    void admitNew(const QByteArray& datagram, const QHostAddress& address, quint16 port);
    int handshakesInProgress() const;

    QObject* context_;
    NetworkParameters parameters_;
    QPointer<DatagramPort> port_;
    QDtlsClientVerifier verifier_;
    std::map<PeerKey, std::weak_ptr<DtlsServerConnection>> peers_;
    Admit admit_;
    std::function<bool()> accepting_;
};

}  // namespace quaverly
