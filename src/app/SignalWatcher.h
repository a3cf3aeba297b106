#pragma once
// Turns SIGINT and SIGTERM into a Qt signal on the main thread. The handler only writes a byte to
// a socket; the event loop reads it (and every byte behind it), so one burst of signals is one
// report and the loop never spins on an unread socket.
#include <QObject>
#include <memory>

class QSocketNotifier;

namespace quaverly {

class SignalWatcher : public QObject {
    Q_OBJECT

public:
    // One per process. Contract: on the main thread.
    SignalWatcher();
    ~SignalWatcher() override;

signals:
    void terminationRequested();

private:
    void drain();

    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace quaverly
