#pragma once
// Reads what the music player on this machine is playing and sends it the three playback commands
// singers can give (previous, play/pause, next), and owns the access check that comes first.
//
// Everything runs on the main thread (the thread of the QCoreApplication) except the permission
// query, which runs on the global thread pool because it may block. The controller must be owned
// by a std::shared_ptr: the steps that come back from the query hold it weakly.
//
// Every operation is injectable. The defaults talk MPRIS over the D-Bus session bus to the player
// named by MprisPlayer::configuredBusName() (the music service's player unless configured).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QUuid>

class QThread;

#include "core/Expected.h"
#include "player/ScriptFailure.h"
#include "core/PlaybackAction.h"
#include "core/PlaybackInfo.h"

namespace quaverly {

class SpotifyPermissionReply;

class SpotifyController : public std::enable_shared_from_this<SpotifyController> {
public:
    using ScriptResult = Expected<std::vector<std::string>, ScriptFailure>;
    using Check = std::function<bool()>;
    using Execute = std::function<ScriptResult(const std::string& script)>;
    using ProcessIdentifier = std::function<std::optional<std::int32_t>()>;
    // (process ID, ask the user) -> status: 0 granted, -1743 refused, anything else failed.
    using PermissionRequest = std::function<std::int32_t(std::int32_t processIdentifier, bool askUser)>;
    using Launch = std::function<bool()>;

    static constexpr std::int32_t statusGranted = 0;
    static constexpr std::int32_t statusRefused = -1743;
    static constexpr std::int32_t statusProcessNotFound = -600;

    // Each empty operation takes its default.
    struct Options {
        Check permissionCheck;            // no default: when given, it alone decides access
        Check runningCheck;               // is the player running
        Execute execute;                  // runs one script, answers the items of its result list
        ProcessIdentifier processIdentifier;
        PermissionRequest permissionRequest;  // runs on a pool thread: must be safe to call from there
        double permissionTimeout = 8.0;   // seconds; clamped to 0.01...60, not-a-number becomes 60
        Launch openPlayer;                // starts the player if it is installed; true if started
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
    // at once when the answer is known without a query, otherwise when the query answers or the
    // permission timeout passes, whichever comes first. While a query is in flight, further checks
    // answer false at once and start no second query.
    void checkAccess(bool request, std::function<void(bool)> completion);

    // The player's now-playing state, or why it cannot be shown. Runs the status script
    // synchronously (bounded by its 1 s time-out).
    PlaybackInfo refresh();

    // Sends one command; synchronous, bounded by the command's 2 s time-out.
    CommandResult perform(PlaybackAction action);

    bool runningCheck() const { return runningCheck_(); }
    // Starts the player if it is installed and not running; does nothing otherwise.
    bool openPlayer() const { return openPlayer_(); }

    bool hasAccess() const { return hasAccess_; }
    const std::optional<std::string>& accessReason() const { return accessReason_; }
    const std::optional<QUuid>& activePermissionRequest() const { return activePermissionRequest_; }
    double permissionTimeout() const { return permissionTimeout_; }

    // The default script runner: the MPRIS player of MprisPlayer::configuredBusName().
    static ScriptResult executeScript(const std::string& script);

    static double clampedTimeout(double seconds);

private:
    static void resultStep(const std::weak_ptr<SpotifyController>& weak, std::int32_t status,
                           std::int32_t processIdentifier, const QUuid& query, SpotifyPermissionReply& reply);
    static void timeoutStep(const std::weak_ptr<SpotifyController>& weak, SpotifyPermissionReply& reply);
    bool accessAllowed() const;
    void requireOwnerThread() const;

    Check permissionCheck_;
    Check runningCheck_;
    Execute execute_;
    bool hasAccess_ = false;
    std::optional<std::string> accessReason_;
    std::optional<QUuid> activePermissionRequest_;
    ProcessIdentifier processIdentifier_;
    PermissionRequest permissionRequest_;
    double permissionTimeout_;
    Launch openPlayer_;
    QThread* ownerThread_;
};

}  // namespace quaverly
