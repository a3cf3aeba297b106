#pragma once
// A microphone: one 48 kHz mono float32 record stream on one source, with a 5 ms fragment, pinned
// there (when the source goes away the stream fails instead of moving silently to another one).
//
// The server's read callback, on the connection's own thread, copies what arrived into a
// lock-free ring and wakes the owner through an eventfd: no lock of ours, no allocation. The owner
// watches notifyDescriptor() (for example with a QSocketNotifier), calls acknowledge() and reads
// the ring with read(). Start, stop and reads are for one owning thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pulse/stream.h>

#include "core/AudioRing.h"

namespace quaverly {

class PulseConnection;

class PulseCapture {
public:
    static constexpr std::uint32_t sampleRate = 48000;
    static constexpr int fragmentFrames = 240;  // 5 ms

    PulseCapture();
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // Opens the stream on `source` (a source name; the server's default when absent) and waits
    // until it records. On failure: a text that says what failed. Contract: not running.
    std::optional<std::string> start(const std::optional<std::string>& source);
    // No callback runs once this returns; what is in the ring is dropped. Idempotent.
    void stop();

    // Readable (level-triggered) while new audio or a fault waits; -1 if none could be made.
    int notifyDescriptor() const { return eventFD_; }
    // Clears the descriptor's readiness; call before reading.
    void acknowledge();
    // Up to `count` captured frames, oldest first; how many were copied.
    std::int64_t read(float* into, std::int64_t count);
    std::int64_t available() const { return ring_.available(); }

    bool isRunning() const { return started_ && !state_.failed.load(std::memory_order_acquire); }
    // The source went away or the server did, after the stream had started. Stays set until stop().
    bool hasFailed() const { return state_.failed.load(std::memory_order_acquire); }
    // Frames lost because the owner did not read in time.
    std::uint64_t overruns() const { return state_.overruns.load(std::memory_order_relaxed); }
    // The source's name and description, once started.
    const std::string& sourceName() const { return sourceName_; }
    const std::string& sourceDescription() const { return sourceDescription_; }

private:
    // What the connection's thread touches; alive as long as this object.
    struct CaptureState {
        AudioRing* ring = nullptr;
        int eventFD = -1;
        PulseConnection* connection = nullptr;
        std::atomic<bool> failed{false};
        std::atomic<std::uint64_t> overruns{0};
        bool ready = false;     // under the lock
        bool stopping = false;  // under the lock
        float silence[fragmentFrames * 4] = {};  // for holes in the recording
    };

    static void readable(pa_stream* stream, std::size_t bytes, void* userdata);
    static void stateChanged(pa_stream* stream, void* userdata);
    static void reportFailure(CaptureState& state);
    void teardown();

    AudioRing ring_;
    CaptureState state_;
    int eventFD_ = -1;
    std::unique_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    bool started_ = false;
    std::string sourceName_;
    std::string sourceDescription_;
};

}  // namespace quaverly
