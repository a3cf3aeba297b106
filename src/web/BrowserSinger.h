#pragma once
// One browser on the singer page's WebSocket, and the singer it becomes in the room. The browser
// first proves that it knows the room's pairing code (see SingerProof); the gateway then joins the
// room as an ordinary session client on its behalf, over loopback, with that code. Admission, the
// two-slot limit, controls and voice therefore take exactly the path of a native singer; this
// object only translates: page messages to client calls, client snapshots to page messages, and
// the page's audio frames to voice (with the page's own losses kept as gaps in the timeline).
//
// Threading: lives on the singer page server's thread; every handler there. Session client
// snapshots arrive on the main thread and are posted back, held weakly and checked against the
// generation of the client that made them.
#include <QPointer>
#include <QString>
#include <QWebSocket>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Bytes.h"
#include "session/ClientSnapshot.h"
#include "web/RoomCodes.h"

namespace quaverly {

class SessionClient;
struct PageAudioFrame;
struct PageProof;

class BrowserSinger : public std::enable_shared_from_this<BrowserSinger> {
public:
    static constexpr int proofDeadlineMs = 5000;
    static constexpr std::uint64_t longestBridgedGap = 48000;  // frames: longer gaps are the page's pauses

    struct Hooks {
        // Checks a proof against the room's codes.
        std::function<RoomCodes::Result(const Bytes& nonce, const Bytes& mac)> check;
        // Runs work on the server's thread later.
        std::function<void(std::function<void()>)> post;
        // A one-line account for the host's owner ("Browser singer “Ada” joined from …").
        std::function<void(std::string)> notice;
        // The socket is closed and the singer has left: the server drops this object.
        std::function<void()> finished;
    };

    // Takes over the socket (already upgraded by the server's WebSocket server).
    static std::shared_ptr<BrowserSinger> make(QWebSocket* socket, Hooks hooks);
    ~BrowserSinger();

    void start();
    // The room ends or the page server stops: the page is told, the singer leaves the room.
    void end(const std::string& message);
    bool isSinging() const { return phase_ == Phase::joined; }

private:
    enum class Phase { awaitingProof, joining, joined, over };

    BrowserSinger(QWebSocket* socket, Hooks hooks);
    void onText(const QString& text);
    void onBinary(const QByteArray& bytes);
    void onProof(const PageProof& proof);
    void onAudio(const PageAudioFrame& frame);
    void onSnapshot(const ClientSnapshot& snapshot);
    void refuse(const std::string& reason, const std::string& message);
    void finish(const std::string& finalMessage);
    void closeSocket();
    void sendText(const std::string& text);

    QPointer<QWebSocket> socket_;
    Hooks hooks_;
    QString peer_;
    Phase phase_ = Phase::awaitingProof;
    Bytes nonce_;
    std::string name_;
    std::shared_ptr<SessionClient> client_;
    std::uint64_t clientGeneration_ = 0;
    std::optional<std::uint32_t> lastSequence_;
    std::optional<std::uint64_t> nextFrame_;
    bool closing_ = false;
    bool finishedReported_ = false;
};

}  // namespace quaverly
