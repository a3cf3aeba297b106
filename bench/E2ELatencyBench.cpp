// End-to-end latency of a singer's voice through a real host: `quaverly --headless --json` runs as
// its own process on a private null sink (started here: PulseAudio, or PipeWire with its PulseAudio
// server with --sound-server pipewire, each from its service script); a singer (our session client)
// streams silence with a click every 250 ms; the sink's monitor is recorded. Latency runs from the
// moment the click's first sample is handed to the client (when a microphone would have captured
// it) to the moment the click sounds in the monitor; each click starts a packet.
//
//   e2e_latency [--json] [--seconds S] [--sound-server pulseaudio|pipewire]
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
//                       sent them, so the wait for a pair is part of their latency;
//   browser       30 s  the singer is a real browser on the singer page: headless Chromium driven by
//                       tests/web/driver (started at normal priority, as the host is), its fake
//                       microphone playing a WAV file of silence with the same click every 250 ms
//                       (longer than the run), joined and made live through the page's own buttons.
//                       Its voice takes the page's path: capture worklet, worker, secure WebSocket,
//                       the host's gateway and its session client into the room.
// With the host's start, the singers' joins and the settling before each window the whole run takes
// about eleven minutes.
//
// The browser's clicks: when did the microphone take each one? Not from the file's position and the
// page's frame count: the worklet counts frames from when its node first ran, not from the file's
// start; Chromium's fake microphone loses time on a busy machine (its file position then falls
// behind the clock); and between the capture and the worklet lies a buffer of unknown depth. What
// Chromium does know is each capture buffer's own time stamp, the one a real microphone's driver
// gives it: the bench wraps the page's getUserMedia (through the driver's eval, before the page asks
// for the microphone), reads a clone of the page's own track with a MediaStreamTrackProcessor, and
// notes for every click the stamp of its buffer plus its offset in it (the first sample above 0.1,
// the same onset the monitor looks for). Those stamps are on the page's performance clock (the
// bench checks that the quickest buffer reaches the reader 0 to 20 ms after its stamp; here it is
// 0.1 to 0.2 ms, and none comes before). That clock is Chromium's monotonic clock less the page's
// time origin, and the bench finds the difference to its own steady clock from twenty exchanges of
// performance.now() through the driver: each bounds it between "before asking" and "after the
// answer", and their intersection is typically narrower than a millisecond (printed with the row;
// a run whose bounds disagree is an error). So the browser's latency runs from the moment Chromium
// says its microphone captured the click to the moment it sounds in the monitor, the same end
// point as the others'. Its limits: the fake device stamps a 10 ms buffer when it makes it, so no
// microphone hardware is in it (a phone adds its own capture buffer, commonly 5-20 ms); Chromium
// runs on this machine beside the host (24-39 % of a core) rather than on a phone; and a click the
// track reader misses is matched with the click before it and left out (more than 240 ms).
// "singer up to … late" is, in this row, how far the fake microphone's capture fell behind the file
// over the run (the time it lost), and "chunks unsent" the packets the page dropped before its
// WebSocket.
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
#include <QFileInfo>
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
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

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
    bool browser = false;  // the singer is Chromium on the singer page, not our session client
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
        {"browser", 30, 1.0, false, 1, Pacing::steady, true},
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
    std::optional<double> clockUncertaintyMs;  // browser: how well its capture stamps are put on our clock
    double singerLateMs = 0;  // the most a chunk was handed over after its time
    std::int64_t fewestBuffered = -1, mostBuffered = -1;  // singer 1's buffer, once a second
    double machineStallMs = 0;      // the longest the machine kept a top-priority thread waiting
    std::int64_t machineStalls = 0;  // how often by more than 2 ms
    std::optional<double> grantedBufferMs;  // the output buffer the host says the server granted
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

// The browser condition's microphone: 48 kHz mono 16-bit silence with the Microphone's click (24
// samples at half scale at the start of every 50th 240-frame chunk) every 250 ms.
bool writeClickFile(const QString& path, double seconds) {
    const std::uint32_t frames = std::uint32_t(seconds * 48000);
    std::vector<std::int16_t> samples(frames, 0);
    for (std::uint32_t chunk = clickEvery - 1; std::uint64_t(chunk + 1) * chunkFrames <= frames; chunk += clickEvery)
        for (int i = 0; i < 24; ++i) samples[std::size_t(chunk) * chunkFrames + std::size_t(i)] = 16384;
    QByteArray wav;
    auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) wav.append(char((v >> (8 * i)) & 0xff)); };
    auto put16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) wav.append(char((v >> (8 * i)) & 0xff)); };
    const std::uint32_t dataBytes = frames * 2;
    wav.append("RIFF");
    put32(36 + dataBytes);
    wav.append("WAVEfmt ");
    put32(16);
    put16(1);  // PCM
    put16(1);  // mono
    put32(48000);
    put32(48000 * 2);
    put16(2);
    put16(16);
    wav.append("data");
    put32(dataBytes);
    for (const std::int16_t sample : samples) put16(std::uint16_t(sample));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(wav) == wav.size();
}

// Base64 of SHA-256 over the certificate's public key: the pin Chromium is told to trust.
std::string publicKeyPin(const QString& certificateFile) {
    QFile file(certificateFile);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray pem = file.readAll();
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!certificate) return {};
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
    X509_free(certificate);
    if (length <= 0) return {};
    QByteArray digest(SHA256_DIGEST_LENGTH, 0);
    SHA256(der, std::size_t(length), reinterpret_cast<unsigned char*>(digest.data()));
    OPENSSL_free(der);
    return digest.toBase64().toStdString();
}

// Headless Chromium on the singer page through tests/web/driver: one JSON command a line on its
// standard input, one JSON answer a line on its standard output. Started at normal priority (the
// bench's own real-time priority would otherwise pass to every thread of the browser).
class BrowserPage {
public:
    BrowserPage(const std::string& url, const std::string& pin, const QString& audioFile) {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        startAtNormalPriority(process_, QStringLiteral("node"),
                              {QStringLiteral(QUAVERLY_BROWSER_DRIVER), QStringLiteral("--url"),
                               QString::fromStdString(url), QStringLiteral("--spki"), QString::fromStdString(pin),
                               QStringLiteral("--audio"), audioFile});
        process_.waitForStarted(10000);
    }
    ~BrowserPage() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.closeWriteChannel();  // the driver closes the browser and exits
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    BrowserPage(const BrowserPage&) = delete;
    BrowserPage& operator=(const BrowserPage&) = delete;

    // Sends one command and waits for its answer, blocked on the driver's output alone (so that an
    // exchange of clocks takes no longer than the driver needs).
    nlohmann::json command(const nlohmann::json& command, milliseconds timeout = seconds(30)) {
        const std::string line = command.dump() + "\n";
        process_.write(line.data(), qint64(line.size()));
        const auto deadline = Clock::now() + timeout;
        qsizetype end;
        while ((end = pending_.indexOf('\n')) < 0) {
            const auto left = duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || process_.state() == QProcess::NotRunning) break;
            process_.waitForReadyRead(int(std::min<std::int64_t>(left, 1000)));
            pending_ += process_.readAllStandardOutput();
            errors_ += process_.readAllStandardError().toStdString();
        }
        if (end < 0) return {{"ok", false}, {"error", "no answer from the browser driver"}};
        auto answer = nlohmann::json::parse(pending_.left(end).toStdString(), nullptr, false);
        pending_.remove(0, end + 1);
        if (answer.is_discarded() || !answer.is_object()) return {{"ok", false}, {"error", "not a JSON answer"}};
        return answer;
    }
    // The command's answer if it succeeded; otherwise nothing, and `error` says why.
    std::optional<nlohmann::json> ok(const nlohmann::json& command, std::string& error,
                                     milliseconds timeout = seconds(30)) {
        auto answer = this->command(command, timeout);
        if (answer.value("ok", false)) return answer;
        error = command.dump() + " -> " + answer.dump() + "\n" + errors();
        return std::nullopt;
    }
    std::string errors() {
        errors_ += process_.readAllStandardError().toStdString();
        return errors_;
    }

private:
    QProcess process_;
    QByteArray pending_;
    std::string errors_;
};

// Put into the page (through the driver's eval) before it asks for the microphone: its
// getUserMedia hands the page its stream as ever, and a clone of the stream's track is read here
// for the capture stamps of the clicks (see the header). Every click's stamp is in milliseconds on
// the page's performance clock.
constexpr const char* captureStampHook = R"js((() => {
  if (window.__benchCapture) return true;
  const bench = { clicks: [], buffers: 0, leastDelayMs: null, mostDelayMs: null, sampleRate: 0, error: null };
  window.__benchCapture = bench;
  const media = navigator.mediaDevices;
  const original = media.getUserMedia.bind(media);
  media.getUserMedia = async (constraints) => {
    const stream = await original(constraints);
    try {
      const track = stream.getAudioTracks()[0].clone();
      const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
      let loud = false;
      (async () => {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          const stamp = value.timestamp / 1000;
          const delay = performance.now() - stamp;
          if (bench.leastDelayMs === null || delay < bench.leastDelayMs) bench.leastDelayMs = delay;
          if (bench.mostDelayMs === null || delay > bench.mostDelayMs) bench.mostDelayMs = delay;
          const frames = value.numberOfFrames;
          const samples = new Float32Array(frames);
          value.copyTo(samples, { planeIndex: 0, format: 'f32-planar' });
          bench.sampleRate = value.sampleRate;
          for (let i = 0; i < frames; ++i) {
            const now = Math.abs(samples[i]) > 0.1;
            if (now && !loud) bench.clicks.push(stamp + (i * 1000) / value.sampleRate);
            loud = now;
          }
          ++bench.buffers;
          value.close();
        }
      })().catch((error) => { bench.error = String(error); });
    } catch (error) {
      bench.error = String(error);
    }
    return stream;
  };
  return true;
})())js";

// Our steady clock less the page's performance clock, in milliseconds, with half the width of the
// interval it is known to lie in: each exchange bounds it between the time before the question and
// the time after the answer, and the bounds of twenty exchanges are intersected. Nothing when they
// do not meet (beyond the page clock's 0.1 ms coarsening): then the two are not one clock.
std::optional<std::pair<double, double>> pageClockOffset(BrowserPage& page, std::string& error) {
    const auto ms = [](Clock::time_point t) { return duration<double, std::milli>(t.time_since_epoch()).count(); };
    double lowest = -1e300, highest = 1e300;
    for (int i = 0; i < 20; ++i) {
        const auto asked = Clock::now();
        const auto answer = page.ok({{"op", "eval"}, {"js", "performance.now()"}}, error, seconds(5));
        const auto answered = Clock::now();
        if (!answer || !(*answer)["value"].is_number()) return std::nullopt;
        const double pageNow = (*answer)["value"].get<double>();
        lowest = std::max(lowest, ms(asked) - pageNow);
        highest = std::min(highest, ms(answered) - pageNow);
    }
    if (lowest > highest + 0.2) {
        error = "the page's clock is not ours: the exchanges' bounds disagree by " + std::to_string(lowest - highest) +
                " ms";
        return std::nullopt;
    }
    return std::make_pair((lowest + highest) / 2, std::max(0.0, (highest - lowest) / 2));
}

// wake_floor for a window of `seconds`, as a child: its own sound server and process, so that its
// threads take the priorities the host's take rather than this benchmark's.
std::optional<WakeFloor> measureWakeFloor(double seconds, const std::string& soundServer, std::string& output) {
    QProcess floor;
    startAtNormalPriority(floor, QStringLiteral(QUAVERLY_WAKE_FLOOR_PATH),
                          {QStringLiteral("--seconds"), QString::number(seconds), QStringLiteral("--runs"),
                           QStringLiteral("1"), QStringLiteral("--json"), QStringLiteral("--sound-server"),
                           QString::fromStdString(soundServer)});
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

// Opens the singer page in Chromium with the click file as its microphone, joins as "Ada" and goes
// live through the page's own buttons; true once the host lists the singer live (`listedLive`) and
// the page has stamped its first clicks.
bool joinBrowser(std::optional<BrowserPage>& page, const std::string& link, const QString& data, double windowSeconds,
                 std::string& error, const std::function<bool()>& listedLive) {
    // Longer than everything from the page's start to the window's end: Chromium loops the file,
    // with a gap.
    const QString audio = data + QStringLiteral("/clicks.wav");
    if (!writeClickFile(audio, windowSeconds + 90)) {
        error = "could not write " + audio.toStdString();
        return false;
    }
    const std::string pin = publicKeyPin(data + QStringLiteral("/quaverly/web-certificate.pem"));
    if (pin.empty()) {
        error = "no certificate of the singer page under " + data.toStdString();
        return false;
    }
    page.emplace(link, pin, audio);
    if (!page->ok({{"op", "waitFor"}, {"state", "start"}, {"timeoutMs", 20000}}, error, seconds(40)) ||
        !page->ok({{"op", "eval"}, {"js", captureStampHook}}, error) ||
        !page->ok({{"op", "join"}, {"name", "Ada"}}, error) ||
        !page->ok({{"op", "waitFor"}, {"state", "room"}, {"timeoutMs", 20000}}, error, seconds(40)) ||
        !page->ok({{"op", "mic"}}, error))
        return false;
    if (!pump(listedLive, seconds(20))) {
        error = "the host never listed the browser singer live";
        return false;
    }
    return page
        ->ok({{"op", "waitFor"}, {"js", "window.__benchCapture.clicks.length > 2"}, {"timeoutMs", 20000}}, error,
             seconds(40))
        .has_value();
}

// The browser's clicks as Chromium stamped their capture, put on our clock as the clicks sent; the
// time its fake microphone lost, the packets the page dropped and the clock's uncertainty into the
// result. False (with the result's error) when the stamps cannot be trusted.
bool readBrowserClicks(BrowserPage& page, Clicks& clicks, Result& result) {
    std::string error;
    const auto offset = pageClockOffset(page, error);
    const auto capture = offset ? page.ok({{"op", "eval"}, {"js", "window.__benchCapture"}}, error) : std::nullopt;
    const auto state = capture ? page.ok({{"op", "state"}}, error) : std::nullopt;
    if (!state) {
        result.error = "the browser's capture stamps: " + error;
        return false;
    }
    const nlohmann::json& stamps = (*capture)["value"];
    keepLog(result.condition + ".capture", QByteArray::fromStdString(stamps.dump()));
    if (!stamps["error"].is_null()) {
        result.error = "the page's track reader failed: " + stamps["error"].dump();
        return false;
    }
    // On the page's clock, no buffer reaches the reader before its stamp, and the quickest within a
    // few milliseconds of it (a busy page may read others late, which leaves their stamps as true).
    const double least = stamps["leastDelayMs"].is_number() ? stamps["leastDelayMs"].get<double>() : -1e9;
    if (least < -1 || least > 20) {
        result.error = "the capture stamps are not on the page's clock: the quickest buffer arrived " +
                       std::to_string(least) + " ms after its stamp";
        return false;
    }
    const auto& heard = stamps["clicks"];
    double lost = 0;
    for (std::size_t k = 0; k < heard.size(); ++k) {
        const double stamp = heard[k].get<double>();
        clicks.markSent(Clock::time_point(duration_cast<Clock::duration>(duration<double, std::milli>(stamp + offset->first))));
        lost = std::max(lost, stamp - heard[0].get<double>() - 250.0 * double(k));
    }
    result.singerLateMs = lost;
    result.unsent = (*state)["page"].value("packetsDropped", std::int64_t(0));
    result.clockUncertaintyMs = offset->second;
    return true;
}

Result runOnce(const Condition& condition, double windowSeconds, const QString& config, const std::string& soundServer) {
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
    // The singer page's certificate goes here (made on the first run, kept for the next).
    const QString data = QFileInfo(config).path() + QStringLiteral("/data");
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    host.setProcessEnvironment(environment);
    startAtNormalPriority(host, QStringLiteral(QUAVERLY_PATH),
                          {QStringLiteral("--headless"), QStringLiteral("--json"), QStringLiteral("--diagnostics"),
                           QStringLiteral("--speaker"), QStringLiteral("quaverly_builtin")});
    HostAccount account(host);
    std::string code, browserLink;
    std::uint16_t port = 0;
    nlohmann::json lastState;
    auto readInvites = [&] {
        while (host.canReadLine()) {
            auto line = nlohmann::json::parse(host.readLine().toStdString(), nullptr, false);
            if (line.is_discarded()) continue;
            lastState = line;
            if (!line.value("joinURI", std::string()).empty()) {
                code = line["code"];
                port = line["port"];
            }
            if (!line.value("browserURI", std::string()).empty()) browserLink = line["browserURI"];
        }
    };
    const bool opened = pump(
        [&] {
            readInvites();
            return port != 0 && (!condition.browser || !browserLink.empty());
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
    std::optional<BrowserPage> page;
    const std::string first = code;
    bool joined = false;
    if (condition.browser) {
        joined = joinBrowser(page, browserLink, data, windowSeconds, result.error, [&] {
            readInvites();
            const auto& singers = lastState.value("singers", nlohmann::json::array());
            return singers.size() == 1 && !singers[0].value("muted", true);
        });
    } else {
        joined = singer.join(port, first, "Ada");
    }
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
    if (!joined && result.error.empty()) result.error = "a singer could not join";
    Clicks clicks;
    Clock::time_point measuredFrom = Clock::now();
    std::optional<quaverly::bench::MonitorClicks> monitor;
    OutputTotals windowEnd;
    if (result.error.empty()) {
        monitor.emplace("quaverly_builtin", clicks);
        std::optional<Microphone> microphone;
        if (!condition.browser) microphone.emplace(*singer.client, condition.rate, &clicks, condition.pacing);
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
        if (microphone) {
            microphone->stop();
            pump([] { return false; }, milliseconds(200));  // the last sends complete
            result.singerLateMs = double(microphone->latestUs()) / 1000.0;
            result.unsent = microphone->chunks() - std::int64_t(singer.last ? singer.last->packetsSent : 0);
        } else {
            pump([] { return false; }, milliseconds(200));  // the last clicks reach the monitor
            readBrowserClicks(*page, clicks, result);
        }
    }
    monitor.reset();
    if (page && !result.error.empty()) std::cerr << "e2e_latency: the browser said:\n" << page->errors() << std::endl;
    page.reset();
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
    // "Voice output: 16 ms buffer (asked for 10 ms), ...": what the server granted the host.
    std::smatch granted;
    if (std::regex_search(errors, granted, std::regex("Voice output: ([0-9.]+) ms buffer")))
        result.grantedBufferMs = std::stod(granted[1].str());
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
        result.wakeFloor = measureWakeFloor(windowSeconds, soundServer, output);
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

void print(const Result& r, const std::string& soundServer, bool json) {
    if (json) {
        nlohmann::ordered_json line;
        line["mode"] = "adaptive";
        line["sound_server"] = soundServer;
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
        line["granted_buffer_ms"] = rounded(r.grantedBufferMs, 0.1);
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
    std::printf("  real-time %s  output buffer %s ms  (%s, %.0f s, %zu clicks, %lld chunks unsent, singer up to "
                "%.1f ms late, buffer %lld..%lld frames after a step, machine stalls over 2 ms %lld, longest %.1f ms",
                r.realtime ? "yes" : "no", figureText(r.grantedBufferMs, "%.1f").c_str(), soundServer.c_str(), r.seconds, r.clicks, static_cast<long long>(r.unsent), r.singerLateMs,
                static_cast<long long>(r.fewestBuffered), static_cast<long long>(r.mostBuffered),
                static_cast<long long>(r.machineStalls), r.machineStallMs);
    if (r.clockUncertaintyMs) std::printf(", page clock within %.2f ms of ours", *r.clockUncertaintyMs);
    std::printf(")\n");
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
    std::string soundServer = "pulseaudio";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") json = true;
        else if (arg == "--seconds" && i + 1 < argc) window = std::stod(argv[++i]);
        else if (arg == "--sound-server" && i + 1 < argc && quaverly::bench::PrivateSoundServer::known(argv[i + 1]))
            soundServer = argv[++i];
        else {
            std::cerr << "usage: e2e_latency [--json] [--seconds S] [--sound-server pulseaudio|pipewire]" << std::endl;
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
    const quaverly::bench::PrivateSoundServer server(soundServer);
    if (!server.started()) {
        std::cerr << "e2e_latency: the private sound server (" << soundServer << ") did not start" << std::endl;
        return 1;
    }
    const QString config = server.directory() + QStringLiteral("/config");

    for (const Condition& condition : conditions()) {
        if (only && condition.name != *only) continue;
        const Result r = runOnce(condition, window.value_or(condition.seconds), config, soundServer);
        if (!r.error.empty()) {
            std::cerr << "e2e_latency: " << condition.name << ": " << r.error << std::endl;
            continue;
        }
        print(r, soundServer, json);
    }
    return 0;
}
