#pragma once
// One MPRIS media player on the D-Bus session bus, addressed by its bus name: the default
// operations of the player controller. All operations are safe to call from any thread; the
// process-ID and access queries are made from a pool thread.
//
// Only direct method calls with explicit time-outs are made, so a hung player costs at most the
// time-out of the call at hand.
#include <cstdint>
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
    static constexpr const char* defaultBusName = "org.mpris.MediaPlayer2.spotify";
    // Set by tests to point the controller at another player; wins over the setting.
    static constexpr const char* busNameVariable = "QUAVERLY_PLAYER_BUS_NAME";
    // The user setting (organisation and application "Quaverly") that may name another player.
    static constexpr const char* busNameSetting = "playerBusName";

    static constexpr int statusTimeoutMs = 1000;   // the whole status read
    static constexpr int commandTimeoutMs = 2000;  // one command
    static constexpr int busTimeoutMs = 1000;      // questions to the bus itself on the main thread
    static constexpr int accessTimeoutMs = 25000;  // the access query, made on a pool thread

    // The environment variable, else the setting, else the default; a name that is not a valid
    // MPRIS bus name is ignored.
    static QString configuredBusName();
    static bool isValidPlayerBusName(const QString& name);

    explicit MprisPlayer(QString busName);
    const QString& busName() const { return busName_; }

    // The bus name has an owner.
    bool isRunning() const;
    // The owner's process ID.
    std::optional<std::int32_t> processIdentifier() const;
    // 0 when the owner of the bus name has that process ID, -600 when there is no such owner,
    // -1712 when the bus does not answer. There is no consent dialog, so askUser changes nothing.
    std::int32_t permissionRequest(std::int32_t processIdentifier, bool askUser) const;
    // Performs the status script or one of the three command scripts over MPRIS; any other text fails.
    Expected<std::vector<std::string>, ScriptFailure> execute(const std::string& script) const;
    // Starts the player's desktop entry if one is installed; false if none is or it did not start.
    bool launch() const;
    // The desktop entry file names tried by launch(), in order.
    QStringList desktopEntryNames() const;

private:
    Expected<std::vector<std::string>, ScriptFailure> readStatus() const;
    Expected<std::vector<std::string>, ScriptFailure> callPlayer(const QString& method) const;

    QString busName_;
};

}  // namespace quaverly
