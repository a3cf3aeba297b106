#pragma once
// A DTLS 1.2 PSK client written directly on OpenSSL, independent of Qt: it can send what the Qt
// client cannot (a zero-length application record, made from the session's key block) and can
// start over from a fixed local port. Blocking; run it on a worker thread (RawDtlsClient::run).
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "core/Bytes.h"

namespace quaverly::test {

class RawDtlsClient {
public:
    RawDtlsClient(std::uint16_t serverPort, Bytes key, std::string identity, std::uint16_t localPort = 0);
    ~RawDtlsClient();

    bool handshake();
    // A second handshake from the same socket (so from the same address and port), giving up after
    // `attempts` read time-outs; the first session stays usable through writeEarlier.
    bool handshakeAgain(int attempts);
    bool write(const Bytes& data);
    bool writeEarlier(const Bytes& data);
    // Any bytes as one datagram from this client's socket.
    bool sendRaw(const Bytes& datagram);
    // One application-data record sealed here from the session's key block rather than by
    // OpenSSL (which never sends an empty one), with sequence number `sequence` in epoch 1; with
    // `forge` its authentication tag is damaged.
    bool sendRecord(std::uint64_t sequence, const Bytes& plain, bool forge);
    // Drops the socket without any alert, as a crashed peer would.
    void abandon();

    std::uint16_t localPort() const { return localPort_; }

private:
    bool connectSession(int attempts);

    std::uint16_t serverPort_;
    Bytes key_;
    std::string identity_;
    std::uint16_t localPort_;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    SSL* earlier_ = nullptr;
};

// Runs fn on a worker thread; done() tells when it finished (for waitUntil on the main thread).
class Worker {
public:
    explicit Worker(std::function<void()> fn) : thread_([this, fn = std::move(fn)] {
                                                     fn();
                                                     done_ = true;
                                                 }) {}
    ~Worker() { thread_.join(); }
    bool done() const { return done_; }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace quaverly::test
