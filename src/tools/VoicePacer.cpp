#include "tools/VoicePacer.h"

namespace quaverly {

namespace {
// A timer that fires late catches up by at most this many chunks; older audio is skipped, as a
// capture device that overruns would lose it.
constexpr int maximumCatchUp = 4;
}  // namespace

VoicePacer::VoicePacer(Generator generator, Sink sink, QObject* parent)
    : QObject(parent), generator_(std::move(generator)), sink_(std::move(sink)), buffer_(chunkFrames) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

void VoicePacer::start() {
    produced_ = 0;
    clock_.start();
    timer_.start();
}

void VoicePacer::stop() {
    timer_.stop();
}

void VoicePacer::tick() {
    const long long due = clock_.nsecsElapsed() * sampleRate / 1'000'000'000LL;
    if (due - produced_ > maximumCatchUp * chunkFrames) produced_ = due - maximumCatchUp * chunkFrames;
    while (timer_.isActive() && produced_ + chunkFrames <= due) {
        if (!generator_(buffer_)) {
            timer_.stop();
            if (onEnded) onEnded();
            return;
        }
        produced_ += chunkFrames;
        sink_(buffer_);
    }
}

}  // namespace quaverly
