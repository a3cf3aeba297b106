/*
 * Turns the descriptor of a PulseCapture into callbacks on the event loop. While the input works,
 * drain() passes on whole chunks; after a failure the notifier is off and the retry timer on,
 * until retry() reopens the source and swaps them back. Only a fault starts that timer, so a
 * failing start() is just returned to the caller.
 */
#include "tools/SingerCapture.h"

namespace quaverly {

namespace {
constexpr int retryIntervalMs = 1000;
}  // namespace

SingerCapture::SingerCapture(std::optional<std::string> source, Sink sink, QObject* parent)
    : QObject(parent), source_(std::move(source)), sink_(std::move(sink)), chunk_(PulseCapture::fragmentFrames) {
    retry_.setInterval(retryIntervalMs);
    QObject::connect(&retry_, &QTimer::timeout, this, [this] { retry(); });
    if (capture_.notifyDescriptor() >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(capture_.notifyDescriptor(), QSocketNotifier::Read);
        notifier_->setEnabled(false);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { drain(); });
    }
}

SingerCapture::~SingerCapture() {
    stop();
}

std::optional<std::string> SingerCapture::start() {
    if (!notifier_) return std::string("Could not watch the microphone");
    if (auto failure = capture_.start(source_)) return failure;
    notifier_->setEnabled(true);
    return std::nullopt;
}

void SingerCapture::stop() {
    // Without this, a pending retry would reopen the input after the stop.
    retry_.stop();
    if (notifier_) notifier_->setEnabled(false);
    capture_.stop();
}

std::string SingerCapture::description() const {
    const std::string& name = capture_.sourceDescription().empty() ? capture_.sourceName() : capture_.sourceDescription();
    if (!name.empty()) return name;
    return source_.value_or("the default input");
}

void SingerCapture::drain() {
    // Acknowledged first, so that audio arriving during the loop can raise a new notification.
    capture_.acknowledge();
    // 600 waiting frames make two 240-frame chunks; the other 120 wait for a later call.
    while (capture_.available() >= std::int64_t(chunk_.size())) {
        capture_.read(chunk_.data(), std::int64_t(chunk_.size()));
        sink_(chunk_);
    }
    // Checked after the loop, so whole chunks captured before the fault are still handed on.
    if (capture_.hasFailed()) {
        notifier_->setEnabled(false);
        capture_.stop();
        retry_.start();
        if (onFault)
            onFault("The input \"" + description() + "\" stopped (unplugged, or the sound server went away).");
    }
}

void SingerCapture::retry() {
    if (capture_.start(source_)) return;  // not back yet
    retry_.stop();
    notifier_->setEnabled(true);
    if (onBack) onBack();
}

}  // namespace quaverly
