#pragma once
// The uptime clock and the timers of the session layer. The product runs on the real monotonic
// clock and Qt timers; tests drive a manual clock so that rules measured in seconds or minutes
// (invite expiry, liveness, rate limits) are checked without waiting for them.
#include <functional>
#include <memory>

class QObject;

namespace quaverly {

class ScheduledTask {
public:
    virtual ~ScheduledTask() = default;
    // Stops further runs. Call it on the thread the task runs on. Dropping the handle does not
    // cancel: a fire-and-forget task keeps its schedule.
    virtual void cancel() = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a monotonic clock (the uptime).
    virtual double now() const = 0;
    // Runs fn on context's thread `delaySeconds` from now, and again every `delaySeconds` when
    // repeating, until cancelled or until context is destroyed. Call it on context's thread.
    virtual std::shared_ptr<ScheduledTask> schedule(QObject* context, double delaySeconds, bool repeating,
                                                    std::function<void()> fn) = 0;

    // steady_clock and precise QTimers.
    static std::shared_ptr<Clock> system();
};

}  // namespace quaverly
