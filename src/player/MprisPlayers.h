#pragma once
// The MPRIS players on the D-Bus session bus, and which one to control: the chosen one while it
// runs, otherwise the active one, as a desktop's media keys pick it: the player that is playing
// (the one that started last, if several are), else the one that was last active (its playback
// state changed, or it played), else the first by bus name.
//
// Every look asks the bus daemon for the names and their owners' process IDs, and each player
// process once for its Identity and DesktopEntry. Only when the active player is wanted are the
// players' playback states read too. All calls are asynchronous, each with its own time-out: a
// hung player delays a look by at most one time-out and holds up nothing else.
//
// Main thread only. Owned by a std::shared_ptr: the steps of a look hold it weakly.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "core/Expected.h"
#include "player/PlayerLookup.h"

namespace quaverly {

class MprisPlayers : public std::enable_shared_from_this<MprisPlayers> {
public:
    using Done = std::function<void(PlayerLookup)>;

    // Which players' playback states a look reads. The states of the last look that read them
    // count for the others.
    enum class States {
        none,
        whenFollowing,  // every player's, unless the chosen one runs: to tell which one is active
        all,            // every player's (for a list that shows them)
    };

    // One look, for the player named `chosen` (empty: follow the active one). `done` runs exactly
    // once, later, on the main thread.
    void look(const QString& chosen, States states, Done done);

    // Which running player a name given by the user means: a bus name or its part after
    // "org.mpris.MediaPlayer2." ("mpv", "mpv.instance4711"), else an Identity, both without regard
    // to case. The text says why none is meant.
    static Expected<PlayerPresence, std::string> match(const QString& name, const std::vector<PlayerPresence>& running);

    // The name for texts of a player that gives none (or is not running): the Name of its
    // desktop entry, else its bus name's last part.
    static std::string fallbackName(const QString& busName, const std::string& desktopEntry = {});

private:
    struct Known {
        std::optional<std::int32_t> processIdentifier;
        bool described = false;
        std::string identity, desktopEntry;
        std::optional<QString> status;  // as last read
        std::uint64_t playingSince = 0;  // when it was last seen starting to play (look serial)
        std::uint64_t lastActive = 0;    // when its state last changed, or it last started playing
    };
    struct Seen {
        std::optional<std::int32_t> processIdentifier;
        std::optional<std::pair<std::string, std::string>> description;  // identity, desktop entry
        std::optional<QString> status;
    };
    struct Pass;

    static void listed(const std::weak_ptr<MprisPlayers>& weak, const std::shared_ptr<Pass>& pass, QStringList names);
    static void stepDone(const std::weak_ptr<MprisPlayers>& weak, const std::shared_ptr<Pass>& pass);
    void conclude(Pass& pass);
    PlayerPresence presence(const QString& busName, const Known& known) const;
    std::optional<QString> active(const QStringList& names) const;

    std::map<QString, Known> known_;
    // What players that have quit called themselves, for texts about them while they are gone.
    std::map<QString, std::pair<std::string, std::string>> remembered_;
    std::uint64_t serial_ = 0;
};

}  // namespace quaverly
