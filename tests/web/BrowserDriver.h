#pragma once
// A real browser on the singer page: Debian's Chromium driven by tests/web/driver (puppeteer),
// as a process that takes one JSON command per line and answers one JSON line each.
#include <QProcess>
#include <QString>
#include <nlohmann/json.hpp>
#include <string>

namespace quaverly::test {

class BrowserDriver {
public:
    // Opens `url` in a 390 × 844 viewport, trusting only the certificate whose public key hashes to
    // `publicKeyHash`, with `audioFile` as the microphone.
    BrowserDriver(const std::string& url, const std::string& publicKeyHash, const QString& audioFile);
    ~BrowserDriver();

    // Sends one command and waits for its answer ({"ok":false,...} on any failure of the driver).
    nlohmann::json command(const nlohmann::json& command, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool ok(const nlohmann::json& command, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The page's state as the driver reads it ("state", "status", "notice", "refused", "page", ...).
    nlohmann::json state() { return command({{"op", "state"}}); }
    // What the browser and the page printed on standard error so far.
    std::string errors();

private:
    QProcess process_;
    QByteArray pending_;
    std::string errors_;
};

// Base64 of SHA-256 over the certificate's public key, as Chromium's pin list wants it.
std::string publicKeyHashOf(const QString& certificateFile);

}  // namespace quaverly::test
