// The voice output measured end to end on the sound server named by PULSE_SERVER: a click enqueued
// as a packet, found again in the sink's monitor. Reports the latency (median and 99th percentile),
// the output's underruns per minute and the share of one core that the output's thread uses, for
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
#include "MonitorClicks.h"
#include "audio/VoiceRenderer.h"

namespace {

using namespace std::chrono;
using quaverly::AudioPacket;
using quaverly::VoiceRenderer;
using quaverly::bench::Clock;
using quaverly::bench::Clicks;
using quaverly::bench::percentile;
using quaverly::bench::threadSeconds;

constexpr int packetFrames = 240;
constexpr int clickEvery = 50;  // packets: one click every 250 ms

std::string environment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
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
        std::atomic<bool> running{true};
        auto recorder = std::make_unique<quaverly::bench::MonitorClicks>(sink, clicks);

        VoiceRenderer::Options options;
        options.streamBuffer = bufferMs;
        auto renderer = VoiceRenderer::create(options);
        // The jitter buffer's level, once a second: part of the latency that is not the output's.
        std::mutex bufferedMutex;
        std::vector<double> bufferedMs;
        renderer->onDiagnostics = [&](const std::string& text) {  // main thread
            const std::string prefix = "Mic 1: ";
            if (text.rfind(prefix, 0) != 0) return;
            std::lock_guard lock(bufferedMutex);
            bufferedMs.push_back(std::stod(text.substr(prefix.size())) / 48.0);
        };
        if (auto error = renderer->start(1.0f, sinkIndex)) {
            running = false;
            recorder.reset();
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
                if (click) clicks.markSent(Clock::now());
                renderer->enqueue(std::move(packet));
            }
        });

        const double cpuBefore = threadSeconds({"quaverly.pulse"});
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
        const double cpu = threadSeconds({"quaverly.pulse"}) - cpuBefore;
        const std::uint64_t underflows = renderer->underflows() - underflowsBefore;

        running = false;
        phone.join();
        renderer->stop();
        recorder.reset();

        std::vector<double> latencies = clicks.latenciesMs(Clock::time_point{});
        std::sort(latencies.begin(), latencies.end());
        std::sort(streamLatencies.begin(), streamLatencies.end());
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
