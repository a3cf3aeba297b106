// The host's per-slot audio path for one 5 ms packet: decode the datagram, put it on the playout
// timeline, pull 240 frames, apply the vocal gain, and pass the block through the sample ring.
// The real-time factor is 5 ms divided by the time per packet.
#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/VoiceEngine.h"
#include "core/AudioPacket.h"
#include "core/AudioRing.h"
#include "core/PlayoutTimeline.h"
#include "core/VocalGainProcessor.h"

using namespace quaverly;

namespace {
constexpr int frames = 240;

void patchBigEndian(Bytes& wire, std::size_t offset, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) wire[offset + std::size_t(i)] = std::uint8_t(value >> (8 * (size - 1 - i)));
}

void BM_HostSlotPathPerPacket(benchmark::State& state) {
    AudioPacket source;
    source.epoch = 42;
    source.slot = 0;
    source.samples.resize(frames);
    // Peak level in percent of full scale: 10 % stays below the limiter at 12 dB, 30 % keeps it busy.
    const double peak = 32767.0 * double(state.range(0)) / 100.0;
    for (int i = 0; i < frames; ++i) source.samples[std::size_t(i)] = std::int16_t(peak * std::sin(i * 0.13));
    Bytes wire = source.encoded().value();

    PlayoutTimeline timeline(42, 0, 480, 4800, 2400);
    VocalGainProcessor gain(12);
    AudioRing ring(4096);
    AudioPacket decoded;
    std::vector<float> block(frames), out(frames);

    std::uint32_t sequence = 0;
    auto feedOne = [&] {
        patchBigEndian(wire, 16, sequence, 4);
        patchBigEndian(wire, 20, std::uint64_t(sequence) * frames, 8);
        ++sequence;
        if (!AudioPacket::decode(wire, decoded)) std::abort();
        timeline.accept(decoded);
    };
    feedOne();
    feedOne();  // two packets reach the start target

    for (auto _ : state) {
        feedOne();
        timeline.pull(block);
        gain.processInPlace(block);
        ring.write(block.data(), frames);
        ring.read(out.data(), frames);
        benchmark::DoNotOptimize(out.data());
    }
    if (timeline.statistics().concealedFrames != 0) state.SkipWithError("the path concealed frames");
    state.counters["realtime_factor"] =
        benchmark::Counter(double(state.iterations()) * 0.005, benchmark::Counter::kIsRate);
    state.counters["us_per_packet"] =
        benchmark::Counter(double(state.iterations()) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HostSlotPathPerPacket)->ArgName("peakPercent")->Arg(10)->Arg(30);

void BM_PacketDecode(benchmark::State& state) {
    AudioPacket p;
    p.epoch = 1;
    p.samples.assign(frames, 1234);
    const Bytes wire = p.encoded().value();
    AudioPacket into;
    for (auto _ : state) benchmark::DoNotOptimize(AudioPacket::decode(wire, into));
}
BENCHMARK(BM_PacketDecode);

void BM_GainProcess240(benchmark::State& state) {
    VocalGainProcessor gain(12);
    std::vector<float> block(frames, 0.3f);
    for (auto _ : state) {
        gain.processInPlace(block);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_GainProcess240);
}  // namespace

// The output callback's work per 5 ms step with one or two singers streaming: the voice engine's
// whole path (jitter buffer, resampler, concealment checks, compressor, mix, soft clip, level), the
// packets handed over as the receive thread does, on a clock that moves 5 ms a step. This is what
// each wake-up of the output thread adds to the wake-up itself.
std::int64_t benchNow = 1;
std::int64_t benchClock() noexcept { return benchNow; }

void BM_EngineStep(benchmark::State& state) {
    const auto singers = std::uint32_t(state.range(0));
    VoiceEngine engine(JitterLimits{}, &benchClock);
    VoicePacket packet;
    packet.epoch = 9;
    packet.count = frames;
    std::vector<float> out(2 * frames);
    std::uint32_t sequence = 0;
    auto oneStep = [&] {
        benchNow += 5'000'000;
        for (std::uint32_t slot = 0; slot < singers; ++slot) {
            packet.slot = slot;
            packet.sequence = sequence;
            packet.firstSampleIndex = std::uint64_t(sequence) * frames;
            for (int i = 0; i < frames; ++i)
                packet.samples[std::size_t(i)] = std::int16_t(8000.0 * std::sin(double(packet.firstSampleIndex + std::uint64_t(i)) * 0.13));
            engine.enqueue(packet);
        }
        ++sequence;
        engine.render(out.data(), frames, 2);
    };
    for (int i = 0; i < 400; ++i) oneStep();  // playing, past the start
    for (auto _ : state) {
        oneStep();
        benchmark::DoNotOptimize(out.data());
    }
    if (engine.holeEvents() != 0) state.SkipWithError("the engine made holes on a steady stream");
    state.counters["us_per_step"] =
        benchmark::Counter(double(state.iterations()) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EngineStep)->ArgName("singers")->Arg(1)->Arg(2);

BENCHMARK_MAIN();
