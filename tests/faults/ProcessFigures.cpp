/*
 * Reads resource figures from Linux's /proc as plain text, keeping no state between calls. One
 * path takes a process ID and gathers memory, descriptor and thread counts; another turns a
 * thread's tick counters into seconds. The UDP path first collects the inodes of this process's
 * open sockets, then uses them to pick its rows out of the kernel's IPv4 and IPv6 tables.
 */
#include "faults/ProcessFigures.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace quaverly::test {

namespace {

// A directory that can't be opened counts as 0, the same as an empty one.
int entries(const std::string& directory) {
    int count = 0;
    if (DIR* dir = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

std::set<std::uint64_t> ownSocketInodes() {
    std::set<std::uint64_t> inodes;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return inodes;
    while (const dirent* entry = readdir(dir)) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminator; the zeroed buffer and the byte held back keep the target a
        // valid string for sscanf.
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        unsigned long long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%llu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(dir);
    return inodes;
}

void readUdpTable(const char* path, bool ipv6, const std::set<std::uint64_t>& own,
                  std::map<std::uint64_t, UdpSocket>& out) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ref, pointer, drops;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >> ref >>
            pointer >> drops;
        const std::uint64_t id = std::stoull(inode);
        // The table also lists other processes' sockets; the inode is what ties a row to one of
        // our descriptors.
        if (!own.count(id)) continue;
        UdpSocket socket;
        socket.ipv6 = ipv6;
        // The local field is address:port in hexadecimal, so "0100007F:1F90" gives port 8080.
        socket.port = std::uint16_t(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        socket.drops = std::stoull(drops);
        out[id] = socket;
    }
}

}  // namespace

std::string ProcessFigures::text() const {
    std::ostringstream s;
    s << "RSS " << residentKiB << " KiB, " << descriptors << " descriptors, " << threads << " threads";
    return s.str();
}

ProcessFigures processFigures(pid_t pid) {
    ProcessFigures figures;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    std::string line;
    // stol skips the padding before the number and stops at the unit after it.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) figures.residentKiB = std::stol(line.substr(6));
    figures.descriptors = entries(proc + "/fd");
    figures.threads = entries(proc + "/task");
    return figures;
}

double threadCpuSeconds(long threadID) {
    std::ifstream stat("/proc/self/task/" + std::to_string(threadID) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name (in parentheses, which may hold spaces): utime and stime
    // are the 12th and 13th of them.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12) user = std::stoull(field);
        if (i == 13) system = std::stoull(field);
    }
    // Both counters are in clock ticks: 150 user and 50 system ticks at 100 a second give 2.0
    // seconds.
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

std::map<std::uint64_t, UdpSocket> ownUdpSockets() {
    const auto own = ownSocketInodes();
    std::map<std::uint64_t, UdpSocket> sockets;
    readUdpTable("/proc/net/udp", false, own, sockets);
    readUdpTable("/proc/net/udp6", true, own, sockets);
    return sockets;
}

}  // namespace quaverly::test
