// End-to-end latency of a singer's voice through a real host: `quaverly --headless --json` runs as
// its own process on a private PulseAudio null sink (started here); a singer (our session client)
// streams silence with a click every 250 ms; the sink's monitor is recorded. Latency runs from the
// moment the click's first sample is handed to the client (when a microphone would have captured
// it) to the moment the click sounds in the monitor; each click starts a packet.
//
//   e2e_latency [--json] [--seconds S]
//
// Runs, in standard and low-latency mode: idle; two busy processes of normal priority beside the
// host; a singer whose clock runs 0.1 % fast, and 0.1 % slow; and (standard mode) two singers, for
// the host's CPU share. Prints median and 99th percentile latency, starved frames and underflows
// per minute (over the measured time, from the host's --diagnostics account), the host process's
// CPU share of one core and whether the output got real-time priority; and, beside them, singer 1's
// buffer as the host reports it and how long the machine itself stalled a top-priority thread.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

#include <sched.h>
#include <csignal>
#include <sys/prctl.h>

#include <nlohmann/json.hpp>

#include "MonitorClicks.h"
#include "PrivateSoundServer.h"
#include "session/JoinLink.h"
#include "session/SessionClient.h"

namespace {

using namespace std::chrono;
using quaverly::SessionClient;
using quaverly::bench::Clicks;
using quaverly::bench::Clock;

constexpr int chunkFrames = 240;
constexpr int clickEvery = 50;  // chunks: 250 ms
constexpr int benchPriority = 3;  // the private sound server's sink runs at 5, the host's callback at 10

// Real-time, but below the sound server's threads and the host's output callback: a phone and a
// listener delay nothing on this machine's audio path, and nothing of normal priority (the busy
// processes, the host's other threads) delays them. Every thread of this process is moved,
// including those the session client and the recorder made at normal priority. True when all took.
bool elevateThreads() {
    sched_param parameters{};
    parameters.sched_priority = benchPriority;
    bool all = true;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        all = sched_setscheduler(pid_t(task.toInt()), SCHED_FIFO, &parameters) == 0 && all;
    return all;
}

bool pump(const std::function<bool()>& condition, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

struct Singer {
    std::shared_ptr<SessionClient> client = SessionClient::make();
    std::optional<quaverly::ClientSnapshot> last;

    bool join(std::uint16_t port, const std::string& code, const std::string& name) {
        client->onSnapshot = [this](const quaverly::ClientSnapshot& s) { last = s; };
        client->connect(quaverly::SessionClientEndpoint::hostAndPort("127.0.0.1", port), code, name);
        if (!pump([&] { return last && last->isReady; }, seconds(20))) return false;
        client->setMuted(false);
        return pump([&] { return last && !last->isMuted && last->acknowledgedMuteRevision > 0; }, seconds(10));
    }
};

// How late this machine wakes a thread of the highest real-time priority, which nothing on it can
// delay but the machine itself (the hypervisor of a virtual machine, firmware, the kernel): a
// probe sleeping 1 ms at a time. A stall it sees delays every thread at once, the host's real-time
// callback and the singer included, and explains a hole no priority could have prevented.
class StallProbe {
public:
    StallProbe() {
        thread_ = std::thread([this] {
            sched_param parameters{};
            parameters.sched_priority = sched_get_priority_max(SCHED_FIFO);
            sched_setscheduler(0, SCHED_FIFO, &parameters);
            timespec due{};
            clock_gettime(CLOCK_MONOTONIC, &due);
            while (running_) {
                due.tv_nsec += 1'000'000;
                if (due.tv_nsec >= 1'000'000'000) due.tv_nsec -= 1'000'000'000, ++due.tv_sec;
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const std::int64_t lateUs =
                    (std::int64_t(now.tv_sec - due.tv_sec) * 1'000'000'000 + (now.tv_nsec - due.tv_nsec)) / 1000;
                if (lateUs > longestUs_) longestUs_ = lateUs;
                if (lateUs > 2000) {
                    ++stalls_;
                    due = now;  // one stall, not a run of catch-up wake-ups
                }
            }
        });
    }
    ~StallProbe() {
        running_ = false;
        thread_.join();
    }
    double longestMs() const { return double(longestUs_) / 1000.0; }
    std::int64_t stalls() const { return stalls_; }  // wake-ups more than 2 ms late

private:
    std::atomic<bool> running_{true};
    std::atomic<std::int64_t> longestUs_{0}, stalls_{0};
    std::thread thread_;
};

// A microphone delivering 240 frames every 5 ms of its own clock (`rate` times the card's), with a
// click at the start of every 50th chunk when `clicks` is given.
class Microphone {
public:
    Microphone(SessionClient& client, double rate, Clicks* clicks) {
        thread_ = std::thread([this, &client, rate, clicks] {
            std::vector<float> chunk(chunkFrames, 0.0f);
            const auto start = Clock::now();
            for (std::int64_t n = 0; running_; ++n) {
                const auto due = start + nanoseconds(std::int64_t(5'000'000.0 * double(n) / rate));
                std::this_thread::sleep_until(due);
                const auto late = duration_cast<microseconds>(Clock::now() - due).count();
                if (late > latestUs_) latestUs_ = late;
                const bool click = clicks && n % clickEvery == clickEvery - 1;
                std::fill(chunk.begin(), chunk.end(), 0.0f);
                if (click) {
                    for (int i = 0; i < 24; ++i) chunk[std::size_t(i)] = 0.5f;
                    clicks->markSent(Clock::now());
                }
                client.send(chunk);
                chunks_ = n + 1;
            }
        });
    }
    ~Microphone() { stop(); }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    std::int64_t chunks() const { return chunks_; }
    std::int64_t latestUs() const { return latestUs_; }

private:
    std::atomic<bool> running_{true};
    std::atomic<std::int64_t> chunks_{0};
    std::atomic<std::int64_t> latestUs_{0};
    std::thread thread_;
};

struct Result {
    std::string mode, condition;
    double median = -1, p99 = -1, starvedPerMin = 0, underflowsPerMin = 0, cpu = 0;
    double wakeUps = 0;  // times a host thread woke, a second
    bool realtime = false;
    std::size_t clicks = 0;
    std::int64_t unsent = 0;  // chunks the singer's client dropped before the network
    double singerLateMs = 0;  // the most a chunk was handed over after its time
    std::int64_t fewestBuffered = -1, mostBuffered = -1;  // singer 1's buffer, once a second
    double machineStallMs = 0;      // the longest the machine kept a top-priority thread waiting
    std::int64_t machineStalls = 0;  // how often by more than 2 ms
    std::string error;
};

// What the host prints on standard error with --diagnostics, read as it comes: once a second the
// singers' buffers, and the output's totals whenever they moved.
class HostAccount {
public:
    explicit HostAccount(QProcess& host) : host_(host) {}

    // Reads what has arrived so far; lines count from the last mark on.
    void read() {
        pending_ += host_.readAllStandardError().toStdString();
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
            const std::string line = pending_.substr(0, end);
            all_ += line + "\n";
            std::smatch match;
            if (std::regex_search(line, match, totalsPattern())) {
                totals_ = {std::stoll(match[1]), std::stoll(match[2])};
            } else if (std::regex_search(line, match, bufferPattern())) {
                const std::int64_t frames = std::stoll(match[1]);
                fewest_ = fewest_ < 0 ? frames : std::min(fewest_, frames);
                most_ = std::max(most_, frames);
            }
        }
    }
    // Starts a window: totals and buffer figures count from here.
    void mark() {
        read();
        marked_ = totals_;
        fewest_ = most_ = -1;
    }
    // Starved frames and underflows since the mark.
    std::pair<std::int64_t, std::int64_t> sinceMark() const {
        return {totals_.first - marked_.first, totals_.second - marked_.second};
    }
    std::int64_t fewestBuffered() const { return fewest_; }
    std::int64_t mostBuffered() const { return most_; }
    const std::string& text() const { return all_; }

private:
    static const std::regex& totalsPattern() {
        static const std::regex pattern("^Voice output totals: (\\d+) starved frames, (\\d+) underflows");
        return pattern;
    }
    static const std::regex& bufferPattern() {
        static const std::regex pattern("^Mic 1: (\\d+) buffered frames");
        return pattern;
    }
    QProcess& host_;
    std::string pending_, all_;
    std::pair<std::int64_t, std::int64_t> totals_{0, 0}, marked_{0, 0};
    std::int64_t fewest_ = -1, most_ = -1;
};

// Writes `content` to the file `name` in the folder QUAVERLY_BENCH_LOGS names, when it is set.
void keepLog(const std::string& name, const QByteArray& content) {
    const char* logs = std::getenv("QUAVERLY_BENCH_LOGS");
    if (logs == nullptr) return;
    QFile log(QString::fromUtf8(logs) + "/" + QString::fromStdString(name));
    if (log.open(QIODevice::WriteOnly)) log.write(content);
}

Result runOnce(const std::string& mode, const std::string& condition, double seconds_, const QString& config) {
    Result result;
    result.mode = mode;
    result.condition = condition;
    QFile settings(config + "/Quaverly/Quaverly.conf");
    QDir().mkpath(config + "/Quaverly");
    if (settings.open(QIODevice::WriteOnly | QIODevice::Truncate))
        settings.write(mode == "low-latency" ? "[General]\nlowLatency=true\n" : "[General]\nlowLatency=false\n");
    settings.close();

    QProcess host;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    host.setProcessEnvironment(environment);
    host.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // The host runs as a user starts it, at normal priority, whatever this benchmark runs at.
    host.start(QStringLiteral("chrt"), {QStringLiteral("--other"), QStringLiteral("0"), QStringLiteral(QUAVERLY_PATH),
                                        QStringLiteral("--headless"), QStringLiteral("--json"),
                                        QStringLiteral("--diagnostics"), QStringLiteral("--speaker"),
                                        QStringLiteral("quaverly_builtin")});
    HostAccount account(host);
    std::string code;
    std::uint16_t port = 0;
    auto readInvites = [&] {
        while (host.canReadLine()) {
            auto line = nlohmann::json::parse(host.readLine().toStdString(), nullptr, false);
            if (!line.is_discarded() && !line.value("joinURI", std::string()).empty()) {
                code = line["code"];
                port = line["port"];
            }
        }
    };
    const bool opened = pump(
        [&] {
            readInvites();
            return port != 0;
        },
        seconds(20));
    if (!opened) {
        result.error = "the host opened no room: " + host.readAllStandardError().toStdString();
        host.kill();
        host.waitForFinished();
        return result;
    }

    // A null sink takes a second or two to call a new stream steadily (a sound card does not):
    // the singer joins once that is over.
    pump([] { return false; }, seconds(3));

    std::vector<std::unique_ptr<QProcess>> busy;
    if (condition == "load") {
        for (int i = 0; i < 2; ++i) {
            busy.push_back(std::make_unique<QProcess>());
            busy.back()->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
            busy.back()->start(QStringLiteral("chrt"), {QStringLiteral("--other"), QStringLiteral("0"), QStringLiteral("sh"),
                                                        QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
        }
    }
    Singer singer, second;
    const std::string first = code;
    bool joined = singer.join(port, first, "Ada");
    if (joined && condition == "two-singers") {
        // Every code admits one singer: the second one waits for the next.
        joined = pump(
                     [&] {
                         readInvites();
                         return code != first;
                     },
                     seconds(10)) &&
                 second.join(port, code, "Bo");
    }
    if (!joined) result.error = "a singer could not join";
    Clicks clicks;
    Clock::time_point measuredFrom = Clock::now();
    std::optional<quaverly::bench::MonitorClicks> monitor;
    if (result.error.empty()) {
        monitor.emplace("quaverly_builtin", clicks);
        const double rate = condition == "fast-singer" ? 1.001 : condition == "slow-singer" ? 0.999 : 1.0;
        Microphone microphone(*singer.client, rate, &clicks);
        std::optional<Microphone> other;
        if (condition == "two-singers") other.emplace(*second.client, 1.0, nullptr);
        elevateThreads();
        pump([] { return false; }, seconds(2));  // settle
        const double cpuBefore = quaverly::bench::processSeconds(pid_t(host.processId()));
        const long wakeUpsBefore = quaverly::bench::processWakeUps(pid_t(host.processId()));
        std::optional<StallProbe> probe(std::in_place);
        account.mark();
        measuredFrom = Clock::now();
        const auto start = measuredFrom;
        pump(
            [&] {
                account.read();
                return false;
            },
            milliseconds(std::int64_t(seconds_ * 1000)));
        const double elapsed = duration<double>(Clock::now() - start).count();
        result.cpu = 100.0 * (quaverly::bench::processSeconds(pid_t(host.processId())) - cpuBefore) / elapsed;
        result.wakeUps = double(quaverly::bench::processWakeUps(pid_t(host.processId())) - wakeUpsBefore) / elapsed;
        // Trouble within the measured time only: the output's start before anyone sings is not it.
        // The host reports once a second, so the window is exact to about a second.
        account.read();
        const auto [starved, underflows] = account.sinceMark();
        result.starvedPerMin = double(starved) * 60.0 / elapsed;
        result.underflowsPerMin = double(underflows) * 60.0 / elapsed;
        result.machineStallMs = probe->longestMs();
        result.machineStalls = probe->stalls();
        probe.reset();
        result.fewestBuffered = account.fewestBuffered();
        result.mostBuffered = account.mostBuffered();
        microphone.stop();
        pump([] { return false; }, milliseconds(200));  // the last sends complete
        result.singerLateMs = double(microphone.latestUs()) / 1000.0;
        result.unsent = microphone.chunks() - std::int64_t(singer.last ? singer.last->packetsSent : 0);
    }
    monitor.reset();
    singer.client->disconnect();
    second.client->disconnect();
    for (auto& process : busy) {
        process->kill();
        process->waitForFinished();
    }
    host.terminate();
    host.waitForFinished(5000);
    account.read();
    const std::string& errors = account.text();
    // The host's own account of each run, for a closer look.
    keepLog(mode + "-" + condition + ".log", QByteArray::fromStdString(errors));
    result.realtime = errors.find("real-time priority") != std::string::npos;
    std::vector<double> latencies = clicks.latenciesMs(measuredFrom);
    // Every click's latency in the order heard, to see when in the run it moved.
    QByteArray heard;
    for (const double ms : latencies) heard += QByteArray::number(ms, 'f', 2) + "\n";
    keepLog(mode + "-" + condition + ".latencies", heard);
    std::sort(latencies.begin(), latencies.end());
    result.clicks = latencies.size();
    result.median = quaverly::bench::percentile(latencies, 0.5);
    result.p99 = quaverly::bench::percentile(latencies, 0.99);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // The singer stands for a phone, and the recorder for a listener: neither should compete with
    // the host for this machine's two cores. Real-time here (where allowed), and every thread made
    // from now on with it; the host and the busy processes are started at normal priority.
    const bool elevated = elevateThreads();
    QCoreApplication application(argc, argv);
    if (!elevated) std::cerr << "e2e_latency: running at normal priority; the singer competes with the host" << std::endl;
    bool json = false;
    double seconds = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") json = true;
        else if (arg == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
        else {
            std::cerr << "usage: e2e_latency [--json] [--seconds S]" << std::endl;
            return 2;
        }
    }
    const quaverly::bench::PrivateSoundServer server;
    if (!server.started()) {
        std::cerr << "e2e_latency: the private sound server did not start" << std::endl;
        return 1;
    }
    const QString config = server.directory() + QStringLiteral("/config");

    const char* only = std::getenv("QUAVERLY_BENCH_ONLY");  // "mode/condition": one run
    for (const std::string mode : {"standard", "low-latency"}) {
        for (const std::string condition : {"idle", "load", "fast-singer", "slow-singer", "two-singers"}) {
            if (condition == "two-singers" && mode != "standard") continue;
            if (only && mode + "/" + condition != only) continue;
            const Result r = runOnce(mode, condition, seconds, config);
            if (!r.error.empty()) {
                std::cerr << "e2e_latency: " << mode << " " << condition << ": " << r.error << std::endl;
                continue;
            }
            if (json) {
                nlohmann::ordered_json line;
                line["mode"] = r.mode;
                line["condition"] = r.condition;
                line["median_ms"] = std::round(r.median * 10) / 10;
                line["p99_ms"] = std::round(r.p99 * 10) / 10;
                line["starved_per_min"] = std::round(r.starvedPerMin * 10) / 10;
                line["underflows_per_min"] = std::round(r.underflowsPerMin * 10) / 10;
                line["cpu_percent"] = std::round(r.cpu * 100) / 100;
                line["realtime"] = r.realtime;
                std::cout << line.dump() << std::endl;
            } else {
                std::printf("%-12s %-12s median %6.1f ms  p99 %6.1f ms  starved %6.1f/min  underflows %5.1f/min  "
                            "host CPU %5.2f %% (%.0f wake-ups/s)  real-time %s  (%zu clicks, %lld chunks unsent, "
                            "singer up to %.1f ms late, buffer %lld..%lld frames after a step, machine stalls over "
                            "2 ms %lld, longest %.1f ms)\n",
                            r.mode.c_str(), r.condition.c_str(), r.median, r.p99, r.starvedPerMin, r.underflowsPerMin,
                            r.cpu, r.wakeUps, r.realtime ? "yes" : "no", r.clicks, static_cast<long long>(r.unsent),
                            r.singerLateMs,
                            static_cast<long long>(r.fewestBuffered), static_cast<long long>(r.mostBuffered),
                            static_cast<long long>(r.machineStalls), r.machineStallMs);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
