// The least CPU that any host can spend on this machine for two singers: the same wake-ups as the
// host's, with none of a voice's work in them. Against it stands the host's own CPU share from
// e2e_latency ("two-singers").
//
//   wake_floor [--seconds S] [--runs N]
//
// Runs, side by side, on a private PulseAudio null sink (started here):
//   - the host's own output stream with its default buffer (10 ms, asked for 5 ms at a time) and
//     real-time priority, rendering an engine that no singer feeds: silence, with none of the
//     work a voice brings (jitter buffer, resampling, boost);
//   - a thread at the host thread's priority woken by two singers' datagrams (one 545-byte datagram
//     every 5 ms from each, on its own socket, half a packet out of phase) that reads each one and
//     does nothing with it.
// Prints, for each run, the share of one core that each of them used (the scheduler's own account)
// and their sum; then the median sum. Neither thread decrypts, mixes a voice or logs anything, so no
// host built on these services and a wake-up per datagram can cost less.
#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "PrivateSoundServer.h"
#include "audio/PulseOutputStream.h"
#include "audio/VoiceEngine.h"
#include "audio/VoiceRenderer.h"
#include "ThreadTimes.h"

namespace {

using namespace std::chrono;
using quaverly::bench::threadSeconds;

constexpr int hostThreadNiceLevel = -11;  // the host's thread
constexpr int senderPriority = 3;       // the singers stand for phones: they delay nothing here
constexpr std::size_t datagramBytes = 545;  // a sealed voice packet
constexpr auto packetPeriod = milliseconds(5);
const char* const outputThread = "quaverly.pulse";  // the output stream's connection thread
const char* const receiveThread = "floor.receive";

void realtime(int priority) {
    sched_param parameters{};
    parameters.sched_priority = priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
}

int boundSocket(sockaddr_in& address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

struct Datagrams {
    long received = 0;
    double cpuSeconds = 0;  // the receiving thread's, over the run
    bool ok = false;
};

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Two singers' datagrams into a thread that only reads them, for `length`.
Datagrams receiveTwoSingers(duration<double> length) {
    sockaddr_in to[2];
    const int in[2] = {boundSocket(to[0]), boundSocket(to[1])};
    const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Datagrams result;
    const auto closeAll = [&] {
        for (const int fd : {in[0], in[1], out})
            if (fd >= 0) close(fd);
    };
    if (in[0] < 0 || in[1] < 0 || out < 0) {
        closeAll();
        return result;
    }

    std::atomic<bool> running{true};
    std::thread receiver([&] {
        pthread_setname_np(pthread_self(), receiveThread);
        setpriority(PRIO_PROCESS, 0, hostThreadNiceLevel);
        const double cpuBefore = threadCpuSeconds();
        char buffer[65536];
        pollfd fds[2] = {{in[0], POLLIN, 0}, {in[1], POLLIN, 0}};
        while (running.load(std::memory_order_relaxed)) {
            if (poll(fds, 2, 50) <= 0) continue;
            for (const pollfd& fd : fds)
                if ((fd.revents & POLLIN) != 0 && recv(fd.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                    ++result.received;
        }
        result.cpuSeconds = threadCpuSeconds() - cpuBefore;
    });
    std::thread sender([&] {
        realtime(senderPriority);
        const std::vector<char> datagram(datagramBytes, '\x17');
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        const auto advance = [&next](nanoseconds by) {
            next.tv_nsec += long(by.count());
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
        };
        const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(length);
        while (steady_clock::now() < end) {
            for (int singer = 0; singer < 2; ++singer) {
                sendto(out, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to[singer]),
                       sizeof to[singer]);
                advance(duration_cast<nanoseconds>(packetPeriod) / 2);
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
        }
    });
    sender.join();
    running.store(false);
    receiver.join();
    closeAll();
    result.ok = true;
    return result;
}

struct Run {
    double output = 0;   // percent of a core
    double receive = 0;  // percent of a core
    double callbacksPerSecond = 0;
    double outputWakeUpsPerSecond = 0;  // times the output's thread woke
    double datagramsPerSecond = 0;
};

bool runOnce(double length, Run& run) {
    const quaverly::VoiceRenderer::Options host;  // the host's defaults
    quaverly::VoiceEngine engine;
    quaverly::PulseOutputStream stream(engine, {host.streamBuffer, host.streamRequest, host.watchdog, host.readyTimeout},
                                       [] {});
    if (stream.start(std::nullopt)) return false;
    std::this_thread::sleep_for(seconds(2));  // a null sink takes a moment to call a new stream steadily
    const double outputBefore = threadSeconds({outputThread});
    const auto callbacksBefore = stream.renderCallbacks();
    const long wakeUpsBefore = quaverly::bench::threadWakeUps({outputThread});
    const auto started = steady_clock::now();
    const Datagrams datagrams = receiveTwoSingers(duration<double>(length));
    const double elapsed = duration<double>(steady_clock::now() - started).count();
    run.output = (threadSeconds({outputThread}) - outputBefore) / elapsed * 100;
    run.callbacksPerSecond = double(stream.renderCallbacks() - callbacksBefore) / elapsed;
    run.outputWakeUpsPerSecond = double(quaverly::bench::threadWakeUps({outputThread}) - wakeUpsBefore) / elapsed;
    run.receive = datagrams.cpuSeconds / elapsed * 100;
    run.datagramsPerSecond = double(datagrams.received) / elapsed;
    return datagrams.ok;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    double seconds = 10;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
        else if (arg == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
        else {
            std::cerr << "usage: wake_floor [--seconds S] [--runs N]" << std::endl;
            return 2;
        }
    }
    const quaverly::bench::PrivateSoundServer server;
    if (!server.started()) {
        std::cerr << "wake_floor: the private sound server did not start" << std::endl;
        return 1;
    }
    std::vector<double> sums;
    for (int i = 0; i < runs; ++i) {
        Run run;
        if (!runOnce(seconds, run)) {
            std::cerr << "wake_floor: run " << i + 1 << " could not start its stream or sockets" << std::endl;
            return 1;
        }
        sums.push_back(run.output + run.receive);
        std::printf("run %d  output stream %5.2f %% (%.0f requests/s, %.0f wake-ups/s)  two singers' datagrams "
                    "%5.2f %% (%.0f/s)  together %5.2f %%\n",
                    i + 1, run.output, run.callbacksPerSecond, run.outputWakeUpsPerSecond, run.receive,
                    run.datagramsPerSecond, sums.back());
        std::fflush(stdout);
    }
    std::sort(sums.begin(), sums.end());
    std::printf("median together %.2f %% of one core\n", sums[sums.size() / 2]);
    return 0;
}
