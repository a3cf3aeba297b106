/*
 * Signals leave the handler through a process-wide socket pair: onSignal writes to one end, the
 * notifier wakes drain() at the other, and drain() emits only after emptying it. The constructor
 * opens the pair before installing the handlers, and the destructor restores default handling
 * before closing it.
 */
#include "app/SignalWatcher.h"

#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Contract.h"

namespace quaverly {

namespace {
int sockets[2] = {-1, -1};

void onSignal(int) {
    // The handler can interrupt code between a failed call and its look at errno, so write() must
    // leave no trace there.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(sockets[1], &byte, 1);  // full socket: one is enough
    errno = saved;
}
}  // namespace

SignalWatcher::SignalWatcher() {
    QUAVERLY_REQUIRE(sockets[0] < 0, "one signal watcher per process");
    QUAVERLY_REQUIRE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sockets) == 0,
                     "a socket pair for signals");
    notifier_ = std::make_unique<QSocketNotifier>(sockets[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SignalWatcher::drain);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

SignalWatcher::~SignalWatcher() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    notifier_.reset();
    ::close(sockets[0]);
    ::close(sockets[1]);
    sockets[0] = sockets[1] = -1;
}

void SignalWatcher::drain() {
    char bytes[64];
    while (::read(sockets[0], bytes, sizeof bytes) > 0) {
    }
    emit terminationRequested();
}

}  // namespace quaverly
