/*
 * Runs the singer page's server for one open room and derives the browser link from it. open()
 * gathers this machine's addresses and names, loads or makes a certificate for them and starts the
 * server, whose callback later fills in the port. Until that report arrives the link stays empty,
 * and updateRoom() passes room state on only while a server exists. close() detaches the
 * callbacks, stops the server and clears the port, after which open() can start afresh.
 */
#include "app/BrowserSingers.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <algorithm>

#include "web/SingerPageServer.h"
#include "web/WebCertificate.h"

namespace quaverly {

namespace {
QSettings userSettings() { return QSettings(QStringLiteral("Quaverly"), QStringLiteral("Quaverly")); }

// Collects the IPv4 addresses of running, non-loopback interfaces, leaving out link-local ones.
std::vector<QHostAddress> interfaceAddresses() {
    std::vector<QHostAddress> preferred, others;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) ||
            (flags & QNetworkInterface::IsLoopBack))
            continue;
        // Wired and wireless networks first: a phone is on one of those, not on a container bridge.
        const auto type = interface.type();
        const bool physical = type == QNetworkInterface::Ethernet || type == QNetworkInterface::Wifi;
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLinkLocal()) continue;
            (physical ? preferred : others).push_back(address);
        }
    }
    // Order matters: linkAddress() takes the front entry, so another kind of interface is used
    // only when no Ethernet or Wi-Fi address was found.
    preferred.insert(preferred.end(), others.begin(), others.end());
    return preferred;
}
}  // namespace

BrowserSingers::BrowserSingers(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {}

BrowserSingers::~BrowserSingers() {
    if (server_) server_->onListening = nullptr, server_->onNotice = nullptr;
}

bool BrowserSingers::savedEnabled() {
    const QVariant value = userSettings().value(QStringLiteral("browserSingers"));
    // A setting that was never written reads as an invalid QVariant and counts as enabled; only a
    // stored value that converts to false turns the page off.
    return !value.isValid() || value.toBool();
}

std::optional<std::uint16_t> BrowserSingers::savedPort() {
    bool ok = false;
    const int port = userSettings().value(QStringLiteral("browserPort")).toInt(&ok);
    // Text that is not a number or a port out of range counts as unset: 80 gives nullopt, 8443 is
    // used.
    if (!ok || port < 1024 || port > 65535) return std::nullopt;
    return std::uint16_t(port);
}

std::vector<QHostAddress> BrowserSingers::addresses() const {
    return options_.addresses ? options_.addresses() : interfaceAddresses();
}

QHostAddress BrowserSingers::linkAddress() const {
    const auto all = addresses();
    return all.empty() ? QHostAddress(QHostAddress::LocalHost) : all.front();
}

std::string BrowserSingers::link(const std::string& code) const {
    if (!listening() || code.empty()) return {};
    return "https://" + linkAddress().toString().toStdString() + ":" + std::to_string(port_) + "/#" + code;
}

// Does nothing while a server exists, so close() must come before a reopening. A certificate
// failure leaves server_ null, and a later call tries again.
void BrowserSingers::open() {
    if (!options_.enabled || server_) return;
    std::vector<std::string> names{"127.0.0.1", "localhost"};
    for (const QHostAddress& address : addresses()) names.push_back(address.toString().toStdString());
    const QString host = options_.localHostName ? options_.localHostName() : QHostInfo::localHostName();
    if (!host.isEmpty()) {
        names.push_back(host.toStdString());
        // A bare host name "studio" also adds "studio.local"; "studio.lan" already has a dot and
        // is added alone.
        if (!host.contains(u'.')) names.push_back(host.toStdString() + ".local");
    }

    QString folder = options_.dataFolder;
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/quaverly");
    auto certificate = WebCertificate::loadOrMake(folder, names);
    if (!certificate) {
        error_ = "The singer page is off: " + certificate.error();
        emit changed();
        return;
    }
    // Copied out here because the certificate is moved into the server's options below.
    fingerprint_ = certificate->fingerprint;
    publicKeyHash_ = certificate->publicKeyHash;
    error_.clear();

    SingerPageServer::Options serverOptions;
    serverOptions.certificate = std::move(*certificate);
    serverOptions.names = names;
    serverOptions.port = options_.port ? options_.port : savedPort().value_or(0);
    serverOptions.requestLog = qEnvironmentVariable("QUAVERLY_WEB_REQUEST_LOG");
    server_ = SingerPageServer::make(std::move(serverOptions));
    QPointer<BrowserSingers> self(this);
    // Weak, since a shared_ptr captured in the server's own callback would keep the server alive
    // through itself. The comparison inside drops a report from a server that has since been
    // replaced.
    std::weak_ptr<SingerPageServer> weakServer = server_;
    server_->onListening = [self, weakServer](std::optional<std::uint16_t> port, const std::string& error) {
        if (!self || self->server_ != weakServer.lock()) return;
        self->port_ = port.value_or(0);
        self->error_ = error;
        emit self->changed();
    };
    server_->onNotice = [self](const std::string& text) {
        if (self) emit self->notice(QString::fromStdString(text));
    };
    server_->start();
}

void BrowserSingers::close(const std::string& message) {
    if (!server_) return;
    server_->onListening = nullptr;
    server_->onNotice = nullptr;
    server_->stop(message);
    server_.reset();  // its thread finishes what was posted (telling the pages) before it ends
    // With the callbacks detached no report will reset the port, so it is cleared here, before
    // changed() makes views read listening() and link().
    port_ = 0;
    emit changed();
}

void BrowserSingers::updateRoom(const HostSnapshot& snapshot) {
    if (!server_) return;
    std::optional<RoomCodes::Invite> invite;
    if (snapshot.running && !snapshot.code.empty() && snapshot.port != 0)
        invite = RoomCodes::Invite{snapshot.code, snapshot.port};
    // The flag is true from two singers on in a running room: one singer gives false, two give
    // true.
    server_->updateRoom(std::move(invite), snapshot.running && snapshot.singers.size() >= 2);
}

}  // namespace quaverly
