// End-to-end latency of a singer's voice through a real host: `quaverly --headless --json` runs as
// its own process on a private PulseAudio null sink (started here); a singer (our session client)
// streams silence with a click every 250 ms; the sink's monitor is recorded. Latency runs from the
// moment the click's first sample is handed to the client (when a microphone would have captured
// it) to the moment the click sounds in the monitor; each click starts a packet.
//
//   e2e_latency [--json] [--seconds S]
//
// The host adapts its jitter buffer by itself, so there is one mode; JSON rows keep the key "mode"
// with the constant "adaptive", which tells them apart from rows of the earlier standard and
// low-latency modes. Conditions, each with the measured window it runs (S, when given, replaces
// every window: a quick run):
//   idle          30 s  one steady singer (the host trims its target once it has seen 10 s of
//                       slack, so most of the window plays with what it settles on);
//   load          30 s  the same beside two busy processes of normal priority;
//   fast_0.1     120 s  a singer whose clock runs 0.1 % fast (120 ms of drift over the window);
//   slow_0.1     120 s  0.1 % slow;
//   slow_0.2     120 s  0.2 % slow (240 ms over the window: the drift sweeps the buffer many times);
//   two_singers   20 s  two steady singers, for the host's CPU share; then wake_floor runs as a
//                       child for the same window (MeasuredWindow.h, the same StallProbe beside it,
//                       the same schedstat account), and its figure is printed beside the host's;
//   bursty        60 s  a sender like a phone's browser: two packets together every 10 ms, each pair
//                       late by 0-15 ms (uniform, fixed seed); a late pair holds back the next, so
//                       nothing is reordered. The audio and frame indices are a steady sender's; only
//                       the send times move. Its clicks count from when a steady sender would have
//                       sent them, so the wait for a pair is part of their latency.
// With the host's start, the singers' joins and the settling before each window the whole run takes
// about ten minutes.
//
// Prints median and 99th percentile latency; hole events and hole milliseconds, starved frames and
// underflows per minute (over the measured time, from the host's --diagnostics account; for a host
// that does not report holes, null in JSON and n/a in text); the host process's CPU share of one
// core (schedstat: every thread's time on a CPU, as wake_floor reads its own) and whether the
// output got real-time priority; and, beside them, singer 1's buffer as the host reports it and how
// long the machine itself stalled a top-priority thread.
//
// QUAVERLY_BENCH_ONLY=condition makes one run (the earlier "mode/condition" form is taken too);
// QUAVERLY_BENCH_LOGS=DIR keeps each run's host account and every click's latency there.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include <sched.h>
#include <csignal>
#include <sys/prctl.h>

#include <nlohmann/json.hpp>

#include "MeasuredWindow.h"
#include "MonitorClicks.h"
#include "PrivateSoundServer.h"
#include "StallProbe.h"
#include "dispatch/RealtimePriority.h"
#include "session/JoinLink.h"
#include "session/SessionClient.h"

namespace {

using namespace std::chrono;
using quaverly::SessionClient;
using quaverly::bench::Clicks;
using quaverly::bench::Clock;

constexpr int chunkFrames = 240;
constexpr int clickEvery = 50;  // chunks: 250 ms
// Below every real-time thread of the audio path: the sound server's sink (5), the host's output
// callback (4) and its voice receive thread (3).
constexpr int benchPriority = quaverly::RealtimePriority::voiceReceive - 1;
static_assert(benchPriority >= 1 && benchPriority < quaverly::RealtimePriority::voiceReceive);
constexpr std::uint32_t burstSeed = 20261;  // the bursty sender's lateness, the same in every run
constexpr int burstLatenessMaxUs = 15'000;

// Real-time, but below the sound server's threads and the host's output and receive threads: a
// phone and a listener delay nothing on this machine's audio path, and nothing of normal priority
// (the busy processes, the host's other threads) delays them. Every thread of this process is
// moved, including those the session client and the recorder made at normal priority. True when
// all took.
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

// How a singer's chunks leave: each when it is complete (a native app), or two at a time and late (a
// phone's browser, whose page hands audio over in bunches when its event loop gets round to it).
enum class Pacing { steady, bursty };

// A microphone delivering 240 frames every 5 ms of its own clock (`rate` times the card's), with a
// click at the start of every 50th chunk when `clicks` is given. Bursty, it hands chunks over in
// pairs, each pair once its second chunk is complete and then 0-15 ms late; chunks stay in order, so
// a pair that falls due while an earlier one still waits goes right after it.
class Microphone {
public:
    Microphone(SessionClient& client, double rate, Clicks* clicks, Pacing pacing = Pacing::steady) {
        thread_ = std::thread([this, &client, rate, clicks, pacing] {
            const int perSend = pacing == Pacing::bursty ? 2 : 1;
            std::vector<float> chunks(std::size_t(chunkFrames * perSend), 0.0f);
            std::mt19937 random(burstSeed);
            std::uniform_int_distribution<int> lateness(0, burstLatenessMaxUs);
            const auto start = Clock::now();
            // When a steady microphone hands chunk n over.
            const auto captured = [&](std::int64_t n) {
                return start + nanoseconds(std::int64_t(5'000'000.0 * double(n) / rate));
            };
            for (std::int64_t n = 0; running_; n += perSend) {
                auto due = captured(n + perSend - 1);
                if (pacing == Pacing::bursty) due += microseconds(lateness(random));
                std::this_thread::sleep_until(due);
                const auto late = duration_cast<microseconds>(Clock::now() - due).count();
                if (late > latestUs_) latestUs_ = late;
                std::fill(chunks.begin(), chunks.end(), 0.0f);
                for (int k = 0; k < perSend; ++k) {
                    if (!clicks || (n + k) % clickEvery != clickEvery - 1) continue;
                    for (int i = 0; i < 24; ++i) chunks[std::size_t(k * chunkFrames + i)] = 0.5f;
                    clicks->markSent(pacing == Pacing::steady ? Clock::now() : captured(n + k));
                }
                // One hand-over: the client cuts a pair into its two packets, which leave together.
                client.send(chunks);
                chunks_ = n + perSend;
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

struct Condition {
    std::string name;
    double seconds;     // the measured window
    double rate = 1.0;  // singer 1's clock against the card's
    bool load = false;  // two busy processes beside the host
    int singers = 1;
    Pacing pacing = Pacing::steady;
};

const std::vector<Condition>& conditions() {
    static const std::vector<Condition> all = {
        {"idle", 30},
        {"load", 30, 1.0, true},
        {"fast_0.1", 120, 1.001},
        {"slow_0.1", 120, 0.999},
        {"slow_0.2", 120, 0.998},
        {"two_singers", 20, 1.0, false, 2},
        {"bursty", 60, 1.0, false, 1, Pacing::bursty},
    };
    return all;
}

// QUAVERLY_BENCH_ONLY's condition: "condition", or the earlier "mode/condition" with the earlier
// names, whose mode no longer exists.
std::string onlyCondition(std::string only) {
    if (const auto slash = only.rfind('/'); slash != std::string::npos) only.erase(0, slash + 1);
    if (only == "fast-singer") return "fast_0.1";
    if (only == "slow-singer") return "slow_0.1";
    if (only == "two-singers") return "two_singers";
    return only;
}

// What wake_floor measured beside a run.
struct WakeFloor {
    double cpu = 0;  // percent of a core: the output stream's and the receive thread's
    std::int64_t machineStalls = 0;
    double machineStallMs = 0;
};

struct Result {
    std::string condition;
    double seconds = 0;  // the measured window
    double median = -1, p99 = -1, starvedPerMin = 0, underflowsPerMin = 0, cpu = 0;
    std::optional<double> holeEventsPerMin, holeMsPerMin;  // absent: the host does not report holes
    std::optional<WakeFloor> wakeFloor;  // two_singers only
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

// The output's totals as the host's account line gives them. The line has grown fields over time
// ("Voice output totals: H hole events, M hole ms, S starved frames, U underflows, ..."), so each
// figure is taken by its name wherever it stands; a host that prints no hole fields leaves them
// absent.
struct OutputTotals {
    std::int64_t starved = 0, underflows = 0;
    std::optional<std::int64_t> holeEvents, holeMs;
};

// What the host prints on standard error with --diagnostics, read as it comes: once a second the
// singers' buffers, and the output's totals whenever they moved (and once when the room ends).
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
            if (line.rfind(totalsPrefix, 0) == 0) {
                totals_.starved = figure(line, starvedPattern()).value_or(totals_.starved);
                totals_.underflows = figure(line, underflowsPattern()).value_or(totals_.underflows);
                totals_.holeEvents = figure(line, holeEventsPattern());
                totals_.holeMs = figure(line, holeMsPattern());
                holesReported_ = holesReported_ || totals_.holeEvents.has_value();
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
    // The totals' growth since the mark. Totals start at zero and the host prints them only when
    // they move, so a figure not printed yet is zero. Hole figures are absent unless some line of
    // this host had them: the last line, printed when the room ends, tells even for a window in
    // which nothing moved, so ask once the host has ended (with `windowEnd` taken at the window's
    // end, so that the room's ending does not count).
    OutputTotals sinceMark(const OutputTotals& windowEnd) const {
        OutputTotals grown;
        grown.starved = windowEnd.starved - marked_.starved;
        grown.underflows = windowEnd.underflows - marked_.underflows;
        if (holesReported_) {
            grown.holeEvents = windowEnd.holeEvents.value_or(0) - marked_.holeEvents.value_or(0);
            grown.holeMs = windowEnd.holeMs.value_or(0) - marked_.holeMs.value_or(0);
        }
        return grown;
    }
    const OutputTotals& totals() const { return totals_; }
    std::int64_t fewestBuffered() const { return fewest_; }
    std::int64_t mostBuffered() const { return most_; }
    const std::string& text() const { return all_; }

private:
    static constexpr const char* totalsPrefix = "Voice output totals:";
    static std::optional<std::int64_t> figure(const std::string& line, const std::regex& pattern) {
        std::smatch match;
        if (!std::regex_search(line, match, pattern)) return std::nullopt;
        return std::stoll(match[1]);
    }
    static const std::regex& holeEventsPattern() {
        static const std::regex pattern("(\\d+) hole events?\\b");
        return pattern;
    }
    static const std::regex& holeMsPattern() {
        static const std::regex pattern("(\\d+) hole ms\\b");
        return pattern;
    }
    static const std::regex& starvedPattern() {
        static const std::regex pattern("(\\d+) starved frames?\\b");
        return pattern;
    }
    static const std::regex& underflowsPattern() {
        static const std::regex pattern("(\\d+) underflows?\\b");
        return pattern;
    }
    static const std::regex& bufferPattern() {
        static const std::regex pattern("^Mic 1: (\\d+) buffered frames");
        return pattern;
    }
    QProcess& host_;
    std::string pending_, all_;
    OutputTotals totals_, marked_;
    bool holesReported_ = false;
    std::int64_t fewest_ = -1, most_ = -1;
};

// Writes `content` to the file `name` in the folder QUAVERLY_BENCH_LOGS names, when it is set.
void keepLog(const std::string& name, const QByteArray& content) {
    const char* logs = std::getenv("QUAVERLY_BENCH_LOGS");
    if (logs == nullptr) return;
    QFile log(QString::fromUtf8(logs) + "/" + QString::fromStdString(name));
    if (log.open(QIODevice::WriteOnly)) log.write(content);
}

// Starts a child at normal priority, as a user would, whatever this benchmark runs at; it dies with
// this process.
void startAtNormalPriority(QProcess& process, const QString& program, const QStringList& arguments) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(QStringLiteral("chrt"), QStringList{QStringLiteral("--other"), QStringLiteral("0"), program} + arguments);
}

// wake_floor for a window of `seconds`, as a child: its own sound server and process, so that its
// threads take the priorities the host's take rather than this benchmark's.
std::optional<WakeFloor> measureWakeFloor(double seconds, std::string& output) {
    QProcess floor;
    startAtNormalPriority(floor, QStringLiteral(QUAVERLY_WAKE_FLOOR_PATH),
                          {QStringLiteral("--seconds"), QString::number(seconds), QStringLiteral("--runs"),
                           QStringLiteral("1"), QStringLiteral("--json")});
    const int budgetMs = int((seconds + 30) * 1000);  // the window, its settling and a sound server's start
    if (!floor.waitForFinished(budgetMs)) {
        floor.kill();
        floor.waitForFinished();
    }
    output = floor.readAllStandardOutput().toStdString() + floor.readAllStandardError().toStdString();
    std::optional<WakeFloor> result;
    for (const QByteArray& text : QByteArray::fromStdString(output).split('\n')) {
        const auto line = nlohmann::json::parse(text.toStdString(), nullptr, false);
        if (line.is_discarded() || !line.is_object() || !line.contains("wake_floor_cpu_percent")) continue;
        result = WakeFloor{line["wake_floor_cpu_percent"].get<double>(), line.value("machine_stalls", std::int64_t(0)),
                           line.value("longest_stall_ms", 0.0)};
    }
    return result;
}

Result runOnce(const Condition& condition, double windowSeconds, const QString& config) {
    Result result;
    result.condition = condition.name;
    result.seconds = windowSeconds;
    // The host's defaults: a fresh, empty settings file each run, so that nothing one run saved
    // carries into the next.
    QFile settings(config + "/Quaverly/Quaverly.conf");
    QDir().mkpath(config + "/Quaverly");
    if (settings.open(QIODevice::WriteOnly | QIODevice::Truncate)) settings.close();

    QProcess host;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    host.setProcessEnvironment(environment);
    startAtNormalPriority(host, QStringLiteral(QUAVERLY_PATH),
                          {QStringLiteral("--headless"), QStringLiteral("--json"), QStringLiteral("--diagnostics"),
                           QStringLiteral("--speaker"), QStringLiteral("quaverly_builtin")});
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
    pump([] { return false; }, quaverly::bench::streamSettle);

    std::vector<std::unique_ptr<QProcess>> busy;
    if (condition.load) {
        for (int i = 0; i < 2; ++i) {
            busy.push_back(std::make_unique<QProcess>());
            startAtNormalPriority(*busy.back(), QStringLiteral("sh"),
                                  {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
        }
    }
    Singer singer, second;
    const std::string first = code;
    bool joined = singer.join(port, first, "Ada");
    if (joined && condition.singers == 2) {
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
    OutputTotals windowEnd;
    if (result.error.empty()) {
        monitor.emplace("quaverly_builtin", clicks);
        Microphone microphone(*singer.client, condition.rate, &clicks, condition.pacing);
        std::optional<Microphone> other;
        if (condition.singers == 2) other.emplace(*second.client, 1.0, nullptr);
        elevateThreads();
        pump([] { return false; }, quaverly::bench::singersSettle);
        const double cpuBefore = quaverly::bench::processSeconds(pid_t(host.processId()));
        const long wakeUpsBefore = quaverly::bench::processWakeUps(pid_t(host.processId()));
        std::optional<quaverly::bench::StallProbe> probe(std::in_place);
        account.mark();
        measuredFrom = Clock::now();
        const auto start = measuredFrom;
        pump(
            [&] {
                account.read();
                return false;
            },
            milliseconds(std::int64_t(windowSeconds * 1000)));
        const double elapsed = duration<double>(Clock::now() - start).count();
        result.cpu = 100.0 * (quaverly::bench::processSeconds(pid_t(host.processId())) - cpuBefore) / elapsed;
        result.wakeUps = double(quaverly::bench::processWakeUps(pid_t(host.processId())) - wakeUpsBefore) / elapsed;
        // Trouble within the measured time only: the output's start before anyone sings is not it.
        // The host reports once a second, so the window is exact to about a second.
        account.read();
        windowEnd = account.totals();
        result.seconds = elapsed;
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
    if (result.error.empty()) {
        // Asked only now: the host's last line says whether it reports holes at all.
        const OutputTotals grown = account.sinceMark(windowEnd);
        const double perMinute = 60.0 / result.seconds;
        result.starvedPerMin = double(grown.starved) * perMinute;
        result.underflowsPerMin = double(grown.underflows) * perMinute;
        if (grown.holeEvents) result.holeEventsPerMin = double(*grown.holeEvents) * perMinute;
        if (grown.holeMs) result.holeMsPerMin = double(*grown.holeMs) * perMinute;
    }
    const std::string& errors = account.text();
    // The host's own account of each run, for a closer look.
    keepLog(condition.name + ".log", QByteArray::fromStdString(errors));
    result.realtime = errors.find("real-time priority") != std::string::npos;
    std::vector<double> latencies = clicks.latenciesMs(measuredFrom);
    // Every click's latency in the order heard, to see when in the run it moved.
    QByteArray heard;
    for (const double ms : latencies) heard += QByteArray::number(ms, 'f', 2) + "\n";
    keepLog(condition.name + ".latencies", heard);
    std::sort(latencies.begin(), latencies.end());
    result.clicks = latencies.size();
    result.median = quaverly::bench::percentile(latencies, 0.5);
    result.p99 = quaverly::bench::percentile(latencies, 0.99);

    if (condition.singers == 2 && result.error.empty()) {
        // The floor right after the host, on the same machine in the same state, over a window as
        // long as the host's.
        std::string output;
        result.wakeFloor = measureWakeFloor(windowSeconds, output);
        keepLog(condition.name + ".wake_floor", QByteArray::fromStdString(output));
        if (!result.wakeFloor) std::cerr << "e2e_latency: wake_floor gave no figure: " << output << std::endl;
    }
    return result;
}

// "12.3", or "n/a" for a figure the host does not report.
std::string figureText(const std::optional<double>& value, const char* format) {
    if (!value) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

nlohmann::json rounded(const std::optional<double>& value, double step) {
    if (!value) return nullptr;
    return std::round(*value / step) * step;
}

void print(const Result& r, bool json) {
    if (json) {
        nlohmann::ordered_json line;
        line["mode"] = "adaptive";
        line["condition"] = r.condition;
        line["seconds"] = std::round(r.seconds);
        line["median_ms"] = rounded(r.median, 0.1);
        line["p99_ms"] = rounded(r.p99, 0.1);
        line["hole_events_per_min"] = rounded(r.holeEventsPerMin, 0.1);
        line["hole_ms_per_min"] = rounded(r.holeMsPerMin, 0.1);
        line["starved_per_min"] = rounded(r.starvedPerMin, 0.1);
        line["underflows_per_min"] = rounded(r.underflowsPerMin, 0.1);
        line["cpu_percent"] = rounded(r.cpu, 0.01);
        line["wake_floor_cpu_percent"] = nullptr;
        line["cpu_over_floor_points"] = nullptr;
        if (r.wakeFloor) {
            line["wake_floor_cpu_percent"] = rounded(r.wakeFloor->cpu, 0.01);
            line["cpu_over_floor_points"] = rounded(r.cpu - r.wakeFloor->cpu, 0.01);
        }
        line["realtime"] = r.realtime;
        std::cout << line.dump() << std::endl;
        return;
    }
    std::printf("%-12s median %6.1f ms  p99 %6.1f ms  holes %s/min (%s ms/min)  starved %6.1f/min  underflows "
                "%5.1f/min  host CPU %5.2f %% (%.0f wake-ups/s)",
                r.condition.c_str(), r.median, r.p99, figureText(r.holeEventsPerMin, "%.1f").c_str(),
                figureText(r.holeMsPerMin, "%.1f").c_str(), r.starvedPerMin, r.underflowsPerMin, r.cpu, r.wakeUps);
    if (r.wakeFloor)
        std::printf("  wake floor %5.2f %% (%+.2f points; its window's machine stalls over 2 ms %lld, longest %.1f ms)",
                    r.wakeFloor->cpu, r.cpu - r.wakeFloor->cpu, static_cast<long long>(r.wakeFloor->machineStalls),
                    r.wakeFloor->machineStallMs);
    std::printf("  real-time %s  (%.0f s, %zu clicks, %lld chunks unsent, singer up to %.1f ms late, buffer "
                "%lld..%lld frames after a step, machine stalls over 2 ms %lld, longest %.1f ms)\n",
                r.realtime ? "yes" : "no", r.seconds, r.clicks, static_cast<long long>(r.unsent), r.singerLateMs,
                static_cast<long long>(r.fewestBuffered), static_cast<long long>(r.mostBuffered),
                static_cast<long long>(r.machineStalls), r.machineStallMs);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // The singer stands for a phone, and the recorder for a listener: neither should compete with
    // the host for this machine's two cores. Real-time here (where allowed) below the host's audio
    // threads, and every thread made from now on with it; the sound server, the host, wake_floor and
    // the busy processes are started at normal priority.
    const bool elevated = elevateThreads();
    QCoreApplication application(argc, argv);
    if (!elevated) std::cerr << "e2e_latency: running at normal priority; the singer competes with the host" << std::endl;
    bool json = false;
    std::optional<double> window;  // every condition's, for a quick run
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") json = true;
        else if (arg == "--seconds" && i + 1 < argc) window = std::stod(argv[++i]);
        else {
            std::cerr << "usage: e2e_latency [--json] [--seconds S]" << std::endl;
            return 2;
        }
    }
    if (window && !(*window > 0)) {
        std::cerr << "e2e_latency: --seconds must be positive" << std::endl;
        return 2;
    }
    std::optional<std::string> only;
    if (const char* chosen = std::getenv("QUAVERLY_BENCH_ONLY")) only = onlyCondition(chosen);
    if (only && std::none_of(conditions().begin(), conditions().end(),
                             [&](const Condition& c) { return c.name == *only; })) {
        std::cerr << "e2e_latency: no condition \"" << *only << "\"; there are:";
        for (const Condition& c : conditions()) std::cerr << " " << c.name;
        std::cerr << std::endl;
        return 2;
    }
    const quaverly::bench::PrivateSoundServer server;
    if (!server.started()) {
        std::cerr << "e2e_latency: the private sound server did not start" << std::endl;
        return 1;
    }
    const QString config = server.directory() + QStringLiteral("/config");

    for (const Condition& condition : conditions()) {
        if (only && condition.name != *only) continue;
        const Result r = runOnce(condition, window.value_or(condition.seconds), config);
        if (!r.error.empty()) {
            std::cerr << "e2e_latency: " << condition.name << ": " << r.error << std::endl;
            continue;
        }
        print(r, json);
    }
    return 0;
}
