#include "tools/SingerTone.h"

#include <cmath>
#include <numbers>

namespace quaverly {

namespace {
constexpr int sampleRate = 48000;
constexpr int chunkFrames = 240;
// A timer that fires late catches up by at most this many chunks; older audio is skipped, as a
// capture device that overruns would lose it.
constexpr int maximumCatchUp = 4;
constexpr float amplitude = 0.5f;
}  // namespace

SingerTone::SingerTone(double hertz, Sink sink, QObject* parent)
    : QObject(parent), step_(2.0 * std::numbers::pi * hertz / sampleRate), sink_(std::move(sink)),
      buffer_(chunkFrames) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

void SingerTone::start() {
    produced_ = 0;
    clock_.start();
    timer_.start();
}

void SingerTone::stop() {
    timer_.stop();
}

void SingerTone::tick() {
    const long long due = clock_.nsecsElapsed() * sampleRate / 1'000'000'000LL;
    if (due - produced_ > maximumCatchUp * chunkFrames) produced_ = due - maximumCatchUp * chunkFrames;
    while (produced_ + chunkFrames <= due) {
        for (float& sample : buffer_) {
            sample = amplitude * float(std::sin(phase_));
            phase_ = std::fmod(phase_ + step_, 2.0 * std::numbers::pi);
        }
        produced_ += chunkFrames;
        sink_(buffer_);
    }
}

}  // namespace quaverly
