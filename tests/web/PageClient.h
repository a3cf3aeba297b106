#pragma once
// What a browser does on the singer page's WebSocket, done from the test's main thread with
// Qt's WebSocket client over real TLS: open with an Origin, answer the challenge with a proof
// (right or wrong), send controls and audio frames, collect the host's messages.
#include <QSslSocket>
#include <QWebSocket>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"

namespace quaverly::test {

class PageClient {
public:
    // Connects to wss://127.0.0.1:<port>/singer with `origin` (empty: none is sent).
    PageClient(std::uint16_t port, const QString& origin);
    ~PageClient();

    bool waitOpen();
    bool waitClosed();
    // The first message of that kind received (waiting up to the timeout).
    std::optional<nlohmann::json> waitFor(const std::string& kind, std::chrono::milliseconds timeout);
    // The last "status" message for which `condition` holds, waiting for one.
    std::optional<nlohmann::json> waitForStatus(const std::function<bool(const nlohmann::json&)>& condition,
                                                std::chrono::milliseconds timeout);
    // Proves `code` against the challenge received.
    void prove(const std::string& code, const std::string& name);
    void sendText(const std::string& text);
    void sendFrame(std::uint32_t sequence, std::uint64_t frameIndex, std::int16_t value);

    std::vector<nlohmann::json> messages;
    QWebSocket socket;
    bool closed = false;
};

// Reads the raw answer to an upgrade request written by hand (status line, head and body).
std::string rawUpgradeAnswer(std::uint16_t port, const std::string& extraFields);

}  // namespace quaverly::test
