#include "ThreadTimes.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>

namespace quaverly::bench {

namespace {
// Time on a CPU of one task directory of /proc, in seconds: the scheduler's own account in
// nanoseconds (schedstat), not utime and stime, which are sampled at the clock tick and, for threads
// that run for tens of microseconds at a time, are off by a tenth or more over a minute.
double taskSeconds(const std::string& task) {
    std::ifstream schedstat(task + "/schedstat");
    double nanoseconds = 0;
    if (!(schedstat >> nanoseconds)) return 0;
    return nanoseconds / 1e9;
}

// Times the task went to sleep of its own accord, each ended by a wake-up (the schedstat account's
// time slices would count preemptions too).
double taskWakeUps(const std::string& task) {
    std::ifstream status(task + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size(), key) == 0) return std::stod(line.substr(key.size()));
    return 0;
}

std::string taskName(const std::string& task) {
    std::ifstream comm(task + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Every task of `process` ("self" or a pid) whose name is among `names` (all of them when there are
// none), summed over `figure`.
double sumTasks(const std::string& process, const std::vector<std::string>& names,
                double (*figure)(const std::string&)) {
    const std::string root = "/proc/" + process + "/task";
    double total = 0;
    DIR* tasks = opendir(root.c_str());
    if (tasks == nullptr) return 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = root + "/" + entry->d_name;
        if (names.empty() || std::find(names.begin(), names.end(), taskName(task)) != names.end())
            total += figure(task);
    }
    closedir(tasks);
    return total;
}
}  // namespace

double threadSeconds(const std::vector<std::string>& names) { return sumTasks("self", names, taskSeconds); }

// Threads that ended are no longer counted: the benchmarks measure steady states, in which the
// process's threads live throughout.
double processSeconds(pid_t pid) { return sumTasks(std::to_string(pid), {}, taskSeconds); }

long threadWakeUps(const std::vector<std::string>& names) { return long(sumTasks("self", names, taskWakeUps)); }

long processWakeUps(pid_t pid) { return long(sumTasks(std::to_string(pid), {}, taskWakeUps)); }

}  // namespace quaverly::bench
