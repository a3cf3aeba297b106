#pragma once
// Helpers shared by the session tests: waiting on the main thread's event loop.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>

namespace quaverly::test {

// Runs the event loop for `slice`, sleeping in it while nothing happens.
inline void processEventsSlice(std::chrono::milliseconds slice = std::chrono::milliseconds(5)) {
    QEventLoop loop;
    QTimer::singleShot(slice, &loop, &QEventLoop::quit);
    loop.exec();
}

// Processes events until `condition` holds or `timeout` passes; returns whether it holds.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired()) return condition();
        processEventsSlice();
    }
    return true;
}

// Processes events for `duration` (for checking that something does NOT happen).
inline void processEventsFor(std::chrono::milliseconds duration) {
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) processEventsSlice();
}

}  // namespace quaverly::test
