#pragma once
// What a process holds, read from /proc: resident memory, open descriptors, threads, and the UDP
// sockets of this process with the datagrams the kernel dropped at each for want of buffer space.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace quaverly::test {

struct ProcessFigures {
    long residentKiB = 0;  // VmRSS
    int descriptors = 0;   // entries of /proc/<pid>/fd
    int threads = 0;       // entries of /proc/<pid>/task

    std::string text() const;
};

ProcessFigures processFigures(pid_t pid);

// CPU time (user and system) a thread of this process has used so far, in seconds.
double threadCpuSeconds(long threadID);

struct UdpSocket {
    bool ipv6 = false;  // in /proc/net/udp6 (bound to :: for both families) or /proc/net/udp
    std::uint16_t port = 0;
    std::uint64_t drops = 0;  // datagrams the kernel dropped at this socket
};

// This process's UDP sockets by inode.
std::map<std::uint64_t, UdpSocket> ownUdpSockets();

}  // namespace quaverly::test
