#pragma once
// Helpers for tests against the private sound server (scripts/services/pulseaudio or pipewire): server
// commands, waiting on the Qt event loop with a deadline, recording a sink's monitor, tone packets
// paced in real time, and signal measurements.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QTimer>

#include "audio/PulseConnection.h"
#include "audio/VoiceRenderer.h"

namespace quaverly::test {

// The variable's value; a clear failure (not a skip) when the test runs without the service.
std::string requireEnvironment(const char* name);

// Server commands, each waiting for the server's answer.
// Loads a 48 kHz float stereo null sink with the given properties (replacing one of the same name
// left behind by an aborted run); returns the module index.
std::uint32_t loadNullSink(const std::string& name, const std::string& properties);
void unloadSinkModules(const std::string& name);
void unloadModule(std::uint32_t module);
void setDefaultSink(const std::string& name);
void setDefaultSource(const std::string& name);
void setSinkVolume(const std::string& name, double fraction);
void suspendSink(const std::string& name, bool suspend);
std::optional<std::uint32_t> sinkIndex(const std::string& name);
// Whether the server PULSE_SERVER names is PipeWire's PulseAudio server.
bool serverIsPipeWire();

// A second private server of its own, for tests that take the server away: of the run's kind
// (QUAVERLY_TEST_SOUND_SERVICE names its service script), PulseAudio when nothing says.
class SpareServer {
public:
    SpareServer();
    ~SpareServer();
    void start();
    void stop();
    // The PULSE_SERVER value that reaches it.
    const std::string& address() const { return address_; }
    // Stops (SIGSTOP) or continues every process of the server: a server that hangs.
    void freeze(bool frozen);

private:
    std::string directory_;
    std::string address_;
    bool frozen_ = false;
};

// Processes events until the condition holds or the timeout passes; the condition's last value.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Records a sink's monitor (interleaved stereo float) for as long as it lives.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const std::string& sinkName);
    ~MonitorRecorder();
    // Frames recorded so far.
    std::size_t frames() const;
    // A copy of frames [first, first + count) of one channel (fewer if not yet recorded).
    std::vector<float> channel(int channel, std::size_t first, std::size_t count) const;
    // Waits until `count` frames past `first` are recorded.
    bool waitForFrames(std::size_t first, std::size_t count, std::chrono::milliseconds timeout) const;
    // The first frame at or after `from` whose magnitude exceeds `threshold`, once recorded.
    std::optional<std::size_t> findOnset(std::size_t from, float threshold, std::chrono::milliseconds timeout) const;

private:
    static void readable(pa_stream* stream, std::size_t bytes, void* userdata);

    std::unique_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<float> samples_;
};

// Sends packets of a sine tone to a renderer at the real-time rate of one 240-frame packet per 5 ms,
// driven by the main thread's event loop.
class ToneFeeder {
public:
    ToneFeeder(std::shared_ptr<VoiceRenderer> renderer, std::uint32_t slot, std::uint64_t epoch, double frequency,
               double amplitude);
    ~ToneFeeder();
    void stop();
    // Sends nothing for `duration`, then goes on from where the tone is by then, as a singer whose
    // network stalled for that long: the missed packets are never sent.
    void hold(std::chrono::milliseconds duration);

private:
    void feed();

    std::shared_ptr<VoiceRenderer> renderer_;
    std::uint32_t slot_;
    std::uint64_t epoch_;
    double frequency_;
    double amplitude_;
    std::uint32_t sequence_ = 0;
    qint64 resumeAt_ = 0;  // ms on clock_
    QElapsedTimer clock_;
    QTimer timer_;
};

struct Measurement {
    double rms = 0;        // median over 10 ms blocks
    double peak = 0;       // largest magnitude
    double frequency = 0;  // from rising zero crossings
};
Measurement measure(const std::vector<float>& samples);

}  // namespace quaverly::test
