#pragma once
// The host's side of singing from a phone's browser: the singer page server while a room is open,
// its certificate, the browser link (https://<LAN address>:<port>/#<code>) and what the views
// show about it. The room's code reaches the page server with every snapshot; the code itself is
// only ever put in the link's fragment, which browsers never send.
//
// Main thread only.
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/HostSnapshot.h"

namespace quaverly {

class SingerPageServer;

class BrowserSingers : public QObject {
    Q_OBJECT

public:
    struct Options {
        bool enabled = true;  // false: no page is offered (--no-browser-singers, setting "browserSingers")
        QString dataFolder;   // where the certificate is kept; empty: the user's data folder
        std::uint16_t port = 0;  // 0: the setting "browserPort", else any free port
        // This machine's IPv4 addresses on its networks; absent: read from the interfaces.
        std::function<std::vector<QHostAddress>()> addresses;
        std::function<QString()> localHostName;  // absent: the system's
    };

    explicit BrowserSingers(Options options, QObject* parent = nullptr);
    ~BrowserSingers() override;

    // The user's settings: "browserSingers" (default true) and "browserPort" (1024 to 65535).
    static bool savedEnabled();
    static std::optional<std::uint16_t> savedPort();

    // Offers the page while a room is open. Failures (no certificate, port taken) leave the room
    // as it is; error() says why the page is missing.
    void open();
    // Tells the browser singers `message`, takes them out and closes the port.
    void close(const std::string& message);
    void updateRoom(const HostSnapshot& snapshot);

    bool enabled() const { return options_.enabled; }
    bool listening() const { return port_ != 0; }
    // https://<address>:<port>/#<code>; empty while the page is not offered or no code is open.
    std::string link(const std::string& code) const;
    // The address that goes into the link: the first IPv4 address of a network interface that is
    // up, else 127.0.0.1.
    QHostAddress linkAddress() const;
    const std::string& fingerprint() const { return fingerprint_; }
    const std::string& publicKeyHash() const { return publicKeyHash_; }
    const std::string& error() const { return error_; }

signals:
    void changed();  // listening, port, fingerprint or error
    void notice(const QString& text);

private:
    std::vector<QHostAddress> addresses() const;

    Options options_;
    std::shared_ptr<SingerPageServer> server_;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
    std::string publicKeyHash_;
    std::string error_;
};

}  // namespace quaverly
