// quaverly-host: the karaoke host without a window. Ctrl-C ends the session.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

#include "HostConsole.h"
#include "dispatch/SerialQueue.h"

namespace {
// The signal handler writes to [1] and the event loop watches [0].
int signalPipe[2] = {-1, -1};
// A handler may call only async-signal-safe functions. write() is one; printing or stopping the
// room here could deadlock on a lock held by the interrupted code.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(signalPipe[1], &byte, 1);
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quaverly"));
    QCoreApplication::setApplicationName(QStringLiteral("Quaverly"));
    quaverly::SerialQueue::main();

    // Must come before the handlers are installed, or an early signal would write to descriptor -1
    // and be lost.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return 1;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    // Declared after app, so its timer is destroyed while the application object still exists.
    quaverly::HostConsole console;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        std::cout << "\nEnding the session." << std::endl;
        console.stop();
        // Let the host's last publication and the sockets' goodbyes go out.
        QTimer::singleShot(300, &app, &QCoreApplication::quit);
    });
    console.start();
    return app.exec();
}
