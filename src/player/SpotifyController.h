#pragma once
// Reads what the music player on this machine is playing and sends it the three playback commands
// singers can give (previous, play/pause, next), and owns the access check that comes first. The
// player is the chosen one while it runs, otherwise the active one (see MprisPlayers); every text
// names it as it names itself.
//
// Everything runs on the main thread (the thread of the QCoreApplication) and never waits there:
// each operation looks for the player and talks to it asynchronously and answers through a
// completion. Only the permission query blocks, on the global thread pool. The controller must be
// owned by a std::shared_ptr: the steps that come back hold it weakly.
//
// Every operation is injectable. An injected operation may answer at once (inside the call) or
// later, on the main thread. The defaults talk MPRIS over the D-Bus session bus.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QUuid>

class QThread;

#include "core/Expected.h"
#include "core/PlaybackAction.h"
#include "core/PlaybackInfo.h"
#include "player/PlayerLookup.h"
#include "player/ScriptFailure.h"

namespace quaverly {

class SpotifyPermissionReply;

class SpotifyController : public std::enable_shared_from_this<SpotifyController> {
public:
    using ScriptResult = Expected<std::vector<std::string>, ScriptFailure>;
    using Check = std::function<bool()>;
    // Looks for the player to control; `watchActivity` asks for the players' states as well, so
    // that the active one is followed (the poll asks for it, commands and access checks do not).
    using Locate = std::function<void(bool watchActivity, std::function<void(PlayerLookup)> done)>;
    // Runs one script on the player, answering the items of its result list.
    using Execute = std::function<void(const PlayerPresence& player, const std::string& script,
                                       std::function<void(ScriptResult)> done)>;
    // (process ID, ask the user) -> status: 0 granted, -1743 refused, anything else failed.
    using PermissionRequest = std::function<std::int32_t(std::int32_t processIdentifier, bool askUser)>;
    // Starts the player if it is installed; true if started.
    using Launch = std::function<bool(const PlayerPresence& player)>;

    static constexpr std::int32_t statusGranted = 0;
    static constexpr std::int32_t statusRefused = -1743;
    static constexpr std::int32_t statusProcessNotFound = -600;

    // Each empty operation takes its default.
    struct Options {
        Check permissionCheck;    // no default: when given, it alone decides access
        Locate locate;            // default: MprisPlayers, for MprisPlayer::configuredBusName() (read at each look)
        Execute execute;          // default: MprisPlayer::execute on the player's bus name
        // Runs on a pool thread: must be safe to call from there. Default: the player's bus name
        // is owned by that process.
        PermissionRequest permissionRequest;
        double permissionTimeout = 8.0;  // seconds; clamped to 0.01...60, not-a-number becomes 60
        Launch openPlayer;               // default: the player's desktop entry
    };

    struct CommandResult {
        bool success = false;
        std::optional<std::string> message;
        bool operator==(const CommandResult&) const = default;
    };

    SpotifyController();  // every operation at its default
    explicit SpotifyController(Options options);
    SpotifyController(const SpotifyController&) = delete;
    SpotifyController& operator=(const SpotifyController&) = delete;

    // Whether the player may be controlled now. `completion` runs exactly once on the main thread:
    // once the player is found, when the answer is known without a query; otherwise when the query
    // answers or the permission timeout passes, whichever comes first. While a query is in flight,
    // further checks answer false and start no second query.
    void checkAccess(bool request, std::function<void(bool)> completion);

    // The player's now-playing state, or why it cannot be shown: looks for the player (reading the
    // players' states), then runs the status script (1 s time-out). One refresh runs at a time: a
    // refresh asked for meanwhile gets the answer of the next one, which starts as soon as the
    // running one ends. `done` runs once on the main thread, unless the controller goes first.
    void refresh(std::function<void(PlaybackInfo)> done);

    // Sends one command (2 s time-out) to the player found now. `done` runs exactly once on the
    // main thread; if the controller goes meanwhile, with a failure without a message.
    void perform(PlaybackAction action, std::function<void(CommandResult)> done);

    // Looks for the player without reading its state.
    void locate(std::function<void(const PlayerPresence&)> done);

    // The choice of player has changed: looks begun before it no longer count.
    void playerChanged();

    // As last found. Without any look yet: no player.
    const PlayerLookup& lookup() const { return lookup_; }
    const PlayerPresence& player() const { return lookup_.player; }
    bool runningCheck() const { return lookup_.player.running; }
    // Starts the player last found if it is not running and one is named; does nothing otherwise.
    bool openPlayer() const;

    bool hasAccess() const { return hasAccess_; }
    // Why there is no access, named for the player last found.
    std::optional<std::string> accessReason() const;
    const std::optional<QUuid>& activePermissionRequest() const { return activePermissionRequest_; }
    double permissionTimeout() const { return permissionTimeout_; }

    static double clampedTimeout(double seconds);

private:
    enum class AccessProblem { notEnabled, noAnswer };

    static void resultStep(const std::weak_ptr<SpotifyController>& weak, std::int32_t status,
                           std::int32_t processIdentifier, const QUuid& query,
                           const std::shared_ptr<SpotifyPermissionReply>& reply);
    static void timeoutStep(const std::weak_ptr<SpotifyController>& weak, SpotifyPermissionReply& reply);
    void query(const PlayerPresence& player, bool request, std::function<void(bool)> completion);
    void startRefresh();
    void restartRefresh();
    void finishRefresh(PlaybackInfo info);
    PlaybackInfo statusInfo(const PlayerPresence& player, const ScriptResult& result) const;
    bool accessAllowed() const;
    void requireOwnerThread() const;
    std::weak_ptr<SpotifyController> weakSelf();

    Check permissionCheck_;
    Locate locate_;
    Execute execute_;
    bool hasAccess_ = false;
    std::optional<AccessProblem> accessProblem_;
    std::optional<QUuid> activePermissionRequest_;
    PermissionRequest permissionRequest_;  // empty: the default, for the player found
    double permissionTimeout_;
    Launch openPlayer_;
    QThread* ownerThread_;

    PlayerLookup lookup_;
    std::uint64_t generation_ = 0;  // counts the changes of the choice of player
    bool refreshing_ = false;
    std::vector<std::function<void(PlaybackInfo)>> refreshWaiting_;  // the running refresh's callers
    std::vector<std::function<void(PlaybackInfo)>> refreshNext_;     // the next refresh's
};

}  // namespace quaverly
