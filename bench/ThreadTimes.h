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

}  // namespace quaverly::bench
