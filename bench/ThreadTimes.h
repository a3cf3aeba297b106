#pragma once
// CPU time of threads and processes, read from /proc, for benchmarks that report CPU shares.
#include <string>
#include <sys/types.h>
#include <vector>

namespace quaverly::bench {

// CPU seconds used so far by this process's threads with the given names.
double threadSeconds(const std::vector<std::string>& names);
// CPU seconds used so far by process `pid` (all its living threads).
double processSeconds(pid_t pid);
// How many times so far those threads, or the process's threads, woke from a sleep of their own.
// On a virtual machine each wake-up costs tens of microseconds whatever the work, so this explains
// much of a CPU share.
long threadWakeUps(const std::vector<std::string>& names);
long processWakeUps(pid_t pid);

}  // namespace quaverly::bench
