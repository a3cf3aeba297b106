#pragma once
// One singer's voice from packets to 5 ms steps of output, on the output callback's thread:
// the jitter buffer, a playout delay that adapts to the lateness the packets show, drift followed
// continuously by a band-limited resampler (speexdsp's) whose ratio a controller sets, and concealment that
// fades out and back in instead of cutting to and from silence.
//
// The delay is measured, not inferred from how full the buffer is: the arrival line says when the
// frame at the play point was due, so the delay is now minus that, and it moves only when we
// consume faster or slower than the singer sends. A missing packet is concealed while the play
// point holds still (the delay grows by the hole; nothing that arrives afterwards is refused as
// late); only a gap with later audio behind it is passed, and a packet for the gap that comes
// after all is played from the play point on. A stream that stays empty 50 ms goes back to
// buffering; one whose delay runs 40 ms over its target skips the excess with a crossfade.
//
// Everything is allocated on construction; accept and step allocate nothing and take no lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "audio/ArrivalLine.h"
#include "audio/Concealment.h"
#include "audio/JitterTarget.h"
#include "core/PlayoutTimeline.h"
#include "core/VoicePacket.h"

struct SpeexResamplerState_;

namespace quaverly {

class VoicePlayout {
public:
    static constexpr int framesPerStep = 240;
    static constexpr std::int64_t capacityFrames = 7200;      // 150 ms of packets
    static constexpr std::int64_t giveUpFrames = 2400;        // 50 ms concealed with nothing buffered
    static constexpr double skipExcessNs = 40e6;              // over the target: skipped, not stretched
    static constexpr double maximumCorrection = 0.006;        // of the rate, beyond the drift

    // Counters since construction; a hole is any stretch of a live singer's stream that did not
    // play as sent: concealed (the buffer ran dry or a packet was lost), skipped, or buffering
    // again after a give-up, counted when audio of the same stream plays again.
    struct Figures {
        std::uint64_t holeEvents = 0;
        std::uint64_t holeFrames = 0;
        std::uint64_t starvedFrames = 0;   // concealed while nothing was buffered
        std::uint64_t concealedFrames = 0; // every concealed frame (gaps, starvation)
        std::uint64_t skippedFrames = 0;
        std::uint64_t latePackets = 0;     // came after their frames had passed (trimmed or dropped)
        std::uint64_t giveUps = 0;
    };

    VoicePlayout(std::uint32_t slot, JitterTarget::Limits limits);
    ~VoicePlayout();
    VoicePlayout(const VoicePlayout&) = delete;
    VoicePlayout& operator=(const VoicePlayout&) = delete;

    // A packet for this slot that arrived at `arrivalNs`. A new epoch starts a new stream.
    void accept(const VoicePacket& packet, std::int64_t arrivalNs) noexcept;
    // The output's callback ran at `nowNs` having produced `outputFrame` frames before: how late it
    // ran against the line of its runs since this stream began is its jitter, which adds to the
    // target. (Measured per stream: a new output asks far ahead of time at first.)
    void callbackRan(std::uint64_t outputFrame, std::int64_t nowNs) noexcept;
    // The most steps one of the output's callbacks makes at once (see JitterTarget).
    void setStepsPerCallback(int steps) noexcept { target_.setStepsPerCallback(steps); }
    // The next 5 ms of this voice at `nowNs`, added to nothing: `out` is overwritten.
    void step(std::span<float, framesPerStep> out, std::int64_t nowNs) noexcept;

    bool isActive() const noexcept { return timeline_.has_value(); }
    bool isPlaying() const noexcept { return timeline_ && timeline_->isStarted(); }
    std::int64_t bufferedFrames() const noexcept { return timeline_ ? timeline_->bufferedFrames() : 0; }
    double delayNs() const noexcept { return delayNs_; }
    // The delay aimed at: the jitter target, less what the slack seen shows it never needs, plus
    // any extra the output asked for.
    double targetNs() const noexcept;
    // More delay for a while (ns): the output is about to take that much more into its own buffer
    // at once, and it comes out of this by stretching first rather than out of the slack.
    void setExtraDelayNs(double extra) noexcept { extraNs_ = extra; }
    double trimNs() const noexcept { return trimNs_; }
    // Input frames per output frame in force.
    double rate() const noexcept { return rate_; }
    const Figures& figures() const noexcept { return figures_; }
    const JitterTarget& jitterTarget() const noexcept { return target_; }

private:
    // Appends up to one chunk of input (audio, concealment or a gap passed) to pending_.
    std::size_t produce(float* out) noexcept;
    void resample(std::span<float, framesPerStep> out) noexcept;
    void applyRate(std::int64_t nowNs) noexcept;
    void closeHole() noexcept;
    double delayAt(std::int64_t nowNs) const noexcept;
    void noteSlack(std::int64_t frames, std::int64_t nowNs) noexcept;

    static constexpr std::size_t chunkFrames = 16;
    static constexpr std::int64_t noHoleYet = INT64_MIN / 2;

    const std::uint32_t slot_;
    std::optional<PlayoutTimeline> timeline_;
    ArrivalLine arrivals_;
    ArrivalLine callbacks_;
    JitterTarget target_;
    Concealment concealment_;
    SpeexResamplerState_* resampler_;
    // Input made but not yet taken by the resampler.
    std::array<float, 1024> pending_{};
    std::size_t pendingCount_ = 0;
    // The ratio the resampler runs at: the controller's, smoothed and moved in steps of 20 ppm
    // at most every 100 ms (each change recomputes the resampler's filter table).
    double smoothedRate_ = 1.0;
    double appliedRate_ = 1.0;
    std::int64_t rateChangedNs_ = 0;
    Figures figures_;

    // The hole in progress: frames not played as sent so far.
    bool holeOpen_ = false;
    std::uint64_t holeFrames_ = 0;
    std::uint64_t holeHeldFrames_ = 0;
    std::int64_t heldFrames_ = 0;          // concealed in a row while holding the play point
    std::int64_t skipFrames_ = 0;          // asked of the next feed
    std::int64_t stepNs_ = 0;              // the step being made

    // The slack left after each step: per-second minima over the last 10 s, and the trim of the
    // target they allow.
    std::array<std::int64_t, 10> slackMinima_{};
    std::size_t slackNext_ = 0, slackKept_ = 0;
    std::int64_t slackThisSecond_ = INT64_MAX;
    std::int64_t secondStartNs_ = 0;
    std::int64_t lastHoleNs_ = noHoleYet;
    double trimNs_ = 0;
    double extraNs_ = 0;

    double delayNs_ = 0;
    double rate_ = 1.0;
    double integral_ = 0;
    std::int64_t lastStepNs_ = 0;
};

}  // namespace quaverly
