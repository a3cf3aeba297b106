#pragma once
// How long a singer's audio waits before it plays: long enough for all but the latest ~2 % of
// packets, as the packets' own lateness shows, plus one step (a step takes its frames at once, and
// a callback may make more than one) and the output callback's own jitter; between a floor and a
// ceiling.
//
// Lateness goes into a histogram that forgets over about 20 s, so the target decays over tens of
// seconds when the network calms down. A hole (a packet that came after its frames were needed)
// raises it at once to that packet's lateness and holds it there while lateness of that order
// keeps coming (a packet 8 ms late once a second is far rarer than 2 %, and must not make a hole
// every time the histogram forgets it). Plain value; allocates nothing.
#include <algorithm>
#include <array>
#include <cstdint>

namespace quaverly {

// The least and the most a target may be (ns).
struct JitterLimits {
    double floorNs = 2e6;
    double ceilingNs = 80e6;
};

class JitterTarget {
public:
    using Limits = JitterLimits;
    // What every target adds to the lateness: the step's frames taken at once and what the
    // resampler reads ahead, and a little slack.
    static constexpr double structuralNs = (276.0 / 48000.0) * 1e9 + 0.5e6;
    static constexpr double quantile = 0.98;
    static constexpr double stepNs = (240.0 / 48000.0) * 1e9;

    explicit JitterTarget(Limits limits = {}) : limits_(limits) {}

    // A packet's lateness (ns) at `nowNs`.
    void addPacket(double latenessNs, std::int64_t nowNs) noexcept;
    // A callback's lateness against its own line (ns).
    void addCallback(double latenessNs) noexcept;
    // How many steps one callback of the output makes at once at most: a request that is not a
    // whole number of steps (PipeWire asks for its graph's period, 256 frames) makes two now and
    // then, and the second takes its audio a step early. Each step past the first adds a step.
    void setStepsPerCallback(int steps) noexcept { extraStepsNs_ = std::max(0, steps - 1) * stepNs; }
    // Forgets the callbacks' history (a new stream measures the output afresh).
    void resetCallbacks() noexcept { callbacks_ = Histogram(forgetting); }
    // A packet of this lateness came too late for its frames.
    void addHole(double latenessNs, std::int64_t nowNs) noexcept;
    // Once a step: takes the quantiles afresh and advances the hole peak's hold and decay.
    void advance(std::int64_t nowNs) noexcept;

    // The playout delay to aim at (ns).
    double targetNs() const noexcept;
    // As of the last advance (the histograms are walked once a step, not on every question).
    double networkQuantileNs() const noexcept { return networkNs_; }
    double callbackJitterNs() const noexcept { return callbackNs_; }
    double holePeakNs() const noexcept { return peakNs_; }
    const Limits& limits() const noexcept { return limits_; }

private:
    void decay(std::int64_t nowNs) noexcept;

    // 0.25 ms buckets up to 100 ms; weights grow per entry instead of every bucket decaying.
    class Histogram {
    public:
        explicit Histogram(double forgetting) : growth_(1.0 / forgetting) {}
        void add(double valueNs) noexcept;
        double quantile(double q) const noexcept;

    private:
        static constexpr int buckets = 400;
        static constexpr double bucketNs = 0.25e6;
        std::array<double, buckets> weights_{};
        double total_ = 0;
        double increment_ = 1;
        double growth_;
    };

    Limits limits_;
    // 200 packets a second; forgotten with a time constant of about 20 s.
    static constexpr double forgetting = 1.0 - 1.0 / 4000.0;
    Histogram packets_{forgetting};
    Histogram callbacks_{forgetting};
    double networkNs_ = 0;
    double callbackNs_ = 0;
    double peakNs_ = 0;
    double extraStepsNs_ = 0;
    std::int64_t holdUntilNs_ = 0;
    std::int64_t lastNs_ = 0;
    bool hasTime_ = false;
};

}  // namespace quaverly
