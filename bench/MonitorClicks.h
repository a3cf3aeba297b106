#pragma once
// For benchmarks that measure latency through a real sound server: a recorder of a sink's monitor
// that turns every click it hears into a latency from the moment the click was sent, and small
// figures helpers (CPU time of threads and processes, percentiles).
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "ThreadTimes.h"

namespace quaverly::bench {

using Clock = std::chrono::steady_clock;

struct Clicks {
    std::mutex mutex;
    std::vector<Clock::time_point> sent;  // in order
    std::vector<std::int64_t> heardFrames;  // monitor frame index of each click's onset
    // Where each block of the monitor (240 frames) puts frame 0 on the steady clock: its arrival less
    // the frames recorded so far. A block never arrives before its last frame was played and
    // scheduling only ever delays it, so the earliest of the blocks around a click is the best
    // estimate. Around it, not over the whole run: should the server ever deliver more or fewer
    // frames than time passed (a stall of the machine), the clicks on either side of it each keep
    // their own reference.
    std::vector<Clock::time_point> blockZero;

    void markSent(Clock::time_point when) {
        std::lock_guard lock(mutex);
        sent.push_back(when);
    }
    // Each click heard, matched with the latest click sent before it, in milliseconds; clicks heard
    // since `from` (a steady-clock time) only.
    std::vector<double> latenciesMs(Clock::time_point from);
};

// Records `sink`'s monitor on a thread of its own until stopped; every rising edge above 0.1 is a
// click heard.
class MonitorClicks {
public:
    MonitorClicks(std::string sink, Clicks& clicks);
    ~MonitorClicks();
    // Whether the recording runs (false: no server or no such sink).
    bool ready() const { return ok_; }

private:
    void run();

    std::string sink_;
    Clicks& clicks_;
    std::atomic<bool> running_{true};
    std::atomic<bool> started_{false};
    bool ok_ = false;
    std::thread thread_;
};

// The p-quantile of sorted values; -1 for none.
double percentile(const std::vector<double>& sorted, double p);

}  // namespace quaverly::bench
