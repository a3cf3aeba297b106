#pragma once
// The singer page's server: HTTPS for the page's files and a secure WebSocket ("/singer") on a
// port of its own, with the host's self-signed certificate. Each browser on the WebSocket becomes
// a BrowserSinger, which joins the room on the browser's behalf once it has proven the code.
//
// Anyone on the network can reach this port, so every connection is bounded: a deadline for the
// TLS handshake and each request head, a size limit for heads, a cap on connections (the oldest
// one that has not become a singer gives way), and WebSocket upgrades only from the page's own
// https origin. The pairing code never travels in a request: it stays in the link's fragment.
//
// Threading: all sockets and singers live on the server's own thread ("quaverly.web"); public
// operations post there and return. Callbacks reach the owner on the main thread.
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/SerialQueue.h"
#include "web/RoomCodes.h"
#include "web/WebCertificate.h"

class QObject;
class QSslSocket;
class QWebSocketServer;

namespace quaverly {

class BrowserSinger;
class PageListener;
struct HttpRequestHead;

class SingerPageServer : public std::enable_shared_from_this<SingerPageServer> {
public:
    static constexpr std::size_t maximumConnections = 64;  // before the WebSocket upgrade
    static constexpr std::size_t maximumSingers = 8;       // WebSockets, proven or not
    static constexpr int firstRequestDeadlineMs = 5000;    // TLS handshake and the first request head
    static constexpr int idleDeadlineMs = 10000;           // each later request head on a kept connection
    static constexpr int maximumRequests = 100;            // per kept connection
    static constexpr int closingGraceMs = 1000;            // after stop(): for the pages' goodbyes

    struct Options {
        WebCertificate certificate;
        // Every host name and address the page is offered at; a WebSocket upgrade must name one of
        // them (with the server's port) in Host, and come from the same https Origin.
        std::vector<std::string> names;
        std::uint16_t port = 0;  // 0: any free port
        // Tests: each request head received is appended to this file, to show what reached us.
        QString requestLog;
    };
    using ListeningCallback = std::function<void(std::optional<std::uint16_t> port, const std::string& error)>;
    using NoticeCallback = std::function<void(const std::string&)>;

    static std::shared_ptr<SingerPageServer> make(Options options);
    ~SingerPageServer();
    SingerPageServer(const SingerPageServer&) = delete;
    SingerPageServer& operator=(const SingerPageServer&) = delete;

    // Set on the main thread before start(); called on the main thread.
    ListeningCallback onListening;  // once: the port, or why the server could not listen
    NoticeCallback onNotice;        // browser singers joining, leaving, refused

    void start();
    // Tells every browser singer `message`, takes them out of the room and closes the port.
    void stop(const std::string& message);
    // What the room offers now (see RoomCodes::update).
    void updateRoom(std::optional<RoomCodes::Invite> invite, bool full);

    // Tests: the number of connections and browser singers held now. Blocks on the server's thread.
    std::size_t connectionCount() const;
    std::size_t singerCount() const;

private:
    struct Connection;

    explicit SingerPageServer(Options options);
    void post(std::function<void(SingerPageServer&)> work);
    void notice(std::string text);
    void startOnQueue();
    void stopOnQueue(const std::string& message);
    void onIncoming(qintptr descriptor);
    void onReadable(std::uint64_t id);
    void upgrade(std::uint64_t id, Connection& connection, const HttpRequestHead& head);
    void onWebSocket();
    void drop(std::uint64_t id);
    bool checkOrigin(const HttpRequestHead& head, std::string& why) const;
    void logRequest(const QByteArray& head) const;

    Options options_;
    std::unique_ptr<SerialQueue> queue_;  // "quaverly.web"

    // Server-thread state.
    QObject* root_ = nullptr;  // parent of the listener, WebSocket server and sockets
    PageListener* listener_ = nullptr;
    QWebSocketServer* webSockets_ = nullptr;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
    std::uint64_t lastID_ = 0;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;  // oldest first
    std::map<std::uint64_t, std::shared_ptr<BrowserSinger>> singers_;
    RoomCodes codes_;
};

}  // namespace quaverly
