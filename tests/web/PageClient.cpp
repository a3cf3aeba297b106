/*
 * Plays the singer page's side of the WebSocket for tests. Qt's signals fill `messages` and set
 * `closed`, and the wait methods poll that shared state through waitUntil until a condition holds
 * or the time runs out. Messages are kept after a wait has found them, so a later wait can match
 * one that arrived earlier. A usual run opens, proves the code against the received challenge,
 * then sends text or audio frames. rawUpgradeAnswer stands apart and writes the HTTP upgrade by
 * hand over its own TLS socket.
 */
#include "PageClient.h"

#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include "session/Base64.h"
#include "support/Wait.h"
#include "web/PageMessage.h"
#include "web/SingerProof.h"

namespace quaverly::test {

PageClient::PageClient(std::uint16_t port, const QString& origin) : socket(origin) {
    // The host's certificate is its own: a test trusts it as a phone does after "Proceed".
    QObject::connect(&socket, &QWebSocket::sslErrors, &socket, [this](const QList<QSslError>&) { socket.ignoreSslErrors(); });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [this](const QString& text) {
        // With exceptions off, bad text parses to a discarded value. It is stored as an object of
        // kind "not json", so the searches can still read its kind and a test can see that it
        // came.
        auto parsed = nlohmann::json::parse(text.toStdString(), nullptr, false);
        messages.push_back(parsed.is_discarded() ? nlohmann::json{{"kind", "not json"}} : parsed);
    });
    QObject::connect(&socket, &QWebSocket::disconnected, &socket, [this] { closed = true; });
    socket.open(QUrl(QStringLiteral("wss://127.0.0.1:%1/singer").arg(port)));
}

PageClient::~PageClient() {
    // The handlers capture this, and `closed` is destroyed before `socket`, so no signal from
    // abort or from the socket's own destruction may reach them.
    QObject::disconnect(&socket, nullptr, nullptr, nullptr);
    socket.abort();
}

bool PageClient::waitOpen() {
    // A close also ends the wait, so a refused connection gives false at once instead of after ten
    // seconds.
    return waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState || closed; }, std::chrono::seconds(10)) &&
           !closed;
}

bool PageClient::waitClosed() {
    return waitUntil([&] { return closed; }, std::chrono::seconds(10));
}

std::optional<nlohmann::json> PageClient::waitFor(const std::string& kind, std::chrono::milliseconds timeout) {
    std::optional<nlohmann::json> found;
    // The result of waitUntil is not needed: on a timeout `found` is still empty.
    waitUntil(
        [&] {
            for (const auto& m : messages)
                if (m.value("kind", "") == kind) {
                    found = m;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

std::optional<nlohmann::json> PageClient::waitForStatus(const std::function<bool(const nlohmann::json&)>& condition,
                                                        std::chrono::milliseconds timeout) {
    std::optional<nlohmann::json> found;
    waitUntil(
        [&] {
            // Searches from the newest message back, so an old status that also fits does not hide
            // a later one.
            for (auto it = messages.rbegin(); it != messages.rend(); ++it)
                if (it->value("kind", "") == "status" && condition(*it)) {
                    found = *it;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

void PageClient::prove(const std::string& code, const std::string& name) {
    const auto challenge = waitFor("challenge", std::chrono::seconds(10));
    Bytes nonce;
    // Without a challenge, or with a nonce that does not decode, the proof is still sent, computed
    // over an empty nonce.
    if (challenge) nonce = Base64::decode(challenge->value("nonce", "")).value_or(Bytes{});
    const Bytes mac = SingerProof::mac(code, nonce);
    sendText(nlohmann::json{{"kind", "proof"}, {"name", name}, {"mac", Base64::encode(mac)}}.dump());
}

void PageClient::sendText(const std::string& text) {
    socket.sendTextMessage(QString::fromStdString(text));
}

void PageClient::sendFrame(std::uint32_t sequence, std::uint64_t frameIndex, std::int16_t value) {
    PageAudioFrame frame;
    frame.sequence = sequence;
    frame.frameIndex = frameIndex;
    frame.samples.fill(value);
    const Bytes bytes = encodePageAudioFrame(frame);
    socket.sendBinaryMessage(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
}

std::string rawUpgradeAnswer(std::uint16_t port, const std::string& extraFields) {
    QSslSocket socket;
    QObject::connect(&socket, &QSslSocket::sslErrors, &socket, [&](const QList<QSslError>&) { socket.ignoreSslErrors(); });
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    if (!waitUntil([&] { return socket.isEncrypted(); }, std::chrono::seconds(10))) return "no TLS";
    // Each extra field must bring its own line end, because the last "\r\n" here is the empty line
    // that closes the head.
    const std::string request = "GET /singer HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                                extraFields + "\r\n";
    socket.write(request.data(), qint64(request.size()));
    std::string answer;
    waitUntil(
        [&] {
            // The answer can arrive in pieces, so each poll appends what is there. After a timeout
            // the caller gets whatever came.
            answer += socket.readAll().toStdString();
            // A refusal ends the connection; an upgrade keeps it, and its head is all there is.
            const bool upgraded = answer.rfind("HTTP/1.1 101", 0) == 0 && answer.find("\r\n\r\n") != std::string::npos;
            return upgraded || socket.state() == QAbstractSocket::UnconnectedState;
        },
        std::chrono::seconds(10));
    return answer;
}

}  // namespace quaverly::test
