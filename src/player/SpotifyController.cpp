/*
 * Answers the window and the phones: what is playing, whether the controls may be used, and the
 * outcome of a command. Nearly every operation first takes a fresh look through locate_, stores it
 * in lookup_, checks that a player runs and that access is allowed, and only then runs a script
 * through execute_. Access queries run on a pool thread and return through the main queue; the
 * rest stays on the owner thread. Refreshes are gathered into rounds, and generation_ tells a
 * round that the choice of player changed under it. Callbacks hold the controller weakly.
 */
#include "player/SpotifyController.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <QCoreApplication>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include "core/Contract.h"
#include "core/ThreadHandOff.h"
#include "dispatch/SerialQueue.h"
#include "player/MprisPlayer.h"
#include "player/MprisPlayers.h"
#include "player/PlayerScripts.h"
#include "player/SpotifyPermissionReply.h"

namespace quaverly {

namespace {

// Texts shown in the window and sent to the phones. The player is named as it names itself.
constexpr const char* noPlayerReason = "No music player is running on the computer.";

// Fits inside a sentence, hence the lower-case fallback; subjectOf() opens a sentence and has a
// capital.
std::string controlsOf(const PlayerPresence& player) {
    return (player.name.empty() ? std::string("music player") : player.name) + " controls";
}
std::string subjectOf(const PlayerPresence& player) {
    return player.name.empty() ? std::string("The music player") : player.name;
}
// The bus name is tested first: without a player the name is empty too, and the sentence would
// have a gap.
std::string notRunningReason(const PlayerPresence& player) {
    if (player.busName.empty()) return noPlayerReason;
    return "Open " + player.name + " on your computer to choose a song.";
}
std::string notEnabledReason(const PlayerPresence& player) {
    return "Enable " + controlsOf(player) + " in Quaverly on your computer.";
}
// The access query asks the session bus's daemon which process owns the player's name; there is
// no dialog on this platform, so running out of time means the daemon did not answer.
std::string noAnswerReason(const PlayerPresence& player) {
    return "The desktop\u2019s message bus didn\u2019t answer in time. Enable " + controlsOf(player) + " again.";
}
std::string notRespondingReason(const PlayerPresence& player) {
    return subjectOf(player) + " isn\u2019t responding. Check it on your computer.";
}
std::string noSongReason(const PlayerPresence& player) {
    return "Choose a song in " + player.name + " on your computer.";
}
std::string commandNotRunning(const PlayerPresence& player) {
    if (player.busName.empty()) return noPlayerReason;
    return "Open " + player.name + " on your computer first.";
}
std::string commandNoAccess(const PlayerPresence& player) {
    return "Enable " + controlsOf(player) + " on your computer first.";
}
std::string commandFailed(const PlayerPresence& player) {
    return subjectOf(player) + " couldn\u2019t complete that action. Check the player on your computer.";
}

// For a player named "mpv" the title reads "mpv on your computer"; the reason says what the user
// can do about it.
PlaybackInfo unavailable(const PlayerPresence& player, std::string reason) {
    return PlaybackInfo(false, player.name.empty() ? "Music on your computer" : player.name + " on your computer", "",
                        std::nullopt, std::move(reason));
}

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
        // The handler is moved out of the task, so the pool thread keeps no share in the reply
        // when the task is destroyed.
        SerialQueue::main().async([onStatus = std::move(onStatus_), status] { onStatus(status); });
    }

private:
    SpotifyController::PermissionRequest request_;
    std::int32_t pid_;
    bool askUser_;
    std::function<void(std::int32_t)> onStatus_;
};

const char* commandText(PlaybackAction action) {
    const char* text = nullptr;
    switch (action) {
    case PlaybackAction::previous: text = "previous track"; break;
    case PlaybackAction::playPause: text = "playpause"; break;
    case PlaybackAction::next: text = "next track"; break;
    }
    // A value outside the enum matches no case and leaves text null.
    QUAVERLY_REQUIRE(text != nullptr, "PlaybackAction out of range");
    return text;
}

}  // namespace

// Keeps the time-out between 10 ms and 60 s: 0 becomes 0.01 and 120 becomes 60. NaN needs its own
// line, since std::clamp would pass it through and query() could not round it to milliseconds.
double SpotifyController::clampedTimeout(double seconds) {
    if (std::isnan(seconds)) return 60.0;
    return std::clamp(seconds, 0.01, 60.0);
}

SpotifyController::SpotifyController() : SpotifyController(Options{}) {}

// Empty locate, execute and openPlayer options get their MPRIS defaults here. An empty
// permissionRequest is filled in by query(), which knows the player's bus name, and without a
// permissionCheck the outcome of the last query counts.
SpotifyController::SpotifyController(Options options)
    : permissionCheck_(std::move(options.permissionCheck)),
      locate_(std::move(options.locate)),
      execute_(std::move(options.execute)),
      permissionRequest_(std::move(options.permissionRequest)),
      permissionTimeout_(clampedTimeout(options.permissionTimeout)),
      openPlayer_(std::move(options.openPlayer)),
      ownerThread_(QThread::currentThread()) {
    if (!locate_) {
        // One set of players for every look: which one was active lives there.
        auto players = std::make_shared<MprisPlayers>();
        // The configured name is read anew for each look, so a changed setting counts from the
        // next one. Without watchActivity no playback states are read, and the active player is
        // judged by those of earlier looks.
        locate_ = [players](bool watchActivity, std::function<void(PlayerLookup)> done) {
            players->look(MprisPlayer::configuredBusName(),
                          watchActivity ? MprisPlayers::States::whenFollowing : MprisPlayers::States::none,
                          std::move(done));
        };
    }
    if (!execute_) {
        execute_ = [](const PlayerPresence& player, const std::string& script, std::function<void(ScriptResult)> done) {
            MprisPlayer(QString::fromStdString(player.busName)).execute(script, std::move(done));
        };
    }
    if (!openPlayer_) {
        openPlayer_ = [](const PlayerPresence& player) {
            return MprisPlayer(QString::fromStdString(player.busName)).launch(QString::fromStdString(player.desktopEntry));
        };
    }
}

void SpotifyController::requireOwnerThread() const {
    QUAVERLY_REQUIRE(QThread::currentThread() == ownerThread_, "SpotifyController used off the thread that made it");
}

std::weak_ptr<SpotifyController> SpotifyController::weakSelf() {
    std::weak_ptr<SpotifyController> weak = weak_from_this();
    QUAVERLY_REQUIRE(!weak.expired(), "SpotifyController must be owned by a std::shared_ptr");
    return weak;
}

bool SpotifyController::accessAllowed() const {
    return permissionCheck_ ? permissionCheck_() : hasAccess_;
}

std::optional<std::string> SpotifyController::accessReason() const {
    // The texts name the player in lookup_, so a caller must store its new look before asking for
    // the reason.
    if (!accessProblem_) return std::nullopt;
    return *accessProblem_ == AccessProblem::noAnswer ? noAnswerReason(lookup_.player) : notEnabledReason(lookup_.player);
}

bool SpotifyController::openPlayer() const {
    requireOwnerThread();
    // Goes by the last look and takes no new one; a player that runs or is not known at all is not
    // started.
    if (lookup_.player.running || lookup_.player.busName.empty()) return false;
    return openPlayer_(lookup_.player);
}

void SpotifyController::playerChanged() {
    requireOwnerThread();
    // Starts nothing itself. A refresh under way notices the new number at its next answer and
    // begins again.
    ++generation_;
}

void SpotifyController::locate(std::function<void(const PlayerPresence&)> done) {
    requireOwnerThread();
    const auto weak = weakSelf();
    locate_(false, [weak, done = std::move(done)](PlayerLookup lookup) {
        const auto self = weak.lock();
        if (!self) return;
        self->lookup_ = std::move(lookup);
        // A copy, because done may start work that replaces lookup_ while it still uses its
        // reference.
        const PlayerPresence player = self->lookup_.player;
        if (done) done(player);
    });
}

void SpotifyController::checkAccess(bool request, std::function<void(bool)> completion) {
    requireOwnerThread();
    if (!completion) completion = [](bool) {};
    // With an outside check the answer comes before this call returns, without a look at the bus.
    if (permissionCheck_) {
        completion(permissionCheck_());
        return;
    }
    const auto weak = weakSelf();
    locate_(false, [weak, request, completion = std::move(completion)](PlayerLookup lookup) mutable {
        const auto self = weak.lock();
        if (!self) return completion(false);
        self->lookup_ = std::move(lookup);
        const PlayerPresence player = self->lookup_.player;
        self->query(player, request, std::move(completion));
    });
}

void SpotifyController::query(const PlayerPresence& player, bool request, std::function<void(bool)> completion) {
    // No process to ask about: access is withdrawn, while accessProblem_ keeps its earlier value.
    if (!player.running || !player.processIdentifier) {
        hasAccess_ = false;
        completion(false);
        return;
    }
    // One query at a time. A second caller is not joined to the first but gets false at once, and
    // hasAccess_ stays as it is.
    if (activePermissionRequest_) {
        completion(false);
        return;
    }

    QCoreApplication* const app = QCoreApplication::instance();
    QUAVERLY_REQUIRE(app && app->thread() == QThread::currentThread(),
                     "checkAccess needs the main thread of a running QCoreApplication");
    const auto weak = weakSelf();
    const std::int32_t pid = *player.processIdentifier;
    const QUuid query = QUuid::createUuid();
    activePermissionRequest_ = query;
    // Shared by the result handler and the timer: whichever comes first answers the caller.
    auto reply = std::make_shared<SpotifyPermissionReply>();
    reply->continuation = std::move(completion);
    PermissionRequest ask = permissionRequest_;
    // The default captures a copy of the bus name and not the controller, which may be gone while
    // the pool thread runs it.
    if (!ask) {
        ask = [busName = QString::fromStdString(player.busName)](std::int32_t processIdentifier, bool askUser) {
            return MprisPlayer(busName).permissionRequest(processIdentifier, askUser);
        };
    }

    // The query may block for long; only its status comes back, to the main thread.
    SerialQueue::main();  // made here, on the main thread, before the pool thread posts to it
    auto* task = new PermissionQueryTask(std::move(ask), pid, request, [weak, pid, query, reply](std::int32_t status) {
        resultStep(weak, status, pid, query, reply);
    });
    // Must come before start(), to pair with takeOver() in run(). After start() the task belongs
    // to the pool, which deletes it when it has run, so it must not be touched again.
    handOff(task);
    QThreadPool::globalInstance()->start(task);

    const auto delay = std::chrono::milliseconds(std::llround(permissionTimeout_ * 1000.0));
    // Tied to the application object, so it fires on the main thread. It is not cancelled by an
    // answer; timeoutStep() then finds the reply resolved and does nothing.
    QTimer::singleShot(delay, app, [weak, reply] { timeoutStep(weak, *reply); });
}

void SpotifyController::resultStep(const std::weak_ptr<SpotifyController>& weak, std::int32_t status,
                                   std::int32_t processIdentifier, const QUuid& query,
                                   const std::shared_ptr<SpotifyPermissionReply>& reply) {
    const auto self = weak.lock();
    // Checked here and again after the second look, since the controller can go away during either
    // wait. The caller then gets false and no state changes.
    if (!self || self->activePermissionRequest_ != query) {
        reply->resolve(false);
        return;
    }
    // The player must still be the process that was asked about (not restarted meanwhile).
    self->locate_(false, [weak, status, processIdentifier, query, reply](PlayerLookup lookup) {
        const auto self = weak.lock();
        if (!self || self->activePermissionRequest_ != query) {
            reply->resolve(false);
            return;
        }
        // From here on query() accepts a new request.
        self->activePermissionRequest_.reset();
        self->lookup_ = std::move(lookup);
        const PlayerPresence& player = self->lookup_.player;
        // If process 4711 was asked about and the name now belongs to 4802, access is not granted,
        // whatever the status says. A missing process ID compares unequal as well.
        const bool granted = status == statusGranted && player.running && player.processIdentifier == processIdentifier;
        self->hasAccess_ = granted;
        // A refusal reads like any other missing access: nothing on this platform refuses, and
        // enabling the controls again is all it takes.
        if (granted) self->accessProblem_.reset();
        else self->accessProblem_ = AccessProblem::notEnabled;
        reply->resolve(granted);
    });
}

void SpotifyController::timeoutStep(const std::weak_ptr<SpotifyController>& weak, SpotifyPermissionReply& reply) {
    if (reply.isResolved()) return;
    // The query stays registered: a late answer still records the outcome for the next check.
    if (const auto self = weak.lock()) self->accessProblem_ = AccessProblem::noAnswer;
    reply.resolve(false);
}

void SpotifyController::refresh(std::function<void(PlaybackInfo)> done) {
    requireOwnerThread();
    refreshNext_.push_back(done ? std::move(done) : [](PlaybackInfo) {});
    // A caller arriving during a round waits for the next one, as the current answer may be older
    // than the call. If A starts a round and B and C arrive meanwhile, A gets the first answer and
    // B and C share the second.
    if (!refreshing_) startRefresh();
}

void SpotifyController::startRefresh() {
    refreshing_ = true;
    refreshWaiting_ = std::exchange(refreshNext_, {});
    const auto weak = weakSelf();
    // Compared after the look and again after the status script, the two points where
    // playerChanged() may have come in between.
    const std::uint64_t generation = generation_;
    locate_(true, [weak, generation](PlayerLookup lookup) {
        const auto self = weak.lock();
        if (!self) return;
        // Tested before lookup_ is replaced, so a look at the old choice is not stored.
        if (generation != self->generation_) return self->restartRefresh();
        self->lookup_ = std::move(lookup);
        const PlayerPresence player = self->lookup_.player;
        if (!player.running) return self->finishRefresh(unavailable(player, notRunningReason(player)));
        if (!self->accessAllowed())
            return self->finishRefresh(unavailable(player, self->accessReason().value_or(notEnabledReason(player))));
        self->execute_(player, PlayerScripts::statusScript(), [weak, generation, player](ScriptResult result) {
            const auto self = weak.lock();
            if (!self) return;
            if (generation != self->generation_) return self->restartRefresh();
            self->finishRefresh(self->statusInfo(player, result));
        });
    });
}

void SpotifyController::restartRefresh() {
    // The choice of player changed during the look: its callers get a look at the new choice.
    auto waiting = std::exchange(refreshWaiting_, {});
    // The earlier callers stay in front. refreshing_ remains true throughout, so a refresh()
    // arriving now only queues.
    waiting.insert(waiting.end(), std::make_move_iterator(refreshNext_.begin()), std::make_move_iterator(refreshNext_.end()));
    refreshNext_ = std::move(waiting);
    startRefresh();
}

void SpotifyController::finishRefresh(PlaybackInfo info) {
    auto callers = std::exchange(refreshWaiting_, {});
    // Cleared before the callers run, so one that calls refresh() starts a new round at once. The
    // test at the end then sees refreshing_ set and does not start a second round beside it.
    refreshing_ = false;
    for (auto& caller : callers) caller(info);
    if (!refreshing_ && !refreshNext_.empty()) startRefresh();
}

PlaybackInfo SpotifyController::statusInfo(const PlayerPresence& player, const ScriptResult& result) const {
    if (!result) return unavailable(player, notRespondingReason(player));
    const std::vector<std::string>& items = result.value();
    // The order is title, artist, state. A stopped player's {"", "Choose a song on your computer",
    // "stopped"} becomes its name with that text as the artist, not playing. A list of another
    // length or an unknown state falls through to the "choose a song" reason.
    if (items.size() == 3 && (items[2] == "playing" || items[2] == "paused" || items[2] == "stopped")) {
        // A stopped player, or a track without a title, shows the player's name.
        return PlaybackInfo(true, items[0].empty() ? subjectOf(player) : items[0], items[1], items[2] == "playing",
                            std::nullopt);
    }
    return unavailable(player, noSongReason(player));
}

void SpotifyController::perform(PlaybackAction action, std::function<void(CommandResult)> done) {
    requireOwnerThread();
    if (!done) done = [](CommandResult) {};
    const auto weak = weakSelf();
    // Built before the look, so an action out of range is caught at the call and not later in a
    // callback.
    const std::string script = PlayerScripts::commandScript(commandText(action));
    locate_(false, [weak, script, done = std::move(done)](PlayerLookup lookup) mutable {
        const auto self = weak.lock();
        // No reason text here: the player is known only through the controller, which is gone.
        if (!self) return done(CommandResult{false, std::nullopt});
        self->lookup_ = std::move(lookup);
        const PlayerPresence player = self->lookup_.player;
        if (!player.running) return done(CommandResult{false, commandNotRunning(player)});
        if (!self->accessAllowed()) return done(CommandResult{false, commandNoAccess(player)});
        // The answer needs only the player and the result: it comes even if the controller goes.
        self->execute_(player, script, [player, done = std::move(done)](ScriptResult result) {
            if (!result) return done(CommandResult{false, commandFailed(player)});
            // An answer of any content counts as success; the items are not looked at.
            done(CommandResult{true, std::nullopt});
        });
    });
}

}  // namespace quaverly
