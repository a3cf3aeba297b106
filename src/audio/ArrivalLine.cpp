#include "audio/ArrivalLine.h"

#include <algorithm>
#include <cmath>

namespace quaverly {

double ArrivalLine::add(std::uint64_t index, std::int64_t arrivalNs) noexcept {
    if (!started_) {
        started_ = true;
        originIndex_ = index;
        originNs_ = arrivalNs;
        intercept_ = 0;
        currentStart_ = 0;
    }
    const double time = double(arrivalNs - originNs_);
    // Indices below the origin (a reordered first packet) are fine: the offset simply grows.
    const double frames = index >= originIndex_ ? double(index - originIndex_) : -double(originIndex_ - index);
    const double offset = time - frames * nanosPerFrame;
    while (time - currentStart_ >= windowNs) {
        closeWindow();
        currentStart_ += windowNs;
    }
    if (!currentHasPoint_ || offset < current_.offset) {
        current_ = {time, offset};
        currentHasPoint_ = true;
    }
    // The line never lies above a point: a new earliest point lowers it at once.
    if (offset < lineAt(time)) intercept_ = offset - slope_ * time;
    return std::max(0.0, offset - lineAt(time));
}

void ArrivalLine::closeWindow() noexcept {
    if (!currentHasPoint_) return;
    windows_[nextWindow_] = current_;
    nextWindow_ = (nextWindow_ + 1) % windowCount;
    windowsKept_ = std::min(windowsKept_ + 1, windowCount);
    currentHasPoint_ = false;
    if (windowsKept_ < 3) return;
    // Least squares through the windows' earliest points gives the drift; the line is then laid
    // under the lowest of them.
    double meanT = 0, meanO = 0;
    for (std::size_t i = 0; i < windowsKept_; ++i) meanT += windows_[i].time, meanO += windows_[i].offset;
    meanT /= double(windowsKept_);
    meanO /= double(windowsKept_);
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < windowsKept_; ++i) {
        const double dt = windows_[i].time - meanT;
        sxy += dt * (windows_[i].offset - meanO);
        sxx += dt * dt;
    }
    if (sxx <= 0) return;
    slope_ = std::clamp(sxy / sxx, -maximumSlope, maximumSlope);
    double lowest = windows_[0].offset - slope_ * windows_[0].time;
    for (std::size_t i = 1; i < windowsKept_; ++i)
        lowest = std::min(lowest, windows_[i].offset - slope_ * windows_[i].time);
    intercept_ = lowest;
}

double ArrivalLine::expectedArrival(std::uint64_t index) const noexcept {
    // a = originNs + t, where offset(t) = t - frames * T lies on the line: t - frames*T = c + slope*t.
    const double frames = index >= originIndex_ ? double(index - originIndex_) : -double(originIndex_ - index);
    const double time = (frames * nanosPerFrame + intercept_) / (1.0 - slope_);
    return double(originNs_) + time;
}

}  // namespace quaverly
