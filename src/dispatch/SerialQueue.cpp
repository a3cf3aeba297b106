#include "dispatch/SerialQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <openssl/crypto.h>
#include <condition_variable>
#include <memory>

#include "core/Contract.h"
#include "core/ThreadHandOff.h"

namespace quaverly {

// A wake-up event delivered to the context drains the queue; the work itself passes between
// threads only through the queue's mutex.
class SerialQueue::Context final : public QObject {
public:
    explicit Context(SerialQueue* owner) : owner_(owner) {}
    bool event(QEvent* e) override {
        takeOver(e);  // the event was made on the posting thread
        if (e->type() == wakeType()) {
            owner_->drain();
            return true;
        }
        return QObject::event(e);
    }
    SerialQueue* owner() const { return owner_; }
    static QEvent::Type wakeType() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

private:
    SerialQueue* owner_;
};

SerialQueue::SerialQueue(const QString& label, QThread::Priority priority) : ownsThread_(true) {
    thread_ = new QThread;
    thread_->setObjectName(label);
    context_ = new Context(this);
    context_->moveToThread(thread_);
    // The context and what hangs from it (timers still running, sockets) end on their own thread,
    // as Qt requires: in the thread's last moments, after its event loop returned.
    QObject::connect(thread_, &QThread::finished, thread_, [this] {
        delete context_;
        context_ = nullptr;
    }, Qt::DirectConnection);
    // Then the thread's last act: free what OpenSSL keeps per thread (random generators, error state),
    // which it would otherwise leave behind for a thread that no longer exists.
    QObject::connect(thread_, &QThread::finished, thread_, [] { OPENSSL_thread_stop(); }, Qt::DirectConnection);
    thread_->start(priority);
}

SerialQueue::SerialQueue(MainTag) {
    auto* app = QCoreApplication::instance();
    QUAVERLY_REQUIRE(app != nullptr, "the main queue needs a QCoreApplication");
    thread_ = app->thread();
    context_ = new Context(this);
    context_->moveToThread(thread_);
}

SerialQueue::~SerialQueue() {
    QUAVERLY_REQUIRE(!isCurrent(), "a serial queue cannot end itself");
    {
        std::lock_guard lock(mutex_);
        pending_.clear();
    }
    if (ownsThread_) {
        thread_->quit();
        thread_->wait();  // the context was deleted on the thread as it finished
        delete thread_;
    }
}

SerialQueue* SerialQueue::owning(QObject* context) {
    auto* ours = dynamic_cast<Context*>(context);
    return ours ? ours->owner() : nullptr;
}

SerialQueue& SerialQueue::main() {
    static SerialQueue* queue = new SerialQueue(MainTag{});  // lives until the process ends
    return *queue;
}

void SerialQueue::async(Work work) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
        wake = !wakePending_;
        wakePending_ = true;
    }
    // One wake-up event covers everything queued until the drain takes the items.
    if (wake) {
        auto* event = new QEvent(Context::wakeType());
        handOff(event);
        QCoreApplication::postEvent(context_, event, Qt::HighEventPriority);
    }
}

void SerialQueue::drain() {
    std::deque<Work> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        wakePending_ = false;
    }
    for (auto& work : batch) work();
}

void SerialQueue::retire(std::unique_ptr<SerialQueue> queue, const Work& last) {
    if (queue->isCurrent()) {
        last();
        main().async([retired = queue.release()] { delete retired; });
        return;
    }
    queue->sync(last);
    queue.reset();
}

void SerialQueue::sync(const Work& work) {
    if (isCurrent()) {
        work();
        return;
    }
    // The queue's item owns what it touches (a copy of the work and the shared completion), so
    // nothing on this thread's stack is read from the queue's thread.
    struct Completion {
        std::mutex mutex;
        std::condition_variable signal;
        bool done = false;
    };
    auto completion = std::make_shared<Completion>();
    async([work, completion] {
        work();
        std::lock_guard lock(completion->mutex);
        completion->done = true;
        completion->signal.notify_one();
    });
    std::unique_lock lock(completion->mutex);
    completion->signal.wait(lock, [&] { return completion->done; });
}

}  // namespace quaverly

namespace quaverly {
QObject* SerialQueue::context() const { return context_; }
}  // namespace quaverly
