/*
 * Carries one function to the inbox's thread inside a custom event: post wraps it and event
 * unwraps and runs it. The release before posting pairs with the acquire on the receiving side.
 */
#include "player/MainThreadInbox.h"

#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include "core/Contract.h"
#include "player/ThreadHandoff.h"

namespace quaverly {

namespace {

const QEvent::Type callEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class CallEvent final : public QEvent {
public:
    explicit CallEvent(std::function<void()> function) : QEvent(callEventType), function(std::move(function)) {}
    // Also dropped unrun (application gone): the function is destroyed on the receiving thread.
    ~CallEvent() override { ThreadHandoff::acquire(this); }

    std::function<void()> function;
};

}  // namespace

MainThreadInbox* MainThreadInbox::create() {
    QCoreApplication* const app = QCoreApplication::instance();
    QUAVERLY_REQUIRE(app && app->thread() == QThread::currentThread(),
                     "MainThreadInbox is made on the main thread of a running QCoreApplication");
    return new MainThreadInbox(app);
}

void MainThreadInbox::post(std::function<void()> function) {
    auto* event = new CallEvent(std::move(function));
    // This must come before postEvent, which gives the event away: the receiver may already have
    // deleted it when that call returns.
    ThreadHandoff::release(event);
    QCoreApplication::postEvent(this, event);
}

bool MainThreadInbox::event(QEvent* event) {
    ThreadHandoff::acquire(event);
    if (event->type() != callEventType) return QObject::event(event);
    // The function is moved out of the event, so it is destroyed when this method ends. An empty
    // one is skipped below, since calling it would throw.
    auto function = std::exchange(static_cast<CallEvent*>(event)->function, nullptr);
    deleteLater();
    if (function) function();
    return true;
}

}  // namespace quaverly
