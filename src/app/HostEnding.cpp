#include "app/HostEnding.h"

#include "app/HostModel.h"

namespace quaverly {

namespace {
constexpr auto releasePollInterval = std::chrono::milliseconds(10);
}

HostEnding::HostEnding(std::shared_ptr<HostModel> model, QObject* parent) : QObject(parent), model_(std::move(model)) {
    grace_.setSingleShot(true);
    connect(&grace_, &QTimer::timeout, this, &HostEnding::release);
    releasePoll_.setInterval(releasePollInterval);
    connect(&releasePoll_, &QTimer::timeout, this, &HostEnding::checkReleased);
}

void HostEnding::end() {
    if (ending_) return;
    ending_ = true;
    // Nobody to tell when no room is open; an output released a moment ago may still be on its way.
    const bool open = model_->snapshot().running || model_->renderer();
    connect(model_.get(), &HostModel::snapshotChanged, this, [this] {
        // The host has told the singers; a moment for the goodbyes to leave the sockets.
        if (!released_ && model_->snapshot().message == "Session ended") grace_.start(goodbyes);
    });
    model_->endSession();
    if (open) grace_.start(longestGrace);
    else release();
}

void HostEnding::release() {
    if (released_) return;
    released_ = true;
    grace_.stop();
    releasing_.start();
    releasePoll_.start();
    checkReleased();
}

void HostEnding::checkReleased() {
    if (finished_) return;
    if (!model_->voiceOutputsReleased() && !releasing_.hasExpired(longestRelease.count())) return;
    finished_ = true;
    releasePoll_.stop();
    emit finished();
}

}  // namespace quaverly
