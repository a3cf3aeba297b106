#pragma once
// A clock for tests: time moves only when the test calls advance(), and every task that falls due
// is posted to its context's thread (as a real timer would fire there). Lets tests check rules of
// seconds and minutes (invite expiry, liveness, rate limits, deadlines) without waiting for them.
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "dispatch/SerialQueue.h"
#include "session/Clock.h"

namespace quaverly::test {

class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1000.0) : now_(start) {}

    double now() const override { return now_.load(); }

    std::shared_ptr<ScheduledTask> schedule(QObject* context, double delaySeconds, bool repeating,
                                            std::function<void()> fn) override {
        auto task = std::make_shared<Task>();
        task->context = context;
        task->period = delaySeconds;
        task->repeating = repeating;
        task->fn = std::make_shared<std::function<void()>>(std::move(fn));
        std::lock_guard lock(mutex_);
        task->due = now_.load() + delaySeconds;
        tasks_.push_back(task);
        return task;
    }

    // Moves time forward, firing every task that falls due on the way, in time order.
    void advance(double seconds) {
        const double target = now_.load() + seconds;
        for (;;) {
            std::shared_ptr<Task> next;
            {
                std::lock_guard lock(mutex_);
                std::erase_if(tasks_, [](const auto& t) { return t->cancelled.load() || !t->context; });
                for (const auto& t : tasks_)
                    if (t->due <= target && (!next || t->due < next->due)) next = t;
                if (!next) break;
                now_.store(std::max(now_.load(), next->due));
                if (next->repeating) next->due += next->period;
                else std::erase(tasks_, next);
            }
            auto run = [next] {
                if (!next->cancelled.load()) (*next->fn)();
            };
            // Through the serial queue when the context is one, so the hand-off is visible to
            // ThreadSanitizer; else as a queued call, as a timer would fire.
            if (auto* queue = SerialQueue::owning(next->context.data())) queue->async(run);
            else QMetaObject::invokeMethod(next->context.data(), run, Qt::QueuedConnection);
        }
        now_.store(target);
    }

    // Moves time forward without firing anything yet (as if the timers had not caught up).
    void skip(double seconds) { now_.store(now_.load() + seconds); }

    std::size_t pendingTasks() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) {
            return !t->cancelled.load() && t->context;
        }));
    }

private:
    struct Task final : ScheduledTask {
        QPointer<QObject> context;
        double due = 0;
        double period = 0;
        bool repeating = false;
        std::shared_ptr<std::function<void()>> fn;
        std::atomic<bool> cancelled{false};
        void cancel() override { cancelled.store(true); }
    };

    std::atomic<double> now_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Task>> tasks_;
};

}  // namespace quaverly::test
