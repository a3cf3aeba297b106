// The voice output measured end to end on the sound server named by PULSE_SERVER: a click enqueued
// as a packet, found again in the sink's monitor. Reports the latency (median and 99th percentile),
// the output's underruns per minute and the share of one core that the renderer's threads use, for
// several output buffer sizes.
//
//   QUAVERLY_BENCH_SINK     sink to play on (default: the server's default sink)
//   QUAVERLY_BENCH_SECONDS  length of each run (default 20)
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include "audio/OutputDevices.h"
#include "audio/VoiceRenderer.h"

namespace {

using namespace std::chrono;
using quaverly::AudioPacket;
using quaverly::VoiceRenderer;
using Clock = steady_clock;

constexpr int packetFrames = 240;
constexpr int clickEvery = 50;  // packets: one click every 250 ms

std::string environment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// CPU time (seconds) used so far by this process's threads with the given names.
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
        const std::string name = line.substr(open + 1, close - open - 1);
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field) fields.push_back(field);
        if (fields.size() > 12) total += (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
    }
    closedir(tasks);
    return total;
}

struct Clicks {
    std::mutex mutex;
    std::vector<Clock::time_point> sent;
    std::vector<double> latenciesMs;
};

// Reads the sink's monitor and turns every click it finds into a latency.
void record(const std::string& sink, std::atomic<bool>& running, std::atomic<bool>& ready, Clicks& clicks) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = packetFrames * 2 * sizeof(float);
    const std::string source = sink + ".monitor";
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "Quaverly bench", PA_STREAM_RECORD, source.c_str(), "monitor", &spec,
                                      nullptr, &attributes, &error);
    if (stream == nullptr) {
        ready = true;
        return;
    }
    std::vector<float> block(packetFrames * 2);
    bool inClick = false;
    while (running) {
        if (pa_simple_read(stream, block.data(), block.size() * sizeof(float), &error) < 0) break;
        const auto arrived = Clock::now();
        ready = true;
        const pa_usec_t recordLatency = pa_simple_get_latency(stream, &error);
        for (int i = 0; i < packetFrames; ++i) {
            const bool loud = std::fabs(block[static_cast<std::size_t>(2 * i)]) > 0.1f;
            if (loud && !inClick) {
                const auto captured = arrived - microseconds(recordLatency) -
                                      microseconds((packetFrames - i) * 1000000LL / 48000);
                std::lock_guard lock(clicks.mutex);
                // The latest click sent before it was heard.
                auto it = std::upper_bound(clicks.sent.begin(), clicks.sent.end(), captured);
                if (it != clicks.sent.begin()) {
                    const double ms = duration<double, std::milli>(captured - *std::prev(it)).count();
                    if (ms < 200) clicks.latenciesMs.push_back(ms);
                }
            }
            inClick = loud;
        }
    }
    pa_simple_free(stream);
}

void BM_VoiceOutput(benchmark::State& state) {
    const auto bufferMs = milliseconds(state.range(0));
    const double seconds = std::stod(environment("QUAVERLY_BENCH_SECONDS", "20"));
    std::string sink = environment("QUAVERLY_BENCH_SINK", "");
    if (sink.empty()) sink = quaverly::OutputDevices::defaultOutputUID().value_or("");
    std::optional<std::uint32_t> sinkIndex;
    for (const auto& s : quaverly::OutputDevices::sinks()) {
        if (s.name == sink) sinkIndex = s.index;
    }
    if (!sinkIndex) {
        state.SkipWithError("no sound server or sink (set PULSE_SERVER, QUAVERLY_BENCH_SINK)");
        return;
    }

    for (auto _ : state) {
        Clicks clicks;
        std::atomic<bool> running{true}, recorderReady{false};
        std::thread recorder(record, sink, std::ref(running), std::ref(recorderReady), std::ref(clicks));
        while (!recorderReady) std::this_thread::sleep_for(milliseconds(5));

        VoiceRenderer::Options options;
        options.streamBuffer = bufferMs;
        auto renderer = VoiceRenderer::create(options);
        // The jitter buffer's level, once a second: part of the latency that is not the output's.
        std::mutex bufferedMutex;
        std::vector<double> bufferedMs;
        renderer->onDiagnostics = [&](const std::string& text) {
            const std::string prefix = "Mic 1: ";
            if (text.rfind(prefix, 0) != 0) return;
            std::lock_guard lock(bufferedMutex);
            bufferedMs.push_back(std::stod(text.substr(prefix.size())) / 48.0);
        };
        if (auto error = renderer->start(1.0f, sinkIndex)) {
            running = false;
            recorder.join();
            state.SkipWithError(error->description().c_str());
            return;
        }
        // The singer's phone: one packet every 5 ms on its own thread, a click now and then.
        std::thread phone([&] {
            const auto start = Clock::now();
            for (std::uint32_t n = 0; running; ++n) {
                std::this_thread::sleep_until(start + microseconds(5000LL * n));
                AudioPacket packet;
                packet.epoch = 1;
                packet.slot = 0;
                packet.sequence = n;
                packet.firstSampleIndex = static_cast<std::uint64_t>(n) * packetFrames;
                packet.samples.assign(packetFrames, 0);
                const bool click = n % clickEvery == clickEvery - 1;
                if (click) packet.samples[0] = 16000;
                if (click) {
                    std::lock_guard lock(clicks.mutex);
                    clicks.sent.push_back(Clock::now());
                }
                renderer->enqueue(std::move(packet));
            }
        });

        const double cpuBefore = threadSeconds({"quaverly.playou", "quaverly.pulse"});
        const std::uint64_t underflowsBefore = renderer->underflows();
        QElapsedTimer wall;
        wall.start();
        std::vector<double> streamLatencies;
        while (wall.elapsed() < seconds * 1000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            if (auto latency = renderer->outputLatency()) streamLatencies.push_back(latency->count() / 1000.0);
            QThread::msleep(50);
        }
        const double elapsed = wall.elapsed() / 1000.0;
        const double cpu = threadSeconds({"quaverly.playou", "quaverly.pulse"}) - cpuBefore;
        const std::uint64_t underflows = renderer->underflows() - underflowsBefore;

        running = false;
        phone.join();
        renderer->stop();
        recorder.join();

        std::vector<double> latencies;
        {
            std::lock_guard lock(clicks.mutex);
            latencies = clicks.latenciesMs;
        }
        std::sort(latencies.begin(), latencies.end());
        std::sort(streamLatencies.begin(), streamLatencies.end());
        auto percentile = [](const std::vector<double>& sorted, double p) {
            return sorted.empty() ? -1.0 : sorted[static_cast<std::size_t>(p * (sorted.size() - 1))];
        };
        state.counters["clicks"] = static_cast<double>(latencies.size());
        state.counters["latency_median_ms"] = percentile(latencies, 0.5);
        state.counters["latency_p99_ms"] = percentile(latencies, 0.99);
        state.counters["stream_latency_median_ms"] = percentile(streamLatencies, 0.5);
        {
            std::lock_guard lock(bufferedMutex);
            std::sort(bufferedMs.begin(), bufferedMs.end());
            state.counters["jitter_buffer_median_ms"] = percentile(bufferedMs, 0.5);
        }
        state.counters["underruns_per_min"] = underflows * 60.0 / elapsed;
        state.counters["cpu_percent_of_core"] = 100.0 * cpu / elapsed;
    }
}

BENCHMARK(BM_VoiceOutput)->Arg(5)->Arg(10)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
