/*
 * Computes a sine chunk by chunk whenever the pacer asks fill() for samples; the phase is kept
 * between calls, so chunks join without a click.
 */
#include "tools/SingerTone.h"

#include <cmath>
#include <numbers>

namespace quaverly {

namespace {
constexpr float amplitude = 0.5f;
}  // namespace

SingerTone::SingerTone(double hertz, Sink sink, QObject* parent)
    : QObject(parent), step_(2.0 * std::numbers::pi * hertz / VoicePacer::sampleRate),
      pacer_([this](std::span<float> chunk) { return fill(chunk); }, std::move(sink), this) {}

void SingerTone::start() {
    pacer_.start();
}

void SingerTone::stop() {
    pacer_.stop();
}

bool SingerTone::fill(std::span<float> chunk) {
    for (float& sample : chunk) {
        sample = amplitude * float(std::sin(phase_));
        // Wrapping at a full turn keeps the phase small, so precision does not fade during a long
        // tone.
        phase_ = std::fmod(phase_ + step_, 2.0 * std::numbers::pi);
    }
    return true;
}

}  // namespace quaverly
