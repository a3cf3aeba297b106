/*
 * Records a sink's monitor on a thread of its own and works out how long each click took from
 * being sent to being heard. The reading thread logs click onsets as frame numbers, and for each
 * block an estimate of when frame 0 was captured. The latency pass turns those frames into clock
 * times and pairs them with the send times, with one mutex guarding the shared record.
 */
#include "MonitorClicks.h"

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <pulse/error.h>
#include <pulse/simple.h>

namespace quaverly::bench {

namespace {
constexpr int blockFrames = 240;

}  // namespace

MonitorClicks::MonitorClicks(std::string sink, Clicks& clicks) : sink_(std::move(sink)), clicks_(clicks) {
    thread_ = std::thread([this] { run(); });
    while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

MonitorClicks::~MonitorClicks() {
    running_ = false;
    thread_.join();
}

void MonitorClicks::run() {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for 5 ms fragments (240 frames), since larger ones would blur the arrival times.
    attributes.fragsize = blockFrames * 2 * sizeof(float);
    const std::string source = sink_ + ".monitor";
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "Quaverly bench", PA_STREAM_RECORD, source.c_str(), "monitor", &spec,
                                      nullptr, &attributes, &error);
    ok_ = stream != nullptr;
    started_ = true;
    if (!stream) return;
    std::vector<float> block(blockFrames * 2);
    bool inClick = false;
    std::int64_t frames = 0;
    while (running_) {
        if (pa_simple_read(stream, block.data(), block.size() * sizeof(float), &error) < 0) break;
        const auto arrived = Clock::now();
        std::lock_guard lock(clicks_.mutex);
        for (int i = 0; i < blockFrames; ++i) {
            const bool loud = std::fabs(block[std::size_t(2 * i)]) > 0.1f;
            if (loud && !inClick) clicks_.heardFrames.push_back(frames + i);
            inClick = loud;
        }
        frames += blockFrames;
        // frames already includes this block, so this subtracts all the audio read so far; a late
        // delivery can only push the estimate later.
        clicks_.blockZero.push_back(arrived - std::chrono::microseconds(frames * 1000000 / 48000));
    }
    pa_simple_free(stream);
}

std::vector<double> Clicks::latenciesMs(Clock::time_point from) {
    std::lock_guard lock(mutex);
    std::vector<double> latencies;
    constexpr std::int64_t around = 200;  // blocks either side: a second
    for (const std::int64_t frame : heardFrames) {
        const std::int64_t block = frame / blockFrames;
        const std::int64_t first = std::max<std::int64_t>(0, block - around);
        const std::int64_t last = std::min<std::int64_t>(std::int64_t(blockZero.size()), block + around + 1);
        if (first >= last) continue;
        // The earliest estimate nearby is the least delayed one; keeping to nearby blocks limits
        // the effect of drift between the audio and system clocks.
        const auto zero = *std::min_element(blockZero.begin() + first, blockZero.begin() + last);
        const auto heard = zero + std::chrono::microseconds(frame * 1000000 / 48000);
        if (heard < from) continue;
        // Takes the last send at or before the sound, which needs sent in ascending order.
        auto it = std::upper_bound(sent.begin(), sent.end(), heard);
        if (it == sent.begin()) continue;
        const double ms = std::chrono::duration<double, std::milli>(heard - *std::prev(it)).count();
        if (ms < 240) latencies.push_back(ms);
    }
    return latencies;
}

// Needs ascending input and p from 0 to 1; the index rounds down, so 0.95 of ten values picks
// index 8.
double percentile(const std::vector<double>& sorted, double p) {
    return sorted.empty() ? -1.0 : sorted[static_cast<std::size_t>(p * double(sorted.size() - 1))];
}

}  // namespace quaverly::bench
