#pragma once
// The window e2e_latency and wake_floor both measure CPU over, so that their figures compare: the
// output stream starts, runs alone for `streamSettle` (a null sink takes a moment to call a new
// stream steadily), the singers start and run for `singersSettle` (joins, first packets and the
// jitter buffer's first fill stay out), then the window opens with a StallProbe started beside it
// and the CPU read from the scheduler's account (ThreadTimes: schedstat, nanoseconds).
#include <chrono>

namespace quaverly::bench {

inline constexpr std::chrono::seconds streamSettle{3};
inline constexpr std::chrono::seconds singersSettle{2};

}  // namespace quaverly::bench
