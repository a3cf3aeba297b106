#pragma once
// Hands out a made-up voice (a tone, a sound file) in real time, 240 frames (5 ms at 48 kHz) at a
// time, the way a microphone's capture callback would deliver it. Runs on the thread it is
// created on, driven by its event loop.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <span>
#include <vector>

namespace quaverly {

class VoicePacer : public QObject {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int chunkFrames = 240;

    // Fills the whole chunk; false when the voice has ended (the chunk is then not delivered).
    using Generator = std::function<bool(std::span<float> chunk)>;
    using Sink = std::function<void(std::span<const float>)>;

    VoicePacer(Generator generator, Sink sink, QObject* parent = nullptr);
    void start();
    void stop();
    bool isRunning() const { return timer_.isActive(); }
    // Called once when the generator has ended; the pacer has stopped by then.
    std::function<void()> onEnded;

private:
    void tick();

    Generator generator_;
    Sink sink_;
    QTimer timer_;
    QElapsedTimer clock_;
    long long produced_ = 0;  // frames handed out since start()
    std::vector<float> buffer_;
};

}  // namespace quaverly
