// The host's per-slot audio path for one 5 ms packet: decode the datagram, put it on the playout
// timeline, pull 240 frames, apply the vocal gain, and pass the block through the sample ring.
// The real-time factor is 5 ms divided by the time per packet.
#include <benchmark/benchmark.h>

#include <cmath>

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

BENCHMARK_MAIN();
