#pragma once
// The voice output engine: one float32 48 kHz stereo playback stream on one sink, pinned there
// (it never follows the server to another sink), whose write callback is the render callback.
// Start, stop and queries are for one owning thread; the callbacks run on the server connection's
// own thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <pulse/stream.h>

#include "audio/OutputError.h"
#include "audio/VoiceEngine.h"

namespace quaverly {

class PulseConnection;

class PulseOutputStream {
public:
    static constexpr std::uint32_t sampleRate = 48000;
    static constexpr int channels = 2;

    struct Options {
        std::chrono::milliseconds buffer;         // the stream's target buffer (server latency)
        std::chrono::milliseconds request;        // how much the server asks for at a time
        std::chrono::milliseconds watchdog;       // no render callback for this long counts as a stall
        std::chrono::milliseconds readyTimeout;   // how long start waits for the stream
    };

    // How the callback's thread is scheduled.
    enum class Scheduling { normal, realtime };

    // `engine` must outlive the stream. A started stream that fails (sink removed, server gone) or
    // stalls (a suspended sink stops asking for audio without any state change) only sets a flag on
    // the connection's (real-time) thread: no allocation, no posting. Its owner reads isRunning().
    PulseOutputStream(VoiceEngine& engine, Options options);
    ~PulseOutputStream();
    PulseOutputStream(const PulseOutputStream&) = delete;
    PulseOutputStream& operator=(const PulseOutputStream&) = delete;

    // Connects to the server and plays on sink `sinkIndex` (the default sink when absent); blocks
    // until the stream is ready. Contract: not running.
    std::optional<OutputError> start(std::optional<std::uint32_t> sinkIndex);
    // No render callback runs once this returns. Does nothing when not started.
    void stop();
    // Started, and neither failed nor stalled since.
    bool isRunning() const;
    // Asks the server for another buffer and request size on the running stream, which plays on
    // without a gap. True once the server has granted it. Contract: started.
    bool setBuffer(std::chrono::milliseconds buffer, std::chrono::milliseconds request);

    // Figures for diagnostics and measurements; any thread.
    std::uint64_t renderCallbacks() const { return render_.callbacks.load(std::memory_order_relaxed); }
    std::uint64_t underflows() const { return render_.underflows.load(std::memory_order_relaxed); }
    // The stream's current playback latency, asked of the server (blocks for its answer).
    std::optional<std::chrono::microseconds> latency() const;
    // Whether the callback's thread got real-time scheduling, and its thread ID (for asking a
    // scheduling service on its behalf). Known once start has succeeded.
    Scheduling scheduling() const { return render_.realtime.load(std::memory_order_acquire) ? Scheduling::realtime : Scheduling::normal; }
    long callbackThreadID() const { return render_.threadID.load(std::memory_order_acquire); }
    // The buffer the server granted, once known.
    std::optional<std::chrono::microseconds> grantedBuffer() const;
    // The name of the sink the running stream plays on.
    std::optional<std::string> sinkName() const;
    // Whether the server is PipeWire's PulseAudio server, which grants buffers in its own way (see
    // start). Known once start has succeeded.
    bool onPipeWire() const { return onPipeWire_; }

private:
    // Everything the server's thread touches, alive as long as this object.
    struct RenderState {
        VoiceEngine* engine;
        std::atomic<bool> realtime{false};
        std::atomic<long> threadID{0};
        std::atomic<bool> prioritySettled{false};
        std::atomic<std::uint64_t> callbacks{0};
        std::atomic<std::uint64_t> underflows{0};
        std::atomic<bool> stopped{false};  // failed or stalled since start
        PulseOutputStream* owner;
        PulseConnection* connection = nullptr;  // set under the lock before any callback can run
        bool ready = false;        // connection thread, under the lock
        bool stopping = false;     // under the lock
        std::uint64_t watchdogSeen = 0;
        std::chrono::steady_clock::time_point watchdogSince;
    };

    static void writeRequested(pa_stream* stream, std::size_t bytes, void* userdata);
    static void underflowed(pa_stream* stream, void* userdata);
    static void stateChanged(pa_stream* stream, void* userdata);
    static void raisePriority(pa_mainloop_api* api, pa_defer_event* event, void* userdata);
    static void watchdogFired(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* userdata);
    void reportStopped();  // connection thread
    void armWatchdog();    // under the lock
    void teardown();       // owning thread

    Options options_;
    RenderState render_;
    std::unique_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    pa_time_event* watchdog_ = nullptr;
    bool onPipeWire_ = false;
    bool started_ = false;
};

}  // namespace quaverly
