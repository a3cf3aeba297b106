/*
 * Implements the clock on steady_clock and QTimer. Each scheduled task is a timer owned by its
 * context object, and the returned handle only points at it, so either may go first.
 */
#include "session/Clock.h"

#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cmath>

namespace quaverly {

namespace {

class TimerTask final : public ScheduledTask {
public:
    explicit TimerTask(QTimer* timer) : timer_(timer) {}
    void cancel() override {
        if (timer_) {
            timer_->stop();
            timer_->deleteLater();
            timer_ = nullptr;
        }
    }

private:
    // Becomes null when the timer is destroyed, so cancel() after a one-shot run or after the
    // context has gone does nothing.
    QPointer<QTimer> timer_;
};

class SystemClock final : public Clock {
public:
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    std::shared_ptr<ScheduledTask> schedule(QObject* context, double delaySeconds, bool repeating,
                                            std::function<void()> fn) override {
        auto* timer = new QTimer(context);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setSingleShot(!repeating);
        // Rounded to whole milliseconds: 0.25 s becomes 250, 0.0004 s becomes 0.
        timer->setInterval(std::chrono::milliseconds(std::llround(delaySeconds * 1000.0)));
        QObject::connect(timer, &QTimer::timeout, timer, [timer, repeating, fn = std::move(fn)] {
            // Requested before fn runs, because fn may destroy the context and the timer with it.
            if (!repeating) timer->deleteLater();
            fn();
        });
        timer->start();
        return std::make_shared<TimerTask>(timer);
    }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace quaverly
