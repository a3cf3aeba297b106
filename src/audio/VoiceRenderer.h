#pragma once
// Plays the singers' voices on the chosen speaker, driven by the sound card's clock: the output
// stream's write callback runs the voice engine's 5 ms steps (adaptive jitter buffer per slot,
// drift-following resampler, concealment, boost and compressor, mix, soft clip, output level) for
// exactly as much audio as the card asks for. Packets reach the callback through a bounded queue
// per slot; boosts and the level are atomics.
//
// Owned through std::shared_ptr. start, setDevice, stop and the callbacks belong to the main
// thread; enqueue is for one producing thread at a time (the room's audio thread); setVocalGain and
// the level may be called from any thread.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/OutputBufferPolicy.h"
#include "audio/OutputError.h"
#include "audio/PulseOutputStream.h"
#include "audio/VoiceEngine.h"
#include "core/AudioPacket.h"

class QTimer;

namespace quaverly {

class TaskInbox;

class VoiceRenderer : public std::enable_shared_from_this<VoiceRenderer> {
public:
    using OutputError = quaverly::OutputError;

    // How the callback's thread is scheduled: by the kernel's real-time class on our own request,
    // through RealtimeKit, or at normal priority.
    enum class Realtime { none, scheduler, realtimeKit };

    struct Options {
        // The output stream's buffer and how much it asks for at a time. 10 ms plays whole on a
        // loaded 2-core machine once the callback thread is real-time. PipeWire grants no less
        // than three of its smallest requests (16 ms with Debian's settings), which is then in force.
        std::chrono::milliseconds streamBuffer{10};
        std::chrono::milliseconds streamRequest{5};
        // The sound server's underflows raise the output buffer a little at a time, up to this;
        // after this long without any it comes down again by steps to streamBuffer.
        std::chrono::milliseconds largestBuffer{40};
        std::chrono::seconds quietBeforeLowering{60};
        // The least a singer's audio waits in the jitter buffer, whatever the network; above it the
        // wait follows the lateness the packets show, up to 80 ms.
        std::chrono::milliseconds jitterFloor{2};
        // A started output that asks for no audio this long is treated as stopped.
        std::chrono::milliseconds watchdog{1000};
        std::chrono::milliseconds readyTimeout{2000};
    };

    // Touches no audio device. Contract: made on the application's main thread, whose event loop
    // then receives onOutputStopped, onDiagnostics and onNotice.
    static std::shared_ptr<VoiceRenderer> create(Options options);
    static std::shared_ptr<VoiceRenderer> create() { return create(Options{}); }
    ~VoiceRenderer();
    VoiceRenderer(const VoiceRenderer&) = delete;
    VoiceRenderer& operator=(const VoiceRenderer&) = delete;

    // Plays at `level` (0...1; NaN means 1) on sink `device` (absent: the default output). Nothing
    // on success. Contract: called once.
    std::optional<OutputError> start(float level, std::optional<std::uint32_t> device);
    // Producer side: hands the packet to its slot's queue toward the callback.
    void enqueue(const AudioPacket& packet) { engine_->enqueue(packet); }
    void enqueue(const VoicePacket& packet) noexcept { engine_->enqueue(packet); }
    // Any thread: the slot's voice boost in dB. Slots above 1 and values that are not finite are ignored.
    void setVocalGain(float boostDB, std::uint32_t slot) { engine_->setVocalGain(boostDB, slot); }
    // Moves the output to another sink (absent: the default output), blocking until done. On failure
    // the output stays stopped. Contract: started and not stopped.
    std::optional<OutputError> setDevice(std::optional<std::uint32_t> device);
    // Ends the output. Buffers and boosts keep their contents.
    void stop();

    // Asks the server for another output buffer on the running stream, which plays on without a
    // restart. True when granted. Contract: started and not stopped.
    bool setOutputBuffer(std::chrono::milliseconds buffer);
    // The same, without costing the voices: the server asks for the whole difference of a larger
    // buffer at once, so the voices are first stretched by it (over `stretch`), and the buffer
    // changes after that, on the main thread. A smaller buffer changes at once.
    void changeOutputBuffer(std::chrono::milliseconds buffer, std::chrono::milliseconds stretch = stretchBeforeRaise);
    static constexpr std::chrono::milliseconds stretchBeforeRaise{2500};
    bool isChangingOutputBuffer() const { return changing_; }

    // The output level the callback applies: 0...1, NaN counts as 1.
    void setOutputLevel(float level) { engine_->setLevel(level); }
    float outputLevel() const { return engine_->level(); }
    // The output plays: started, and not failed, stalled, stopped or switched away unsuccessfully.
    bool isRunning() const;

    // Main thread, after the output stopped by itself (speaker removed, server gone, output stalled),
    // noticed within a second. Install before start.
    std::function<void()> onOutputStopped;
    // Main thread, once a second while started: "Mic 1: 480 buffered frames · Mic 2: …".
    std::function<void(const std::string&)> onDiagnostics;
    // Main thread, now and then: a one-line account of the output (its buffer and priority when it
    // starts, a change of its buffer).
    std::function<void(const std::string&)> onNotice;

    // Figures of the current output, for diagnostics and measurements.
    std::optional<std::string> sinkName() const;
    std::uint64_t underflows() const;
    std::uint64_t starvedFrames() const { return engine_->starvedFrames(); }
    std::uint64_t renderCallbacks() const;
    std::optional<std::chrono::microseconds> outputLatency() const;
    // The buffer the sound server granted the current output, once known.
    std::optional<std::chrono::microseconds> grantedBuffer() const;
    std::chrono::milliseconds bufferInForce() const { return buffer_; }
    Realtime realtime() const { return realtime_; }
    const VoiceEngine& engine() const { return *engine_; }
    // How many times an output stream was opened (start and every device switch). Main thread.
    std::uint64_t outputStarts() const { return outputStarts_; }
    // The one-line account of the output in force.
    std::string describeOutput() const;

private:
    struct Token {};

public:
    VoiceRenderer(Token, Options options);

private:
    std::optional<OutputError> startOutput(std::optional<std::uint32_t> device);
    // On a server whose least buffer is above the one in force, that least is in force from now on.
    void adoptServersLeast();
    void secondElapsed();
    // How much the server asks for at a time with the buffer in force.
    std::chrono::milliseconds streamRequest() const { return std::min(options_.streamRequest, buffer_); }
    // "10.5 ms" + noun: the buffer granted, then what was asked when the server granted otherwise.
    std::string bufferInForceText(std::string_view noun) const;
    void notify(const std::string& text);
    void dropOutput();

    Options options_;
    std::unique_ptr<VoiceEngine> engine_;
    TaskInbox* mainQueue_;  // lives on the application's thread
    std::unique_ptr<QTimer> clock_;  // once a second: a stopped output, diagnostics, the output buffer
    std::unique_ptr<PulseOutputStream> output_;
    std::optional<std::uint32_t> device_;
    std::chrono::milliseconds buffer_;
    std::chrono::milliseconds asked_;  // what the current output last asked the server for
    Realtime realtime_ = Realtime::none;
    std::uint64_t generation_ = 0;  // main thread; changes whenever the output is replaced or stopped
    std::uint64_t outputStarts_ = 0;
    OutputBufferPolicy bufferPolicy_;
    std::uint64_t lastUnderflows_ = 0;
    std::uint64_t pastUnderflows_ = 0;  // of outputs already replaced
    std::uint64_t stopReported_ = 0;    // the generation whose stop was reported
    bool changing_ = false;             // a larger buffer waits for the voices to stretch
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace quaverly
