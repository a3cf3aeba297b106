#pragma once
// Plays the singers' voices. Packets go into one jitter buffer per slot on the renderer's own thread
// ("quaverly.playout"); a 5 ms tick there pulls 240 frames a slot (239 or 241 now and then, to follow
// the phones' clocks), applies the slot's voice boost and fills the slot's ring; the output stream's
// render callback adds the two rings, clamps the sum, scales it by the output level and plays it on
// every channel of the chosen speaker.
//
// Owned through std::shared_ptr. start, setDevice, stop, the level and the callbacks belong to the
// main thread; enqueue and setVocalGain may be called from any thread and only post work.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QThread>

#include "audio/OutputError.h"
#include "audio/PulseOutputStream.h"
#include "audio/TaskInbox.h"
#include "audio/VoiceMix.h"
#include "audio/VoicePlayout.h"
#include "core/AudioPacket.h"
#include "core/AudioRing.h"

class QTimer;

namespace quaverly {

class VoiceRenderer : public std::enable_shared_from_this<VoiceRenderer> {
public:
    using OutputError = quaverly::OutputError;

    static constexpr std::int64_t ringCapacity = 4096;

    struct Options {
        // The output stream's buffer: the shortest that plays without underruns on a loaded 2-core
        // machine.
        std::chrono::milliseconds streamBuffer{20};
        // A started output that asks for no audio this long is treated as stopped.
        std::chrono::milliseconds watchdog{1000};
        std::chrono::milliseconds readyTimeout{2000};
    };

    // Starts the renderer's thread; touches no audio device. Contract: made on the application's main
    // thread, whose event loop then receives onOutputStopped.
    static std::shared_ptr<VoiceRenderer> create(Options options);
    static std::shared_ptr<VoiceRenderer> create() { return create(Options{}); }
    // Stops the tick and the output if still running. Contract: not on the renderer's own thread.
    ~VoiceRenderer();
    VoiceRenderer(const VoiceRenderer&) = delete;
    VoiceRenderer& operator=(const VoiceRenderer&) = delete;

    // Plays at `level` (0...1; NaN means 1) on sink `device` (absent: the default output) and starts
    // the tick. Nothing on success. Contract: called once.
    std::optional<OutputError> start(float level, std::optional<std::uint32_t> device);
    // Any thread: hands the packet to its slot's jitter buffer on the renderer's thread.
    void enqueue(AudioPacket packet);
    // Any thread: the slot's voice boost in dB. Slots above 1 and values that are not finite are ignored.
    void setVocalGain(float boostDB, std::uint32_t slot);
    // Moves the output to another sink (absent: the default output), blocking until done. On failure
    // the output stays stopped while the tick keeps running. Contract: started and not stopped.
    std::optional<OutputError> setDevice(std::optional<std::uint32_t> device);
    // Ends the tick and the output. Buffers and boosts keep their contents.
    void stop();

    // The output level the render callback applies: 0...1, NaN counts as 1.
    void setOutputLevel(float level) { mix_.setLevel(level); }
    float outputLevel() const { return mix_.level(); }
    // The output plays: started, and not failed, stalled, stopped or switched away unsuccessfully.
    bool isRunning() const;

    // Main thread, after the output stopped by itself (speaker removed, server gone, output stalled).
    // Install before start.
    std::function<void()> onOutputStopped;
    // Renderer thread, once a second: "Mic 1: 480 buffered frames · Mic 2: …". Install before start.
    std::function<void(const std::string&)> onDiagnostics;

    // Figures of the current output, for diagnostics and measurements.
    std::optional<std::string> sinkName() const;
    std::uint64_t underflows() const;
    std::uint64_t renderCallbacks() const;
    std::optional<std::chrono::microseconds> outputLatency() const;
    // How many times an output stream was opened (start and every device switch). Main thread.
    std::uint64_t outputStarts() const { return outputStarts_; }

private:
    struct Token {};

public:
    VoiceRenderer(Token, Options options);

private:
    std::optional<OutputError> startOutput(std::optional<std::uint32_t> device);
    void setPausedOnQueue(bool paused);
    void drainRings();

    Options options_;
    std::array<AudioRing, 2> rings_{AudioRing(ringCapacity), AudioRing(ringCapacity)};
    VoiceMix mix_;
    VoicePlayout playout_;  // touched only on the renderer's thread once it runs
    QThread thread_;
    TaskInbox* queue_;      // lives on thread_: the renderer's serial queue
    TaskInbox* mainQueue_;  // lives on the application's thread
    QTimer* timer_ = nullptr;  // renderer thread only
    std::unique_ptr<PulseOutputStream> output_;
    std::uint64_t generation_ = 0;  // main thread; changes whenever the output is replaced or stopped
    std::uint64_t outputStarts_ = 0;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace quaverly
