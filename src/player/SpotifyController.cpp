#include "player/SpotifyController.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <QCoreApplication>
#include <QThread>
#include <QRunnable>
#include <QThreadPool>
#include <QTimer>

#include "core/Contract.h"
#include "core/ThreadHandOff.h"
#include "dispatch/SerialQueue.h"
#include "player/MprisPlayer.h"
#include "player/PlayerScripts.h"
#include "player/SpotifyPermissionReply.h"

namespace quaverly {

namespace {

// Texts shown in the window and sent to the phones.
constexpr const char* notRunningReason = "Open Spotify on your computer to choose a song.";
constexpr const char* noAccessReason = "Enable Spotify controls in Quaverly on your computer.";
constexpr const char* refusedReason =
    "Allow Spotify in System Settings > Privacy & Security > Automation, then enable controls again.";
constexpr const char* waitingReason =
    "Spotify setup is waiting for macOS. Check any permission dialog. If none appears, reopen Quaverly and try again.";
constexpr const char* notRespondingReason = "Spotify isn\u2019t responding. Check it on your computer.";
constexpr const char* noSongReason = "Choose a song in Spotify on your computer.";
constexpr const char* commandNotRunning = "Open Spotify on your computer first.";
constexpr const char* commandNoAccess = "Enable Spotify controls on your computer first.";
constexpr const char* commandFailed = "Spotify couldn\u2019t complete that action. Check the player on your computer.";

// Runs one permission query on a pool thread and hands its status to the main queue. The result
// handler (which holds the pending reply) travels on with the status, so the reply is only ever
// released on the main thread.
class PermissionQueryTask final : public QRunnable {
public:
    PermissionQueryTask(SpotifyController::PermissionRequest request, std::int32_t pid, bool askUser,
                        std::function<void(std::int32_t)> onStatus)
        : request_(std::move(request)), pid_(pid), askUser_(askUser), onStatus_(std::move(onStatus)) {}

    void run() override {
        takeOver(this);  // built on the main thread, handed over through the pool's queue
        const std::int32_t status = request_(pid_, askUser_);
        SerialQueue::main().async([onStatus = std::move(onStatus_), status] { onStatus(status); });
    }

private:
    SpotifyController::PermissionRequest request_;
    std::int32_t pid_;
    bool askUser_;
    std::function<void(std::int32_t)> onStatus_;
};

PlaybackInfo unavailable(std::string reason) {
    return PlaybackInfo(false, "Spotify on your computer", "", std::nullopt, std::move(reason));
}

const char* commandText(PlaybackAction action) {
    const char* text = nullptr;
    switch (action) {
    case PlaybackAction::previous: text = "previous track"; break;
    case PlaybackAction::playPause: text = "playpause"; break;
    case PlaybackAction::next: text = "next track"; break;
    }
    QUAVERLY_REQUIRE(text != nullptr, "PlaybackAction out of range");
    return text;
}

}  // namespace

double SpotifyController::clampedTimeout(double seconds) {
    if (std::isnan(seconds)) return 60.0;
    return std::clamp(seconds, 0.01, 60.0);
}

SpotifyController::SpotifyController() : SpotifyController(Options{}) {}

SpotifyController::SpotifyController(Options options)
    : permissionCheck_(std::move(options.permissionCheck)),
      runningCheck_(std::move(options.runningCheck)),
      execute_(std::move(options.execute)),
      processIdentifier_(std::move(options.processIdentifier)),
      permissionRequest_(std::move(options.permissionRequest)),
      permissionTimeout_(clampedTimeout(options.permissionTimeout)),
      openPlayer_(std::move(options.openPlayer)),
      ownerThread_(QThread::currentThread()) {
    if (!runningCheck_ || !execute_ || !processIdentifier_ || !permissionRequest_ || !openPlayer_) {
        // The player is chosen once, so every default talks to the same one.
        const auto player = std::make_shared<const MprisPlayer>(MprisPlayer::configuredBusName());
        if (!runningCheck_) runningCheck_ = [player] { return player->isRunning(); };
        if (!execute_) execute_ = [player](const std::string& script) { return player->execute(script); };
        if (!processIdentifier_) processIdentifier_ = [player] { return player->processIdentifier(); };
        if (!permissionRequest_)
            permissionRequest_ = [player](std::int32_t pid, bool ask) { return player->permissionRequest(pid, ask); };
        if (!openPlayer_) openPlayer_ = [player] { return player->launch(); };
    }
}

SpotifyController::ScriptResult SpotifyController::executeScript(const std::string& script) {
    return MprisPlayer(MprisPlayer::configuredBusName()).execute(script);
}

void SpotifyController::requireOwnerThread() const {
    QUAVERLY_REQUIRE(QThread::currentThread() == ownerThread_, "SpotifyController used off the thread that made it");
}

bool SpotifyController::accessAllowed() const {
    return permissionCheck_ ? permissionCheck_() : hasAccess_;
}

void SpotifyController::checkAccess(bool request, std::function<void(bool)> completion) {
    requireOwnerThread();
    if (!completion) completion = [](bool) {};
    if (permissionCheck_) {
        completion(permissionCheck_());
        return;
    }
    std::optional<std::int32_t> pid;
    if (runningCheck_()) pid = processIdentifier_();
    if (!pid) {
        hasAccess_ = false;
        completion(false);
        return;
    }
    if (activePermissionRequest_) {
        completion(false);
        return;
    }

    QCoreApplication* const app = QCoreApplication::instance();
    QUAVERLY_REQUIRE(app && app->thread() == QThread::currentThread(),
                     "checkAccess needs the main thread of a running QCoreApplication");
    std::weak_ptr<SpotifyController> weak = weak_from_this();
    QUAVERLY_REQUIRE(!weak.expired(), "SpotifyController must be owned by a std::shared_ptr for checkAccess");

    const QUuid query = QUuid::createUuid();
    activePermissionRequest_ = query;
    auto reply = std::make_shared<SpotifyPermissionReply>();
    reply->continuation = std::move(completion);

    // The query may block for long; only its status comes back, to the main thread.
    SerialQueue::main();  // made here, on the main thread, before the pool thread posts to it
    auto* task = new PermissionQueryTask(permissionRequest_, *pid, request,
                                         [weak, pid = *pid, query, reply](std::int32_t status) {
                                             resultStep(weak, status, pid, query, *reply);
                                         });
    handOff(task);
    QThreadPool::globalInstance()->start(task);

    const auto delay = std::chrono::milliseconds(std::llround(permissionTimeout_ * 1000.0));
    QTimer::singleShot(delay, app, [weak, reply] { timeoutStep(weak, *reply); });
}

void SpotifyController::resultStep(const std::weak_ptr<SpotifyController>& weak, std::int32_t status,
                                   std::int32_t processIdentifier, const QUuid& query,
                                   SpotifyPermissionReply& reply) {
    const auto self = weak.lock();
    if (!self || self->activePermissionRequest_ != query) {
        reply.resolve(false);
        return;
    }
    self->activePermissionRequest_.reset();
    // The player must still be the process that was asked about (not restarted meanwhile).
    const bool granted = status == statusGranted && self->processIdentifier_() == processIdentifier;
    self->hasAccess_ = granted;
    if (granted) self->accessReason_.reset();
    else self->accessReason_ = status == statusRefused ? refusedReason : noAccessReason;
    reply.resolve(self->hasAccess_);
}

void SpotifyController::timeoutStep(const std::weak_ptr<SpotifyController>& weak, SpotifyPermissionReply& reply) {
    if (reply.isResolved()) return;
    // The query stays registered: a late answer still records the outcome for the next check.
    if (const auto self = weak.lock()) self->accessReason_ = waitingReason;
    reply.resolve(false);
}

PlaybackInfo SpotifyController::refresh() {
    requireOwnerThread();
    if (!runningCheck_()) return unavailable(notRunningReason);
    if (!accessAllowed()) return unavailable(accessReason_.value_or(noAccessReason));
    const ScriptResult result = execute_(PlayerScripts::statusScript());
    if (!result) return unavailable(notRespondingReason);
    const std::vector<std::string>& items = result.value();
    if (items.size() == 3 && (items[2] == "playing" || items[2] == "paused" || items[2] == "stopped")) {
        return PlaybackInfo(true, items[0].empty() ? "Spotify" : items[0], items[1], items[2] == "playing",
                            std::nullopt);
    }
    return unavailable(noSongReason);
}

SpotifyController::CommandResult SpotifyController::perform(PlaybackAction action) {
    requireOwnerThread();
    if (!runningCheck_()) return {false, commandNotRunning};
    if (!accessAllowed()) return {false, commandNoAccess};
    if (!execute_(PlayerScripts::commandScript(commandText(action)))) return {false, commandFailed};
    return {true, std::nullopt};
}

}  // namespace quaverly
