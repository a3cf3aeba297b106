#pragma once
// A sine "voice" delivered in real time, 240 frames (5 ms at 48 kHz) at a time, the way a
// microphone's capture callback would deliver it. Runs on the thread it is created on.
#include <QObject>
#include <functional>
#include <span>

#include "tools/VoicePacer.h"

namespace quaverly {

class SingerTone : public QObject {
public:
    using Sink = std::function<void(std::span<const float>)>;

    SingerTone(double hertz, Sink sink, QObject* parent = nullptr);
    void start();
    void stop();

private:
    bool fill(std::span<float> chunk);

    double step_;  // phase advance per frame, in radians
    double phase_ = 0;
    VoicePacer pacer_;
};

}  // namespace quaverly
