#pragma once
// One MPRIS media player on the D-Bus session bus, addressed by its bus name: the operations the
// player controller's defaults perform on it.
//
// The reads and commands are asynchronous method calls with explicit time-outs, made on the main
// thread; their answers come back through its event loop, never before the call returns. A hung
// player costs the call at hand its time-out and holds up nothing else. Only the access query
// blocks, and it runs on a pool thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "core/Expected.h"
#include "player/ScriptFailure.h"

namespace quaverly {

class MprisPlayer {
public:
    using ScriptResult = Expected<std::vector<std::string>, ScriptFailure>;

    // Set by tests to point the controller at a player; wins over the setting.
    static constexpr const char* busNameVariable = "QUAVERLY_PLAYER_BUS_NAME";
    // The user setting (organisation and application "Quaverly") that names the chosen player.
    static constexpr const char* busNameSetting = "playerBusName";
    static constexpr const char* busNamePrefix = "org.mpris.MediaPlayer2.";

    static constexpr int statusTimeoutMs = 1000;   // the whole status read
    static constexpr int commandTimeoutMs = 2000;  // one command
    static constexpr int busTimeoutMs = 1000;      // one question to the bus daemon, or a player's own description
    static constexpr int accessTimeoutMs = 25000;  // the access query, made on a pool thread

    // The environment variable, else the setting; empty when neither names a valid MPRIS bus name
    // (then the controller follows the active player).
    static QString configuredBusName();
    // Stores the setting; an empty name removes it. False (and nothing stored) for a name that is
    // not an MPRIS bus name.
    static bool saveBusName(const QString& busName);
    static bool isValidPlayerBusName(const QString& name);
    // The bus name without the ".instance<n>" that players add when several of them run.
    static QString baseName(const QString& busName);
    // Whether a running player's bus name belongs to the chosen one: the same name, or another
    // instance of the same player (instance names change with every start).
    static bool isSamePlayer(const QString& chosen, const QString& busName);
    // What follows "org.mpris.MediaPlayer2." ("mpv", "mpv.instance4711").
    static QString shortName(const QString& busName);

    // What the player says about itself (org.mpris.MediaPlayer2: Identity, DesktopEntry).
    struct Description {
        std::string identity;
        std::string desktopEntry;
        bool operator==(const Description&) const = default;
    };

    explicit MprisPlayer(QString busName);
    const QString& busName() const { return busName_; }

    // Performs the status script or one of the three command scripts over MPRIS; any other text
    // fails. A stopped player answers {"", "Choose a song on your computer", "stopped"}: its name
    // is the controller's to fill in.
    void execute(const std::string& script, std::function<void(ScriptResult)> done) const;
    // Its Identity and DesktopEntry; absent when it does not answer within busTimeoutMs.
    void describe(std::function<void(std::optional<Description>)> done) const;
    // Its PlaybackStatus ("Playing", "Paused", "Stopped"); absent when it does not answer in time.
    void playbackStatus(std::function<void(std::optional<QString>)> done) const;
    // The process ID of the bus name's owner; absent when there is none.
    void processIdentifier(std::function<void(std::optional<std::int32_t>)> done) const;

    // Blocking, for a pool thread: 0 when the owner of the bus name has that process ID, -600 when
    // there is no such owner, -1712 when the bus does not answer. There is no consent dialog on
    // this platform, so askUser changes nothing.
    std::int32_t permissionRequest(std::int32_t processIdentifier, bool askUser) const;
    // Starts the player's desktop entry if one is installed; false if none is or it did not start.
    bool launch(const QString& desktopEntry = {}) const;
    // The desktop entry file names tried by launch(), in order: the player's own DesktopEntry
    // first, then the names its bus name suggests.
    QStringList desktopEntryNames(const QString& desktopEntry = {}) const;

private:
    void readStatus(std::function<void(ScriptResult)> done) const;
    void callPlayer(const QString& method, std::function<void(ScriptResult)> done) const;

    QString busName_;
};

}  // namespace quaverly
