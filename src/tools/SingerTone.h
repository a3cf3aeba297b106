#pragma once
// A sine "voice" delivered in real time, 240 frames (5 ms at 48 kHz) at a time, the way a
// microphone's capture callback would deliver it. Runs on the thread it is created on.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <span>
#include <vector>

namespace quaverly {

class SingerTone : public QObject {
public:
    using Sink = std::function<void(std::span<const float>)>;

    SingerTone(double hertz, Sink sink, QObject* parent = nullptr);
    void start();
    void stop();

private:
    void tick();

    double step_;  // phase advance per frame, in radians
    double phase_ = 0;
    Sink sink_;
    QTimer timer_;
    QElapsedTimer clock_;
    long long produced_ = 0;  // frames handed out since start()
    std::vector<float> buffer_;
};

}  // namespace quaverly
