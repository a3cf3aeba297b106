#pragma once
// Ends the room before the program quits, the way Ctrl-C does on the terminal: the singers are told
// (the room publishes "Session ended" once its goodbyes are sent), the goodbyes get a moment to
// leave the sockets, and the room's voice outputs are released while the application still runs.
// A release still queued when the application object goes would run inside its destructor, which
// holds the event queue's lock while the output's own destructor posts to that queue: the process
// would hang instead of ending.
//
// Main thread only.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <memory>

namespace quaverly {

class HostModel;

class HostEnding : public QObject {
    Q_OBJECT

public:
    // The goodbyes' moment, counted from "Session ended", and the longest wait for that line.
    static constexpr auto goodbyes = std::chrono::milliseconds(100);
    static constexpr auto longestGrace = std::chrono::milliseconds(600);
    // The longest wait for the voice outputs' release.
    static constexpr auto longestRelease = std::chrono::milliseconds(2000);

    explicit HostEnding(std::shared_ptr<HostModel> model, QObject* parent = nullptr);

    // Ends the room once; later calls do nothing. `finished` follows.
    void end();
    bool isEnding() const { return ending_; }

signals:
    // Once: the singers have been told (or the grace has passed) and the outputs are gone (or the
    // wait for them has).
    void finished();

private:
    void release();
    void checkReleased();

    std::shared_ptr<HostModel> model_;
    QTimer grace_;
    QTimer releasePoll_;
    QElapsedTimer releasing_;
    bool ending_ = false;
    bool released_ = false;
    bool finished_ = false;
};

}  // namespace quaverly
