#pragma once
// Processes the calling thread's events until a condition holds or a deadline passes.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <chrono>

namespace quaverly::test {

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired()) return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Lets queued work run for a while (to show that something does NOT happen).
inline void settle(std::chrono::milliseconds duration = std::chrono::milliseconds(200)) {
    waitUntil([] { return false; }, duration);
}

}  // namespace quaverly::test
