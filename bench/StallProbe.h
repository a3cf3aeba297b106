#pragma once
// How late this machine wakes a thread of the highest real-time priority, which nothing on it can
// delay but the machine itself (the hypervisor of a virtual machine, firmware, the kernel): a probe
// sleeping 1 ms at a time. A stall it sees delays every thread at once, the host's real-time
// callback and the singer included, and explains a hole no priority could have prevented.
//
// e2e_latency and wake_floor both run one beside their measured window, so that their CPU figures
// are taken on a machine doing the same extra work (the probe's own thousand wake-ups a second) and
// each reports how disturbed its window was.
#include <atomic>
#include <cstdint>
#include <thread>

#include <sched.h>
#include <time.h>

namespace quaverly::bench {

class StallProbe {
public:
    StallProbe() {
        thread_ = std::thread([this] {
            sched_param parameters{};
            parameters.sched_priority = sched_get_priority_max(SCHED_FIFO);
            sched_setscheduler(0, SCHED_FIFO, &parameters);
            timespec due{};
            clock_gettime(CLOCK_MONOTONIC, &due);
            while (running_) {
                due.tv_nsec += 1'000'000;
                if (due.tv_nsec >= 1'000'000'000) due.tv_nsec -= 1'000'000'000, ++due.tv_sec;
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const std::int64_t lateUs =
                    (std::int64_t(now.tv_sec - due.tv_sec) * 1'000'000'000 + (now.tv_nsec - due.tv_nsec)) / 1000;
                if (lateUs > longestUs_) longestUs_ = lateUs;
                if (lateUs > 2000) {
                    ++stalls_;
                    due = now;  // one stall, not a run of catch-up wake-ups
                }
            }
        });
    }
    ~StallProbe() {
        running_ = false;
        thread_.join();
    }
    StallProbe(const StallProbe&) = delete;
    StallProbe& operator=(const StallProbe&) = delete;

    double longestMs() const { return double(longestUs_) / 1000.0; }
    std::int64_t stalls() const { return stalls_; }  // wake-ups more than 2 ms late

private:
    std::atomic<bool> running_{true};
    std::atomic<std::int64_t> longestUs_{0}, stalls_{0};
    std::thread thread_;
};

}  // namespace quaverly::bench
