#include "audio/JitterTarget.h"

#include <algorithm>
#include <cmath>

namespace quaverly {

namespace {
constexpr std::int64_t holdNs = 10'000'000'000;  // a hole's peak stands this long unrenewed
constexpr double decayNs = 15e9;                 // then fades with this time constant
constexpr double renewal = 0.75;                 // lateness of this share of the peak renews the hold
}  // namespace

void JitterTarget::Histogram::add(double valueNs) noexcept {
    // A lateness of 1.3 ms falls in bucket 5, which quantile reports as its upper edge, 1.5 ms;
    // anything from 100 ms up shares the last bucket.
    const int bucket = std::clamp(int(valueNs / bucketNs), 0, buckets - 1);
    weights_[std::size_t(bucket)] += increment_;
    total_ += increment_;
    increment_ *= growth_;
    // Weights, total and increment shrink by the same factor, so quantiles stay put while the
    // growing increment is kept from overflowing.
    if (increment_ > 1e100) {
        for (double& w : weights_) w *= 1e-100;
        total_ *= 1e-100;
        increment_ *= 1e-100;
    }
}

double JitterTarget::Histogram::quantile(double q) const noexcept {
    if (total_ <= 0) return 0;
    const double wanted = q * total_;
    double sum = 0;
    for (int i = 0; i < buckets; ++i) {
        sum += weights_[std::size_t(i)];
        if (sum >= wanted) return double(i + 1) * bucketNs;
    }
    return double(buckets) * bucketNs;
}

void JitterTarget::addPacket(double latenessNs, std::int64_t nowNs) noexcept {
    decay(nowNs);
    packets_.add(latenessNs);
    // Lateness of the hole's order renews its hold; only another hole raises it.
    if (peakNs_ > 0 && latenessNs >= renewal * peakNs_) holdUntilNs_ = nowNs + holdNs;
}

void JitterTarget::addCallback(double latenessNs) noexcept { callbacks_.add(latenessNs); }

void JitterTarget::addHole(double latenessNs, std::int64_t nowNs) noexcept {
    decay(nowNs);
    peakNs_ = std::max(peakNs_, latenessNs);
    holdUntilNs_ = nowNs + holdNs;
}

void JitterTarget::advance(std::int64_t nowNs) noexcept {
    networkNs_ = packets_.quantile(quantile);
    callbackNs_ = callbacks_.quantile(quantile);
    decay(nowNs);
}

void JitterTarget::decay(std::int64_t nowNs) noexcept {
    if (hasTime_ && nowNs > lastNs_ && nowNs > holdUntilNs_ && peakNs_ > 0) {
        // Time under the hold does not count: with the last call at 9 s, the hold ending at 10 s
        // and now at 12 s, the peak fades for 2 s, to about 0.88 of itself.
        const std::int64_t from = std::max(lastNs_, holdUntilNs_);
        peakNs_ *= std::exp(-double(nowNs - from) / decayNs);
        if (peakNs_ < 1e4) peakNs_ = 0;
    }
    if (!hasTime_ || nowNs > lastNs_) lastNs_ = nowNs;
    hasTime_ = true;
}

double JitterTarget::targetNs() const noexcept {
    const double lateness = std::max(networkQuantileNs(), peakNs_);
    const double wanted = lateness + callbackJitterNs() + structuralNs + extraStepsNs_;
    return std::clamp(wanted, limits_.floorNs, std::max(limits_.floorNs, limits_.ceilingNs));
}

}  // namespace quaverly
