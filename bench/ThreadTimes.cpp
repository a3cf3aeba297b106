#include "ThreadTimes.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace quaverly::bench {

namespace {
// utime + stime of a /proc stat line, in seconds.
double statSeconds(const std::string& line) {
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    std::string field;
    while (rest >> field) fields.push_back(field);
    if (fields.size() <= 12) return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / double(sysconf(_SC_CLK_TCK));
}
}  // namespace

double threadSeconds(const std::vector<std::string>& names) {
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (std::find(names.begin(), names.end(), line.substr(open + 1, close - open - 1)) == names.end()) continue;
        total += statSeconds(line);
    }
    closedir(tasks);
    return total;
}

double processSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    return statSeconds(line);
}

}  // namespace quaverly::bench
