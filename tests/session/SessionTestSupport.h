#pragma once
// Helpers shared by the session tests: waiting on the main thread's event loop.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

#include "core/ThreadHandOff.h"
#include "support/Wait.h"

namespace quaverly::test {

// Processes events for `duration` (for checking that something does NOT happen).
inline void processEventsFor(std::chrono::milliseconds duration) { settle(duration); }

// Hand-offs through Qt's queues are marked with handOff/takeOver (core/ThreadHandOff.h).
using quaverly::handOff;
using quaverly::takeOver;

// The work of the current runOnAndWait call. The receiving side must acquire the hand-off before
// it reads anything it was given, so the queued call captures nothing (Qt builds the call object
// after the sender's release) and finds its work here instead. Called from one thread at a time.
inline const std::function<void()>* runOnAndWaitWork = nullptr;

// Runs `fn` on the thread of `context` and waits for it, with the hand-offs both ways marked.
inline void runOnAndWait(QObject* context, const std::function<void()>& fn) {
    runOnAndWaitWork = &fn;
    handOff(&runOnAndWaitWork);
    QMetaObject::invokeMethod(
        context,
        [] {
            takeOver(&runOnAndWaitWork);
            (*runOnAndWaitWork)();
            handOff(&runOnAndWaitWork);
        },
        Qt::BlockingQueuedConnection);
    takeOver(&runOnAndWaitWork);
    runOnAndWaitWork = nullptr;
}

}  // namespace quaverly::test
