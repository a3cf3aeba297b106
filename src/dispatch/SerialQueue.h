#pragma once
// A serial queue: one thread with its own Qt event loop and one context object living in it.
// Work posted with async() runs there one item at a time, in posting order. The application's
// main thread has one too (SerialQueue::main()).
//
// Work is handed over through the queue's own mutex, never through values captured into Qt's
// queued calls, so every hand-off is visible to ThreadSanitizer (Qt itself is not instrumented).
//
//   auto queue = std::make_unique<SerialQueue>("quaverly.host");
//   queue->async([weak] { if (auto self = weak.lock()) self->doWork(); });
//   QTimer::singleShot(100, queue->context(), ...);   // timers are created on the queue's thread
#include <QObject>
#include <QString>
#include <QThread>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quaverly {

class SerialQueue {
public:
    using Work = std::function<void()>;

    // Starts a thread named `label` (the name shows in debuggers and `ps -L`).
    explicit SerialQueue(const QString& label, QThread::Priority priority = QThread::HighPriority);
    // Finishes the item running now, drops what is still queued and ends the thread. Must not be
    // called from the queue's own thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // The queue of the application's main thread. Needs a QCoreApplication; lives until exit.
    static SerialQueue& main();

    // Runs `work` on the queue later; returns at once. Safe from any thread.
    void async(Work work);
    // Runs `work` on the queue and waits for it; runs it at once when called on the queue itself.
    void sync(const Work& work);

    // The queue whose context object this is, or null for any other object.
    static SerialQueue* owning(QObject* context);

    // Runs `last` on the queue, then ends it. Callable from any thread, the queue's own included
    // (an owner whose last reference goes away inside one of its own handlers): a queue cannot
    // end its own thread, so the main queue ends it then.
    static void retire(std::unique_ptr<SerialQueue> queue, const Work& last);

    bool isCurrent() const { return QThread::currentThread() == thread_; }
    QObject* context() const;
    QThread* thread() const { return thread_; }

private:
    struct MainTag {};
    explicit SerialQueue(MainTag);
    class Context;
    void drain();

    QThread* thread_ = nullptr;
    bool ownsThread_ = false;
    Context* context_ = nullptr;
    std::mutex mutex_;
    std::deque<Work> pending_;
    bool wakePending_ = false;
};

}  // namespace quaverly
