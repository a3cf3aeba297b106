#include "audio/VoicePlayout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <speex/speex_resampler.h>

#include "core/Contract.h"

namespace quaverly {

namespace {
// The controller, on the delay's error in seconds: 10 ms too much asks for 0.5 % more input; the
// integral takes up what the arrival line's slope leaves (the card's own clock against ours).
constexpr double proportional = 0.5;
constexpr double integralGain = 0.05;
constexpr double integralLimit = 0.003 / integralGain;
// Holding still after the buffer ran dry lasts until the delay is back at its target, less this:
// resuming earlier would only run dry again on the next step.
constexpr double resumeSlackNs = 1e6;
// What one step takes with what the resampler reads ahead.
constexpr std::int64_t resumeFrames = VoicePlayout::framesPerStep + 48;  // with the read-ahead
}  // namespace

namespace {
constexpr int resamplerQuality = 2;      // flat to well past 10 kHz
constexpr std::uint32_t rateDenominator = 100'000;
constexpr double rateQuantum = 2e-5;
constexpr std::int64_t rateHoldNs = 100'000'000;
}  // namespace

VoicePlayout::VoicePlayout(std::uint32_t slot, JitterTarget::Limits limits) : slot_(slot), target_(limits) {
    int error = 0;
    // Made at the most input per output it will ever run at (its longest filter and largest
    // tables), then set to 1: every later change of ratio only shrinks what it needs, so the
    // callback never makes it allocate.
    resampler_ = speex_resampler_init_frac(1, 102'000, rateDenominator, 48000, 48000, resamplerQuality, &error);
    QUAVERLY_REQUIRE(resampler_ != nullptr && error == RESAMPLER_ERR_SUCCESS, "the resampler is made");
    speex_resampler_set_rate_frac(resampler_, rateDenominator, rateDenominator, 48000, 48000);
    speex_resampler_skip_zeros(resampler_);
}

VoicePlayout::~VoicePlayout() { speex_resampler_destroy(resampler_); }

void VoicePlayout::accept(const VoicePacket& packet, std::int64_t arrivalNs) noexcept {
    if (packet.slot != slot_ || packet.epoch == 0) return;
    if (!timeline_ || timeline_->epoch() != packet.epoch) {
        // A new stream (the singer unmuted or started over). What is left of the old one fades out
        // through the concealment; a hole it was in is no hole: its singer stopped.
        if (!timeline_) timeline_.emplace(packet.epoch, slot_, capacityFrames, capacityFrames, capacityFrames);
        else timeline_->reset(packet.epoch);
        arrivals_.reset();
        callbacks_.reset();
        target_.resetCallbacks();
        trimNs_ = 0;
        lastHoleNs_ = noHoleYet;
        slackKept_ = 0;
        secondStartNs_ = 0;
        slackThisSecond_ = std::numeric_limits<std::int64_t>::max();
        holeOpen_ = false;
        holeFrames_ = holeHeldFrames_ = 0;
        heldFrames_ = skipFrames_ = 0;
        integral_ = 0;
    }
    const double lateness = arrivals_.add(packet.firstSampleIndex, arrivalNs);
    target_.addPacket(lateness, arrivalNs);
    const std::int64_t lateBefore = timeline_->statistics().late + timeline_->statistics().trimmed;
    const bool playing = timeline_->isStarted();
    const bool accepted = timeline_->accept(packet, PlayoutTimeline::LatePackets::trim);
    const std::int64_t lateAfter = timeline_->statistics().late + timeline_->statistics().trimmed;
    // A packet after its frames were needed: it came later than the delay allowed for.
    if (lateAfter > lateBefore) {
        ++figures_.latePackets;
        target_.addHole(lateness, arrivalNs);
    } else if (accepted && playing && heldFrames_ > 0) {
        target_.addHole(lateness, arrivalNs);
    }
}

void VoicePlayout::callbackRan(std::uint64_t outputFrame, std::int64_t nowNs) noexcept {
    // A callback more than 20 ms late has underflowed the output anyway: that is the output
    // buffer's business, not something the jitter buffer should wait for ever after.
    constexpr double mostNs = 20e6;
    target_.addCallback(std::min(callbacks_.add(outputFrame, nowNs), mostNs));
}

double VoicePlayout::delayAt(std::int64_t nowNs) const noexcept {
    const auto next = timeline_->nextSampleIndex();
    if (!next || arrivals_.isEmpty()) return 0;
    return double(nowNs) - arrivals_.expectedArrival(*next);
}

void VoicePlayout::step(std::span<float, framesPerStep> out, std::int64_t nowNs) noexcept {
    std::fill(out.begin(), out.end(), 0.0f);
    if (!timeline_) return;
    target_.advance(nowNs);
    stepNs_ = nowNs;
    PlayoutTimeline& timeline = *timeline_;
    const double target = targetNs();

    if (!timeline.isStarted()) {
        const auto first = timeline.firstBufferedStart();
        const bool ready = first && !arrivals_.isEmpty() && timeline.bufferedFrames() >= resumeFrames &&
                           double(nowNs) - arrivals_.expectedArrival(*first) >= target - resumeSlackNs;
        if (!ready) {
            // Whatever concealment was playing fades on; a hole of a live stream goes on too.
            if (concealment_.isConcealing()) concealment_.conceal(out);
            if (holeOpen_) holeFrames_ += framesPerStep;
            return;
        }
        timeline.begin();
        // Audio that came in a burst ahead of its time (a sender's first packets, a network that
        // held them) would start the stream far over its target; nothing has played yet, so the
        // excess is left out now rather than stretched away over seconds.
        // (Less than a step over is left to the controller.)
        const double excess = delayAt(nowNs) - target;
        const std::int64_t over = std::min(std::int64_t(excess / ArrivalLine::nanosPerFrame),
                                           timeline.contiguousFrames() - resumeFrames);
        if (over > framesPerStep) {
            timeline.skip(over);
            figures_.skippedFrames += std::uint64_t(over);
        }
        // From silence (or the old stream's fading tail) into the new audio, never a hard edge.
        if (!concealment_.isConcealing()) concealment_.conceal({});
        concealment_.breakHistory();
        speex_resampler_reset_mem(resampler_);
        speex_resampler_skip_zeros(resampler_);
        pendingCount_ = 0;
        heldFrames_ = 0;
    }

    delayNs_ = delayAt(nowNs);
    const double error = (delayNs_ - target) * 1e-9;
    const double elapsed = lastStepNs_ == 0 ? 0.005 : std::clamp(double(nowNs - lastStepNs_) * 1e-9, 0.0, 0.02);
    lastStepNs_ = nowNs;
    // The integral only learns while audio flows: a hole's own growth of the delay is not drift.
    if (heldFrames_ == 0) integral_ = std::clamp(integral_ + error * elapsed, -integralLimit, integralLimit);
    const double correction =
        std::clamp(proportional * error + integralGain * integral_, -maximumCorrection, maximumCorrection);
    rate_ = 1.0 - arrivals_.slope() + correction;
    if (delayNs_ - target > skipExcessNs) skipFrames_ = std::int64_t((delayNs_ - target) / ArrivalLine::nanosPerFrame);

    const std::uint64_t holesBefore = figures_.holeEvents;
    const bool heldBefore = heldFrames_ > 0;
    applyRate(nowNs);
    resample(out);
    if (figures_.holeEvents != holesBefore || heldFrames_ > 0 || holeOpen_) lastHoleNs_ = nowNs;
    else if (!heldBefore) noteSlack(timeline.contiguousFrames(), nowNs);

    // Nothing buffered for 50 ms: the singer stopped sending (or the network did). Buffer again;
    // the play point stays, so a late packet of the past cannot come back.
    if (heldFrames_ >= giveUpFrames && timeline.bufferedFrames() == 0) {
        timeline.rebuffer();
        ++figures_.giveUps;
        heldFrames_ = 0;
    }
}

double VoicePlayout::targetNs() const noexcept {
    return std::max(target_.limits().floorNs, target_.targetNs() - trimNs_) + extraNs_;
}

void VoicePlayout::noteSlack(std::int64_t frames, std::int64_t nowNs) noexcept {
    // The target allows for a packet that completes just after a step needs it (a whole step) and
    // for the lateness seen. Where the packets fall between the steps, and how that moves, is often
    // kinder: what was left after each step over the last 10 s says how much of that allowance was
    // never used. Trimmed halfway toward it each second, keeping 1 ms and what the drift between the
    // singer's clock and the output's moves in 10 s, and not at all while that is a step or more, or
    // within 20 s of a hole.
    slackThisSecond_ = std::min(slackThisSecond_, frames);
    if (secondStartNs_ == 0) secondStartNs_ = nowNs;
    if (nowNs - secondStartNs_ < 1'000'000'000) return;
    secondStartNs_ = nowNs;
    slackMinima_[slackNext_] = slackThisSecond_;
    slackNext_ = (slackNext_ + 1) % slackMinima_.size();
    slackKept_ = std::min(slackKept_ + 1, slackMinima_.size());
    slackThisSecond_ = std::numeric_limits<std::int64_t>::max();

    constexpr double keepNs = 1e6;
    constexpr double calmNs = 20e9;  // no trimming this long after a hole
    const double driftNs = std::fabs(arrivals_.slope() - callbacks_.slope()) * 10e9;
    const double structuralNs = (double(framesPerStep) / 48000.0) * 1e9;
    if (double(nowNs - lastHoleNs_) < calmNs || driftNs >= structuralNs) {
        trimNs_ = 0;
        return;
    }
    if (slackKept_ < slackMinima_.size()) return;
    std::int64_t least = slackMinima_[0];
    for (const auto m : slackMinima_) least = std::min(least, m);
    // What the delay still has to lose to reach the target in force is not slack.
    const double pending = std::max(0.0, delayNs_ - targetNs());
    const double spare = double(least) * ArrivalLine::nanosPerFrame - keepNs - driftNs - pending;
    trimNs_ = std::clamp(trimNs_ + 0.5 * spare, 0.0, structuralNs);
}

void VoicePlayout::applyRate(std::int64_t nowNs) noexcept {
    smoothedRate_ += (rate_ - smoothedRate_) * 0.05;  // about 100 ms
    const double quantised = std::round(smoothedRate_ / rateQuantum) * rateQuantum;
    const bool large = std::fabs(quantised - appliedRate_) > 1e-3;
    if (quantised == appliedRate_ || (!large && nowNs - rateChangedNs_ < rateHoldNs)) return;
    appliedRate_ = quantised;
    rateChangedNs_ = nowNs;
    const auto numerator = std::uint32_t(std::lround(quantised * rateDenominator));
    speex_resampler_set_rate_frac(resampler_, numerator, rateDenominator, 48000, 48000);
}

void VoicePlayout::resample(std::span<float, framesPerStep> out) noexcept {
    std::size_t made = 0;
    for (int round = 0; round < 8 && made < out.size(); ++round) {
        // Enough input for what is left to make, and a little more.
        const auto wanted = std::size_t(std::ceil(double(out.size() - made) * appliedRate_)) + 2;
        while (pendingCount_ < wanted && pendingCount_ + chunkFrames <= pending_.size())
            pendingCount_ += produce(pending_.data() + pendingCount_);
        spx_uint32_t taken = spx_uint32_t(pendingCount_);
        spx_uint32_t given = spx_uint32_t(out.size() - made);
        speex_resampler_process_float(resampler_, 0, pending_.data(), &taken, out.data() + made, &given);
        made += given;
        std::copy(pending_.begin() + taken, pending_.begin() + std::ptrdiff_t(pendingCount_), pending_.begin());
        pendingCount_ -= taken;
    }
    if (made < out.size()) std::fill(out.begin() + std::ptrdiff_t(made), out.end(), 0.0f);
}

std::size_t VoicePlayout::produce(float* out) noexcept {
    PlayoutTimeline& timeline = *timeline_;
    if (!timeline.isStarted()) {
        concealment_.conceal(std::span<float>(out, chunkFrames));
        return chunkFrames;
    }
    // Never while holding after running dry: what looks like a backlog then is audio that keeps
    // coming late, and the hold is already making room for it.
    if (skipFrames_ > 0 && heldFrames_ == 0 && !concealment_.isBusy()) {
        // A backlog far over the target: passed in one go, the old audio's continuation crossfading
        // into the audio after it.
        // Only audio that is really here is skipped, and the target's worth of it stays: a delay
        // that is long because the audio itself comes late cannot be skipped away.
        const auto keep = std::max<std::int64_t>(resumeFrames, std::int64_t(targetNs() / ArrivalLine::nanosPerFrame));
        const std::int64_t skip = std::min(skipFrames_, timeline.contiguousFrames() - keep);
        skipFrames_ = 0;
        if (skip > 0) {
            concealment_.conceal({});
            concealment_.breakHistory();
            timeline.skip(skip);
            figures_.skippedFrames += std::uint64_t(skip);
            ++figures_.holeEvents;
            figures_.holeFrames += std::uint64_t(skip);
        }
    }
    skipFrames_ = 0;
    const std::int64_t contiguous = timeline.contiguousFrames();
    const std::int64_t gap = timeline.gapFrames();
    // After running dry, hold until the delay is back at its target: resuming earlier would only
    // run dry again on the next step.
    // Audio that keeps coming later than the delay allows (a route that got slower) would otherwise
    // play a packet, run dry and conceal again within every step: a step's worth is there first.
    if (heldFrames_ > 0 && (contiguous >= resumeFrames || gap > 0) &&
        delayAt(stepNs_) >= targetNs() - resumeSlackNs)
        heldFrames_ = 0;
    if (contiguous > 0 && heldFrames_ == 0) {
        const std::size_t n = std::size_t(std::min<std::int64_t>(contiguous, std::int64_t(chunkFrames)));
        const std::span<float> frames(out, n);
        timeline.read(frames);
        concealment_.resume(frames);
        closeHole();
        return n;
    }
    std::size_t n = chunkFrames;
    if (gap > 0 && heldFrames_ == 0) {
        // Later audio is here: what is missing before it is lost (or will come too late to matter;
        // if it comes, what is left of it still plays).
        n = std::size_t(std::min<std::int64_t>(gap, std::int64_t(chunkFrames)));
        timeline.skip(std::int64_t(n));
    } else {
        // Nothing to play: hold the play point, so the delay grows by the hole and whatever comes
        // next still fits.
        heldFrames_ += std::int64_t(n);
        holeHeldFrames_ += n;
    }
    concealment_.conceal(std::span<float>(out, n));
    figures_.concealedFrames += n;
    holeOpen_ = true;
    holeFrames_ += n;
    return n;
}

void VoicePlayout::closeHole() noexcept {
    heldFrames_ = 0;
    if (!holeOpen_) return;
    ++figures_.holeEvents;
    figures_.holeFrames += holeFrames_;
    figures_.starvedFrames += holeHeldFrames_;
    holeOpen_ = false;
    holeFrames_ = holeHeldFrames_ = 0;
}

}  // namespace quaverly
