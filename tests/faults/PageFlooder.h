#pragma once
// A hostile neighbour of the singer page's port, on a thread of its own in the test program (the
// host is a process of its own, so that what is measured there is the host's alone). It keeps
// these going at the port, each kind at its own pace, all through one poll loop:
//   half-open  TCP connections that never start TLS, held (more than the server has places for,
//              so that the oldest keep being pushed out);
//   slow head  TLS connections that then send a request head one byte a second;
//   idle kept  TLS connections that ask for the page once, read the answer, and stay silent;
//   silent     TLS connections upgraded to the singer WebSocket (with the page's own Origin) that
//              never prove the code;
//   garbage    connections that send random bytes and close their sending side;
//   cycles     connect and close at once (every other one with a reset).
// Connections the host closes are opened again at their kind's pace. walkAway() stops all opening
// and sending but keeps every socket open, so that only the host's own deadlines can free what it
// holds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace quaverly::test {

class PageFlooder {
public:
    struct Rates {
        int halfOpen = 120;         // held
        double halfOpenOpens = 24;  // new half-open connections a second, at most
        int slowHeads = 8;          // held
        int idleKept = 4;           // held
        int silentSockets = 3;      // held
        double heldOpens = 4;       // new slow, idle and silent connections a second, at most
        double garbage = 5;         // connections a second
        double cycles = 8;          // connections a second
        // A half-open connection the host ends sooner than this was pushed out for a newer one (set
        // it below the host's own deadline for a first request).
        std::chrono::milliseconds pushedOutBefore{4000};
    };
    struct Totals {
        std::uint64_t connected = 0;     // every kind: TCP connections the host accepted
        std::uint64_t refused = 0;       // connect() failed
        std::uint64_t halfOpen = 0, slowHeads = 0, idleKept = 0, silentSockets = 0, garbage = 0, cycles = 0;
        std::uint64_t closedByHost = 0;  // connections the host ended before the flooder did
        std::uint64_t pushedOut = 0;     // half-open ones among them, ended before `pushedOutBefore`
        std::uint64_t tlsFailures = 0;   // TLS handshakes that did not complete
        std::uint64_t slowBytes = 0;     // request head bytes trickled in
        std::uint64_t pagesServed = 0;   // idle-kept connections whose request was answered
        std::uint64_t upgrades = 0;      // silent connections the host upgraded (101)
        int mostHeld = 0;                // sockets held at once
        int held = 0;                    // sockets held now

        std::string text() const;
    };

    PageFlooder(std::uint16_t port, Rates rates);
    ~PageFlooder();  // closes every socket
    PageFlooder(const PageFlooder&) = delete;
    PageFlooder& operator=(const PageFlooder&) = delete;

    void walkAway();
    Totals totals() const;

private:
    void run();

    const std::uint16_t port_;
    const Rates rates_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> walkingAway_{false};
    mutable std::mutex lock_;
    Totals totals_;  // under lock_
    std::thread thread_;
};

// One plain page load as a phone's browser would start it: TLS to 127.0.0.1:port, GET /, the
// answer read to its end (the request asks the server to close).
struct PageLoad {
    int status = 0;             // 0: no answer (what went wrong is in `error`)
    double milliseconds = 0;    // connect to the answer's end
    std::size_t bodyBytes = 0;  // after the head
    std::string publicKeyHash;  // the certificate's SPKI pin (base64 SHA-256), as Chromium pins it
    std::string error;
};
PageLoad loadPage(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace quaverly::test
