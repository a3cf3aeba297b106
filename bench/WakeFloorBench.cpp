// The least CPU that any host can spend on this machine for two singers: the same wake-ups as the
// host's, with none of a voice's work in them. Against it stands the host's own CPU share from
// e2e_latency ("two_singers"), which runs this program beside it with the same window and prints
// both.
//
//   wake_floor [--seconds S] [--runs N] [--json] [--sound-server pulseaudio|pipewire]
//
// Runs, side by side, on a private null sink (started here; PulseAudio unless told otherwise):
//   - the host's own output stream with its default buffer (10 ms, asked for 5 ms at a time) and
//     real-time priority, rendering an engine that no singer feeds: silence, with none of the
//     work a voice brings (jitter buffer, resampling, boost);
//   - a thread at the host's voice receive priority (SCHED_FIFO, RealtimePriority::voiceReceive)
//     woken by two singers' datagrams (one 545-byte datagram every 5 ms from each, on its own
//     socket, half a packet out of phase) that reads each one and does nothing with it.
// Each run takes the window e2e_latency takes (MeasuredWindow.h): the stream alone for 3 s, the
// datagrams for 2 s more, then S seconds (default 10) measured with a StallProbe beside them.
// Prints, for each run, the share of one core that each of the two threads used (the scheduler's
// own account, as e2e_latency reads the host's) and their sum, the output thread's wake-ups and the
// machine's stalls; then the median sum. With --json, one JSON line per run and one with the median.
// Neither thread decrypts, mixes a voice or logs anything, so no host built on these services and a
// wake-up per datagram can cost less.
#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "MeasuredWindow.h"
#include "PrivateSoundServer.h"
#include "StallProbe.h"
#include "ThreadTimes.h"
#include "audio/PulseOutputStream.h"
#include "audio/VoiceEngine.h"
#include "audio/VoiceRenderer.h"
#include "dispatch/RealtimePriority.h"

namespace {

using namespace std::chrono;
using quaverly::bench::threadSeconds;
using quaverly::bench::threadWakeUps;

// The singers stand for phones: real-time so that the machine's other work does not bunch their
// datagrams, but below the receive thread they wake, so they never delay it.
constexpr int senderPriority = quaverly::RealtimePriority::voiceReceive - 1;
static_assert(senderPriority >= 1);
constexpr std::size_t datagramBytes = 545;  // a sealed voice packet
constexpr auto packetPeriod = milliseconds(5);
const char* const outputThread = "quaverly.pulse";  // the output stream's connection thread
const char* const receiveThread = "floor.receive";

bool realtime(int priority) {
    sched_param parameters{};
    parameters.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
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

// Two singers' datagrams into a thread that only reads them, from construction until stop().
class TwoSingers {
public:
    TwoSingers() {
        in_[0] = boundSocket(to_[0]);
        in_[1] = boundSocket(to_[1]);
        out_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (in_[0] < 0 || in_[1] < 0 || out_ < 0) return;
        ok_ = true;
        receiver_ = std::thread([this] { receive(); });
        sender_ = std::thread([this] { send(); });
    }
    ~TwoSingers() {
        stop();
        for (const int fd : {in_[0], in_[1], out_})
            if (fd >= 0) close(fd);
    }
    TwoSingers(const TwoSingers&) = delete;
    TwoSingers& operator=(const TwoSingers&) = delete;

    bool ok() const { return ok_; }
    bool receiverRealtime() const { return receiverRealtime_; }
    long received() const { return received_.load(std::memory_order_relaxed); }
    void stop() {
        running_ = false;
        if (sender_.joinable()) sender_.join();
        if (receiver_.joinable()) receiver_.join();
    }

private:
    void receive() {
        pthread_setname_np(pthread_self(), receiveThread);
        // The host's voice receive thread runs real-time (below its output callback); its floor too.
        receiverRealtime_ = realtime(quaverly::RealtimePriority::voiceReceive);
        char buffer[65536];
        pollfd fds[2] = {{in_[0], POLLIN, 0}, {in_[1], POLLIN, 0}};
        while (running_.load(std::memory_order_relaxed)) {
            if (poll(fds, 2, 50) <= 0) continue;
            for (const pollfd& fd : fds)
                if ((fd.revents & POLLIN) != 0 && recv(fd.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                    received_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void send() {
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
        while (running_.load(std::memory_order_relaxed)) {
            for (int singer = 0; singer < 2; ++singer) {
                sendto(out_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_[singer]),
                       sizeof to_[singer]);
                advance(duration_cast<nanoseconds>(packetPeriod) / 2);
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
        }
    }

    sockaddr_in to_[2]{};
    int in_[2] = {-1, -1};
    int out_ = -1;
    bool ok_ = false;
    std::atomic<bool> running_{true};
    std::atomic<bool> receiverRealtime_{false};
    std::atomic<long> received_{0};
    std::thread receiver_, sender_;
};

struct Run {
    double output = 0;   // percent of a core
    double receive = 0;  // percent of a core
    double callbacksPerSecond = 0;
    double outputWakeUpsPerSecond = 0;  // times the output's thread woke
    double receiveWakeUpsPerSecond = 0;
    double datagramsPerSecond = 0;
    bool outputRealtime = false, receiveRealtime = false;
    std::int64_t machineStalls = 0;  // top-priority wake-ups more than 2 ms late
    double machineStallMs = 0;       // the longest of them
};

// Empty when the run was measured; otherwise what failed.
std::string runOnce(double length, Run& run) {
    const quaverly::VoiceRenderer::Options host;  // the host's defaults
    quaverly::VoiceEngine engine;
    quaverly::PulseOutputStream stream(engine, {host.streamBuffer, host.streamRequest, host.watchdog, host.readyTimeout});
    if (stream.start(std::nullopt)) return "the output stream did not start";
    run.outputRealtime = stream.scheduling() == quaverly::PulseOutputStream::Scheduling::realtime;
    std::this_thread::sleep_for(quaverly::bench::streamSettle);
    TwoSingers singers;
    if (!singers.ok()) return "the datagram sockets could not be made";
    std::this_thread::sleep_for(quaverly::bench::singersSettle);

    const double outputBefore = threadSeconds({outputThread});
    const double receiveBefore = threadSeconds({receiveThread});
    const auto callbacksBefore = stream.renderCallbacks();
    const long outputWakeUpsBefore = threadWakeUps({outputThread});
    const long receiveWakeUpsBefore = threadWakeUps({receiveThread});
    const long receivedBefore = singers.received();
    std::optional<quaverly::bench::StallProbe> probe(std::in_place);
    const auto started = steady_clock::now();
    std::this_thread::sleep_for(duration<double>(length));
    // Every figure is read while both threads still live: the scheduler's account of a thread ends
    // with it.
    const double elapsed = duration<double>(steady_clock::now() - started).count();
    run.output = (threadSeconds({outputThread}) - outputBefore) / elapsed * 100;
    run.receive = (threadSeconds({receiveThread}) - receiveBefore) / elapsed * 100;
    run.callbacksPerSecond = double(stream.renderCallbacks() - callbacksBefore) / elapsed;
    run.outputWakeUpsPerSecond = double(threadWakeUps({outputThread}) - outputWakeUpsBefore) / elapsed;
    run.receiveWakeUpsPerSecond = double(threadWakeUps({receiveThread}) - receiveWakeUpsBefore) / elapsed;
    run.datagramsPerSecond = double(singers.received() - receivedBefore) / elapsed;
    run.machineStalls = probe->stalls();
    run.machineStallMs = probe->longestMs();
    probe.reset();
    run.receiveRealtime = singers.receiverRealtime();
    singers.stop();
    stream.stop();
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    double seconds = 10;
    int runs = 5;
    bool json = false;
    std::string soundServer = "pulseaudio";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
        else if (arg == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
        else if (arg == "--json") json = true;
        else if (arg == "--sound-server" && i + 1 < argc && quaverly::bench::PrivateSoundServer::known(argv[i + 1]))
            soundServer = argv[++i];
        else {
            std::cerr << "usage: wake_floor [--seconds S] [--runs N] [--json] [--sound-server pulseaudio|pipewire]"
                      << std::endl;
            return 2;
        }
    }
    if (runs < 1 || !(seconds > 0)) {
        std::cerr << "wake_floor: --runs and --seconds must be positive" << std::endl;
        return 2;
    }
    const quaverly::bench::PrivateSoundServer server(soundServer);
    if (!server.started()) {
        std::cerr << "wake_floor: the private sound server (" << soundServer << ") did not start" << std::endl;
        return 1;
    }
    std::vector<double> sums;
    for (int i = 0; i < runs; ++i) {
        Run run;
        if (const std::string failure = runOnce(seconds, run); !failure.empty()) {
            std::cerr << "wake_floor: run " << i + 1 << ": " << failure << std::endl;
            return 1;
        }
        sums.push_back(run.output + run.receive);
        if (json) {
            // Printed by hand: this program needs nothing of the session layer's JSON library.
            std::printf("{\"run\":%d,\"seconds\":%g,\"output_cpu_percent\":%.2f,\"receive_cpu_percent\":%.2f,"
                        "\"wake_floor_cpu_percent\":%.2f,\"output_requests_per_s\":%.0f,\"output_wakeups_per_s\":%.0f,"
                        "\"receive_wakeups_per_s\":%.0f,\"datagrams_per_s\":%.0f,\"output_realtime\":%s,"
                        "\"receive_realtime\":%s,\"machine_stalls\":%lld,\"longest_stall_ms\":%.1f}\n",
                        i + 1, seconds, run.output, run.receive, sums.back(), run.callbacksPerSecond,
                        run.outputWakeUpsPerSecond, run.receiveWakeUpsPerSecond, run.datagramsPerSecond,
                        run.outputRealtime ? "true" : "false", run.receiveRealtime ? "true" : "false",
                        static_cast<long long>(run.machineStalls), run.machineStallMs);
            std::fflush(stdout);
        } else {
            std::printf("run %d  output stream %5.2f %% (%.0f requests/s, %.0f wake-ups/s%s)  two singers' datagrams "
                        "%5.2f %% (%.0f/s, %.0f wake-ups/s%s)  together %5.2f %%  (machine stalls over 2 ms %lld, "
                        "longest %.1f ms)\n",
                        i + 1, run.output, run.callbacksPerSecond, run.outputWakeUpsPerSecond,
                        run.outputRealtime ? "" : ", not real-time", run.receive, run.datagramsPerSecond,
                        run.receiveWakeUpsPerSecond, run.receiveRealtime ? "" : ", not real-time", sums.back(),
                        static_cast<long long>(run.machineStalls), run.machineStallMs);
            std::fflush(stdout);
        }
    }
    std::sort(sums.begin(), sums.end());
    const double median = sums[sums.size() / 2];
    if (json) {
        std::printf("{\"runs\":%d,\"median_wake_floor_cpu_percent\":%.2f}\n", runs, median);
    } else {
        std::printf("median together %.2f %% of one core\n", median);
    }
    return 0;
}
