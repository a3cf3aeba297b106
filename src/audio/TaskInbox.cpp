#include "audio/TaskInbox.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include "core/ThreadHandOff.h"
#include "core/Contract.h"

namespace quaverly {

namespace {

const QEvent::Type taskEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class TaskEvent final : public QEvent {
public:
    explicit TaskEvent(std::function<void()> task) : QEvent(taskEventType), task(std::move(task)) {}
    // Also when dropped unrun: the task is destroyed on whichever thread drops it.
    ~TaskEvent() override { takeOver(this); }

    std::function<void()> task;
};

}  // namespace

void TaskInbox::post(std::function<void()> task) {
    auto* event = new TaskEvent(std::move(task));
    // The event is complete before Qt's queue, whose locks the thread sanitizer cannot see, hands
    // it over.
    handOff(event);
    QCoreApplication::postEvent(this, event);
}

void TaskInbox::run(const std::function<void()>& task) {
    QUAVERLY_REQUIRE(QThread::currentThread() != thread(), "waiting for a task on its own thread never ends");
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    post([&] {
        task();
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_one();
    });
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
}

bool TaskInbox::event(QEvent* event) {
    if (event->type() != taskEventType) return QObject::event(event);
    takeOver(event);
    auto task = std::exchange(static_cast<TaskEvent*>(event)->task, nullptr);
    if (task) task();
    return true;
}

}  // namespace quaverly
