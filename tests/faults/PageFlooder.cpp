/*
 * Keeps a mix of badly behaved client connections coming at a port on loopback, and separately
 * loads the page once as an ordinary TLS client would. PageFlooder's one thread opens non-blocking
 * sockets at paced rates, polls them together, and takes each through connect, a TLS handshake
 * where its kind has one, and that kind's behaviour. The sockets and running counts belong to that
 * thread; callers read the copy in totals_ under lock_ and steer the thread through stopping_ and
 * walkingAway_. loadPage() works on its caller's thread with a socket and TLS context of its own,
 * so it can run while a flood is on.
 */
#include "faults/PageFlooder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <sstream>
#include <vector>

namespace quaverly::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How many are due now at `rate` a second, never more than 100 ms' worth at once (a flooder that
// was descheduled does not make up for it in one burst).
class Pacer {
public:
    explicit Pacer(double rate) : rate_(rate), start_(Clock::now()) {}
    // Each call consumes what it returns, so a caller that does not use it all loses the rest. At
    // 40 a second, a first call after 2 s has 80 allowed; the backlog exceeds 4, so done_ jumps to
    // 76 and 4 are returned.
    std::uint64_t due() {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        const double allowed = rate_ * elapsed;
        if (allowed - double(done_) > rate_ * 0.1) done_ = std::uint64_t(allowed - rate_ * 0.1);
        // done_ is a whole number, so when allowed exceeds it the truncated value is at least
        // done_ and the unsigned subtraction cannot wrap.
        const std::uint64_t n = allowed > double(done_) ? std::uint64_t(allowed) - done_ : 0;
        done_ += n;
        return n;
    }

private:
    double rate_;
    Clock::time_point start_;
    std::uint64_t done_ = 0;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A connect under way on a non-blocking socket, or -1 (errno says why).
int startConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in to = loopback(port);
    // EINPROGRESS is the normal result on a non-blocking socket; the caller learns the outcome
    // later from POLLOUT and SO_ERROR.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 && errno != EINPROGRESS) {
        // close() may overwrite errno, so the connect's own error is kept across it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The caller owns the context and frees it after the SSL objects made from it.
SSL_CTX* clientContext() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);  // the host's certificate is its own
    return context;
}

// Base64 of the SHA-256 of the certificate's DER public key info, or empty when the key cannot be
// encoded. i2d_PUBKEY allocates the buffer because der starts null, hence the OPENSSL_free. The 32
// digest bytes become 44 characters and a terminator, which fit in text.
std::string spkiPin(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
    if (length <= 0) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, std::size_t(length), digest);
    OPENSSL_free(der);
    unsigned char text[64] = {};
    const int written = EVP_EncodeBlock(text, digest, sizeof digest);
    return std::string(reinterpret_cast<const char*>(text), std::size_t(std::max(written, 0)));
}

// halfOpen connects and sends nothing; slowHead sends a request head one byte a second; idleKept
// asks for the page and then stays; silent upgrades to a WebSocket and sends no frame; garbage
// sends random bytes in place of TLS; cycle closes as soon as it is connected.
enum class Kind { halfOpen, slowHead, idleKept, silent, garbage, cycle };

bool overTls(Kind kind) { return kind == Kind::slowHead || kind == Kind::idleKept || kind == Kind::silent; }

// Copied by value between the lists in run(), with the copies sharing one descriptor and one SSL
// object. There is therefore no closing destructor: close() must be called on the last copy in
// use, and a destructor that closed would break the copies kept.
struct Connection {
    int fd = -1;
    Kind kind = Kind::halfOpen;
    bool connected = false;
    Clock::time_point connectedAt;
    SSL* ssl = nullptr;
    bool handshaken = false;
    short wants = POLLOUT;  // what the socket or the TLS handshake waits for
    std::size_t sent = 0;   // request head bytes sent (slow head)
    // For a slow head, when its next byte is due; for garbage, when the flooder gives up waiting
    // for the host to close.
    Clock::time_point next;
    std::string answer;  // what the host said so far (idle kept, silent)
    // Set once the answer's status line has been counted, so that later data does not count it
    // again.
    bool counted = false;

    void close() {
        // SSL_set_fd leaves the descriptor with its owner, so SSL_free does not close it and it
        // needs its own close.
        if (ssl) SSL_free(ssl);
        ssl = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

std::string PageFlooder::Totals::text() const {
    std::ostringstream s;
    s << connected << " connections (" << halfOpen << " half-open, " << slowHeads << " slow heads, " << idleKept
      << " idle kept, " << silentSockets << " silent WebSockets, " << garbage << " garbage, " << cycles
      << " connect-close), " << refused << " refused, " << closedByHost << " closed by the host (" << pushedOut
      << " half-open ones pushed out early), " << tlsFailures
      << " TLS handshakes failed, " << slowBytes << " slow bytes, " << pagesServed << " pages served to idle ones, "
      << upgrades << " upgrades, at most " << mostHeld << " held, " << held << " held now";
    return s.str();
}

PageFlooder::PageFlooder(std::uint16_t port, Rates rates) : port_(port), rates_(rates) {
    thread_ = std::thread([this] { run(); });
}

PageFlooder::~PageFlooder() {
    // The flag must be set before the join; the thread sees it at the start of its next pass,
    // which the 20 ms poll limit keeps close.
    stopping_ = true;
    thread_.join();
}

// Just sets a flag: the thread goes on polling and reading, so that it notices each close by the
// host. New connections, further slow bytes and the garbage timeout stop, while a connect or
// handshake already under way still runs on.
void PageFlooder::walkAway() { walkingAway_ = true; }

// A snapshot from the end of the thread's last full pass, so the figures in it belong together.
PageFlooder::Totals PageFlooder::totals() const {
    std::lock_guard lock(lock_);
    return totals_;
}

void PageFlooder::run() {
    SSL_CTX* context = clientContext();
    // The fixed seed gives the same sequence of junk lengths and bytes in every run.
    std::mt19937 rng(7);
    const std::string authority = "127.0.0.1:" + std::to_string(port_);
    // With a five-digit port this is 59 bytes, so at one byte a second the head takes about a
    // minute to complete.
    const std::string slowHead = "GET / HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: slow\r\n\r\n";
    const std::string pageRequest = "GET / HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";  // kept alive
    const std::string upgradeRequest = "GET /singer HTTP/1.1\r\nHost: " + authority + "\r\nOrigin: https://" +
                                       authority +
                                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    Pacer halfOpenOpens(rates_.halfOpenOpens), heldOpens(rates_.heldOpens), garbageOpens(rates_.garbage),
        cycleOpens(rates_.cycles);
    std::vector<Connection> connections;
    // Private to this thread and changed without the lock; each pass publishes it whole to
    // totals_.
    Totals counts;
    std::uint64_t cycleNumber = 0;

    auto open = [&](Kind kind) {
        Connection c;
        c.fd = startConnect(port_);
        if (c.fd < 0) {
            ++counts.refused;
            return;
        }
        c.kind = kind;
        c.next = Clock::now();
        connections.push_back(c);
    };
    // Counts connections still connecting too, so the opening loops below reach their limits
    // without waiting for connects to finish.
    auto held = [&](Kind kind) {
        return int(std::count_if(connections.begin(), connections.end(), [&](const Connection& c) { return c.kind == kind; }));
    };
    // Drives the TLS handshake; false when it failed.
    auto handshake = [&](Connection& c) {
        // Called again whenever the socket is ready until it returns 1. True also means still in
        // progress, with wants set to the event the next attempt needs.
        const int result = SSL_do_handshake(c.ssl);
        if (result == 1) {
            c.handshaken = true;
            c.wants = POLLIN;
            c.next = Clock::now();
            // The one request of this connection goes out as soon as the handshake ends; after
            // that the flooder just reads.
            if (c.kind == Kind::idleKept) SSL_write(c.ssl, pageRequest.data(), int(pageRequest.size()));
            if (c.kind == Kind::silent) SSL_write(c.ssl, upgradeRequest.data(), int(upgradeRequest.size()));
            return true;
        }
        const int error = SSL_get_error(c.ssl, result);
        if (error == SSL_ERROR_WANT_READ) c.wants = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE) c.wants = POLLOUT;
        else return false;
        return true;
    };

    while (!stopping_) {
        // Read once, so that a whole pass acts on one value even if walkAway() is called in the
        // middle of it.
        const bool away = walkingAway_;
        if (!away) {
            // due() is taken once per pass even when the limit is reached, so a full set builds up
            // no backlog to burst out when places free up.
            for (auto n = halfOpenOpens.due(); n > 0 && held(Kind::halfOpen) < rates_.halfOpen; --n) open(Kind::halfOpen);
            for (auto n = heldOpens.due(); n > 0; --n) {
                // The kind furthest below what it should hold goes first.
                const int slow = rates_.slowHeads - held(Kind::slowHead), idle = rates_.idleKept - held(Kind::idleKept),
                          silent = rates_.silentSockets - held(Kind::silent);
                if (std::max({slow, idle, silent}) <= 0) break;
                // Ties go to slow heads, then idle ones: shortfalls of 3, 5 and 5 open an idle
                // connection, and 5, 5 and 5 a slow head.
                open(slow >= idle && slow >= silent ? Kind::slowHead : idle >= silent ? Kind::idleKept : Kind::silent);
            }
            for (auto n = garbageOpens.due(); n > 0; --n) open(Kind::garbage);
            for (auto n = cycleOpens.due(); n > 0; --n) open(Kind::cycle);
        }

        std::vector<pollfd> polls;
        polls.reserve(connections.size());
        // Entry i belongs to connections[i], so the list must not change until the loop below has
        // read every result. A socket still connecting waits for POLLOUT through wants, a
        // connected plain one for input, and a TLS one for what its handshake last asked. With no
        // sockets at all the poll is still a 20 ms pause.
        for (const auto& c : connections) polls.push_back({c.fd, c.connected && !c.ssl ? short(POLLIN) : c.wants, 0});
        ::poll(polls.data(), nfds_t(polls.size()), 20);
        const auto now = Clock::now();

        // Survivors go into a new list because erasing in place would shift the indices away from
        // polls.
        std::vector<Connection> kept;
        kept.reserve(connections.size());
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection c = connections[i];
            const short events = polls[i].revents;
            bool closed = false;
            if (!c.connected) {
                // A failed connect can show up as an error or hang-up, so those events are taken
                // too; SO_ERROR then tells success from failure.
                if (events & (POLLOUT | POLLERR | POLLHUP)) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    if (error != 0) {
                        ++counts.refused;
                        closed = true;
                    } else {
                        c.connected = true;
                        c.connectedAt = now;
                        ++counts.connected;
                        switch (c.kind) {
                            case Kind::halfOpen: ++counts.halfOpen; break;
                            case Kind::slowHead: ++counts.slowHeads; break;
                            case Kind::idleKept: ++counts.idleKept; break;
                            case Kind::silent: ++counts.silentSockets; break;
                            case Kind::garbage: ++counts.garbage; break;
                            case Kind::cycle: ++counts.cycles; break;
                        }
                        if (c.kind == Kind::cycle) {
                            // Every other one ends with a reset instead of a goodbye.
                            if (++cycleNumber % 2 == 0) {
                                // Lingering on with a time of zero makes close() send a reset;
                                // connects 2, 4, 6 and so on end this way.
                                const linger reset{1, 0};
                                ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                            }
                            closed = true;
                        } else if (c.kind == Kind::garbage) {
                            // Between 16 and 4015 bytes. The write side is then shut down, and the
                            // host has 2 s to close before the flooder does.
                            std::string junk(16 + rng() % 4000, '\0');
                            for (auto& byte : junk) byte = char(rng());
                            (void)::send(c.fd, junk.data(), junk.size(), MSG_NOSIGNAL);
                            ::shutdown(c.fd, SHUT_WR);
                            c.next = now + 2s;
                        } else if (overTls(c.kind)) {
                            c.ssl = SSL_new(context);
                            SSL_set_fd(c.ssl, c.fd);
                            SSL_set_connect_state(c.ssl);
                            // The first attempt is made at once, which sends the client's opening
                            // message without waiting for another poll.
                            if (!handshake(c)) {
                                ++counts.tlsFailures;
                                closed = true;
                            }
                        }
                    }
                }
            } else if (c.ssl && !c.handshaken) {
                if (events && !handshake(c)) {
                    // The host ended it during the handshake (its deadline, or its place was given away).
                    ++counts.tlsFailures;
                    ++counts.closedByHost;
                    closed = true;
                }
            } else if (events & (POLLIN | POLLERR | POLLHUP)) {
                char buffer[4096];
                // Reads until nothing is left: TLS may already hold decrypted bytes that poll()
                // cannot see on the socket, and they would otherwise wait for the next arrival.
                for (;;) {
                    int n;
                    if (c.ssl) {
                        n = SSL_read(c.ssl, buffer, sizeof buffer);
                        if (n <= 0) {
                            const int error = SSL_get_error(c.ssl, n);
                            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) closed = true;
                            break;
                        }
                    } else {
                        n = int(::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT));
                        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
                        if (n <= 0) break;
                    }
                    // The start is all that the checks below need, so the text stops growing once
                    // it has 512 bytes and never passes 1023.
                    if (c.answer.size() < 512) c.answer.append(buffer, std::size_t(std::min(n, 512)));
                }
                // rfind from position 0 is a prefix test. The answer accumulates over passes, so a
                // status line that arrives in pieces is still recognised.
                if (!c.counted && c.kind == Kind::idleKept && c.answer.rfind("HTTP/1.1 200", 0) == 0) {
                    ++counts.pagesServed;
                    c.counted = true;
                }
                if (!c.counted && c.kind == Kind::silent && c.answer.rfind("HTTP/1.1 101", 0) == 0) {
                    ++counts.upgrades;
                    c.counted = true;
                }
                if (closed) ++counts.closedByHost;
                // With a limit of 9 s, a half-open connection the host closes after 4 s counts as
                // pushed out, and one closed after 9.5 s as an ordinary deadline.
                if (closed && c.kind == Kind::halfOpen && now - c.connectedAt < rates_.pushedOutBefore) ++counts.pushedOut;
            }
            if (!closed && !away && c.handshaken && c.kind == Kind::slowHead && now >= c.next &&
                c.sent < slowHead.size()) {
                if (SSL_write(c.ssl, slowHead.data() + c.sent, 1) == 1) {
                    ++c.sent;
                    ++counts.slowBytes;
                }
                // Moved on whether or not the write succeeded; sent advances on success alone, so
                // a byte that did not go is tried again a second later.
                c.next = now + 1s;
            }
            // This close is the flooder's own, so it comes after the closedByHost count. Once
            // walking away, garbage sockets too are left for the host to close.
            if (!closed && !away && c.kind == Kind::garbage && c.connected && now > c.next) closed = true;
            if (closed) c.close();
            else kept.push_back(c);
        }
        connections.swap(kept);
        counts.held = int(connections.size());
        counts.mostHeld = std::max(counts.mostHeld, counts.held);
        // Held just for the copy at the end of the pass, never during the poll, so totals() does
        // not wait on the network.
        std::lock_guard lock(lock_);
        totals_ = counts;
    }
    // Every SSL object goes before the context, and held becomes 0 because no socket is left; the
    // other totals keep their last values.
    for (auto& c : connections) c.close();
    SSL_CTX_free(context);
    std::lock_guard lock(lock_);
    totals_.held = 0;
}

// Makes one GET / and reads until the host closes. Failures are reported in error with the status
// left unset; publicKeyHash is filled as soon as the handshake ends, so it can be present even
// when the request fails later.
PageLoad loadPage(std::uint16_t port, std::chrono::milliseconds timeout) {
    PageLoad load;
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    auto remainingMs = [&] {
        // Clamped at 0 because poll() takes a negative timeout as waiting without end.
        return int(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    };
    const int fd = startConnect(port);
    if (fd < 0) {
        load.error = "connect failed";
        return load;
    }
    pollfd writable{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&writable, 1, remainingMs()) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
        ::close(fd);
        load.error = "no connection within the time";
        return load;
    }
    SSL_CTX* context = clientContext();
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_connect_state(ssl);
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    std::size_t written = 0;
    std::string answer;
    // Handshake, request and answer on the non-blocking socket, each step waiting on poll() for
    // what TLS asks for, all within the one deadline.
    bool done = false;
    // Each turn picks its step from the state so far: handshake, then the rest of the request,
    // then reading. Progress loops straight back, and only a step that could not proceed falls
    // through to the error check and the poll.
    while (!done) {
        int result;
        bool handshaking = !SSL_is_init_finished(ssl);
        if (handshaking) {
            result = SSL_do_handshake(ssl);
            if (result == 1) {
                // This call returns a reference of its own, which X509_free gives back.
                if (X509* certificate = SSL_get1_peer_certificate(ssl)) {
                    load.publicKeyHash = spkiPin(certificate);
                    X509_free(certificate);
                }
                continue;
            }
        } else if (written < request.size()) {
            // After a want-read or want-write, written is unchanged, so the retry passes the same
            // bytes and length, as OpenSSL requires.
            result = SSL_write(ssl, request.data() + written, int(request.size() - written));
            if (result > 0) {
                written += std::size_t(result);
                continue;
            }
        } else {
            char buffer[4096];
            result = SSL_read(ssl, buffer, sizeof buffer);
            if (result > 0) {
                answer.append(buffer, std::size_t(result));
                continue;
            }
        }
        const int sslError = SSL_get_error(ssl, result);
        short wanted = 0;
        if (sslError == SSL_ERROR_WANT_READ) wanted = POLLIN;
        else if (sslError == SSL_ERROR_WANT_WRITE) wanted = POLLOUT;
        else if (!handshaking && written == request.size() && !answer.empty()) {
            done = true;  // the host closed after its answer, as asked
            break;
        } else {
            load.error = std::string(handshaking ? "TLS handshake" : "request") + " failed (" +
                         std::to_string(sslError) + ")";
            break;
        }
        pollfd ready{fd, wanted, 0};
        if (::poll(&ready, 1, remainingMs()) != 1) {
            load.error = handshaking ? "TLS handshake timed out" : "answer timed out";
            break;
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    // Covers connect, handshake, request and answer, and is set for a load that failed after
    // connecting as well.
    load.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!done) return load;
    int status = 0;
    if (std::sscanf(answer.c_str(), "HTTP/1.1 %d", &status) == 1) load.status = status;
    else load.error = "not an HTTP answer: " + answer.substr(0, 80);
    const auto bodyStart = answer.find("\r\n\r\n");
    // The 4 is the blank line's own length: an answer of 24 bytes with the separator at 15 has a
    // body of 5.
    if (bodyStart != std::string::npos) load.bodyBytes = answer.size() - bodyStart - 4;
    return load;
}

}  // namespace quaverly::test
