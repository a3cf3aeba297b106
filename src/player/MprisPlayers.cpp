/*
 * Finds the MPRIS players on the session bus and picks the one to control. look() opens a pass,
 * listed() puts the questions to the players side by side, stepDone() counts the answers in, and
 * conclude() merges them into known_, picks a player and calls done. Until conclude() a pass
 * writes only to its own Pass, so looks may overlap. known_ and serial_ carry from look to look
 * the history that active() compares. match() stands apart and works on a list it is given.
 */
#include "player/MprisPlayers.h"

#include <QDBusMessage>

#include "core/Contract.h"
#include "player/BusCall.h"
#include "player/DesktopEntry.h"
#include "player/MprisPlayer.h"

namespace quaverly {

namespace {
const QString playing = QStringLiteral("Playing");
}

// Shared by the pending callbacks of one look, so it outlives the MprisPlayers object if that goes
// first.
struct MprisPlayers::Pass {
    QString chosen;
    States states = States::none;
    Done done;
    QStringList names;             // the players' bus names, sorted
    std::map<QString, Seen> seen;  // what this look found out about each
    int outstanding = 0;           // calls still to answer, and the listing's own step
};

void MprisPlayers::look(const QString& chosen, States states, Done done) {
    std::weak_ptr<MprisPlayers> weak = weak_from_this();
    QUAVERLY_REQUIRE(!weak.expired(), "MprisPlayers must be owned by a std::shared_ptr");
    auto pass = std::make_shared<Pass>();
    pass->chosen = chosen;
    pass->states = states;
    pass->done = std::move(done);
    // The listing's own step, given back at the end of listed(). With two players, no states
    // wanted and one player to describe, the count goes 1, 3, 2 once listed() ends, and reaches 0
    // after both process IDs and the description are in.
    pass->outstanding = 1;
    busCall(busDaemonCall(QStringLiteral("ListNames")), MprisPlayer::busTimeoutMs, [weak, pass](const QDBusMessage& reply) {
        QStringList names;
        // An error or a time-out leaves the list empty, and the look then ends as if no player
        // were running.
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1)
            names = reply.arguments().constFirst().toStringList();
        listed(weak, pass, std::move(names));
    });
}

void MprisPlayers::listed(const std::weak_ptr<MprisPlayers>& weak, const std::shared_ptr<Pass>& pass, QStringList names) {
    for (const QString& name : names)
        if (MprisPlayer::isValidPlayerBusName(name)) pass->names << name;
    pass->names.sort();
    bool chosenRuns = false;
    for (const QString& name : pass->names) chosenRuns = chosenRuns || MprisPlayer::isSamePlayer(pass->chosen, name);
    const bool readStates =
        pass->states == States::all || (pass->states == States::whenFollowing && !chosenRuns);

    for (const QString& name : pass->names) {
        ++pass->outstanding;
        MprisPlayer(name).processIdentifier([weak, pass, name](std::optional<std::int32_t> pid) {
            // Process ID and status may arrive in either order; operator[] makes the entry for
            // whichever comes first.
            pass->seen[name].processIdentifier = pid;
            // A player process tells its name once; a new process (a restart) is asked again.
            bool describe = false;
            // Without a process ID there is nobody to ask. An earlier description that failed left
            // described false, so the same process is asked again in this look.
            if (const auto self = weak.lock(); self && pid) {
                const auto known = self->known_.find(name);
                describe = known == self->known_.end() || known->second.processIdentifier != pid || !known->second.described;
            }
            if (describe) {
                // Counted before this step is given back below; otherwise the pass could conclude
                // without the description.
                ++pass->outstanding;
                MprisPlayer(name).describe([weak, pass, name](std::optional<MprisPlayer::Description> description) {
                    if (description) pass->seen[name].description = std::pair(description->identity, description->desktopEntry);
                    stepDone(weak, pass);
                });
            }
            stepDone(weak, pass);
        });
        if (readStates) {
            ++pass->outstanding;
            MprisPlayer(name).playbackStatus([weak, pass, name](std::optional<QString> status) {
                pass->seen[name].status = std::move(status);
                stepDone(weak, pass);
            });
        }
    }
    // With no players this is the last step, and the look concludes here.
    stepDone(weak, pass);
}

void MprisPlayers::stepDone(const std::weak_ptr<MprisPlayers>& weak, const std::shared_ptr<Pass>& pass) {
    if (--pass->outstanding > 0) return;
    if (const auto self = weak.lock()) {
        self->conclude(*pass);
        return;
    }
    // The owner is gone, but done still gets its one answer: no player, only the name that was
    // chosen.
    PlayerLookup nothing;
    nothing.chosen = pass->chosen.toStdString();
    pass->done(std::move(nothing));
}

void MprisPlayers::conclude(Pass& pass) {
    // Raised before use, so the first look is number 1 and 0 can mean "never" in playingSince and
    // lastActive.
    ++serial_;
    // A player that quit is forgotten, but what it called itself is kept for texts about it.
    for (auto it = known_.begin(); it != known_.end();) {
        const auto seen = pass.seen.find(it->first);
        // Being listed is not enough: a name whose owner gave no process ID is dropped too, and
        // its playing history with it.
        if (seen != pass.seen.end() && seen->second.processIdentifier) {
            ++it;
            continue;
        }
        it = known_.erase(it);
    }

    QStringList running;
    for (const QString& name : pass.names) {
        const Seen& seen = pass.seen[name];
        if (!seen.processIdentifier) continue;  // gone between the listing and the question
        Known& known = known_[name];
        if (known.processIdentifier != seen.processIdentifier) {
            known = Known{};  // a new process: nothing of the old one holds
            known.processIdentifier = seen.processIdentifier;
        }
        // A missing description leaves described as it was, so the next look asks once more.
        if (seen.description) {
            known.described = true;
            std::tie(known.identity, known.desktopEntry) = *seen.description;
            remembered_[name] = *seen.description;
        }
        if (seen.status) {
            // A first status of "Paused" is no activity, as there is nothing to compare it with; a
            // first "Playing" counts as a start. Read as Paused, Playing, Paused in looks 1 to 3,
            // a player gets playingSince 2 and lastActive 2, then 3.
            const bool changed = known.status && *known.status != *seen.status;
            const bool started = *seen.status == playing && known.status != playing;
            if (started) known.playingSince = serial_;
            if (changed || started) known.lastActive = serial_;
            known.status = seen.status;
        }
        running << name;
    }

    PlayerLookup lookup;
    lookup.chosen = pass.chosen.toStdString();
    for (const QString& name : running) lookup.running.push_back(presence(name, known_.at(name)));
    QString picked;
    // The exact name wins over another instance of the same player, and the active player comes
    // last.
    if (running.contains(pass.chosen)) picked = pass.chosen;
    for (const QString& name : running)
        if (picked.isEmpty() && MprisPlayer::isSamePlayer(pass.chosen, name)) picked = name;
    if (picked.isEmpty()) picked = active(running).value_or(QString());
    if (!picked.isEmpty()) {
        lookup.player = presence(picked, known_.at(picked));
    } else if (!pass.chosen.isEmpty()) {
        // The chosen player, not running: named as it called itself when it last ran.
        lookup.player.busName = lookup.chosen;
        // Kept under the full bus name, so what another instance called itself is not found here.
        const auto remembered = remembered_.find(pass.chosen);
        if (remembered != remembered_.end()) lookup.player.desktopEntry = remembered->second.second;
        lookup.player.name = remembered != remembered_.end() && !remembered->second.first.empty()
                                 ? remembered->second.first
                                 : fallbackName(pass.chosen, lookup.player.desktopEntry);
    }
    pass.done(std::move(lookup));
}

std::optional<QString> MprisPlayers::active(const QStringList& names) const {
    // Playing: the one that started last (on a tie, the first by bus name).
    const QString* best = nullptr;
    for (const QString& name : names) {
        const Known& known = known_.at(name);
        if (known.status == playing && (!best || known.playingSince > known_.at(*best).playingSince)) best = &name;
    }
    if (best) return *best;
    // Else the one last active.
    for (const QString& name : names) {
        const Known& known = known_.at(name);
        // A serial of 0 was never seen active and must not win here; such players are left to the
        // bus name order below.
        if (known.lastActive > 0 && (!best || known.lastActive > known_.at(*best).lastActive)) best = &name;
    }
    if (best) return *best;
    if (!names.isEmpty()) return names.constFirst();
    return std::nullopt;
}

PlayerPresence MprisPlayers::presence(const QString& busName, const Known& known) const {
    PlayerPresence player;
    player.busName = busName.toStdString();
    player.name = known.identity.empty() ? fallbackName(busName, known.desktopEntry) : known.identity;
    player.running = true;
    player.processIdentifier = known.processIdentifier;
    player.desktopEntry = known.desktopEntry;
    player.playing = known.status == playing;
    return player;
}

std::string MprisPlayers::fallbackName(const QString& busName, const std::string& desktopEntry) {
    const MprisPlayer player(busName);
    // An entry with a blank Name counts as none. Then "org.mpris.MediaPlayer2.mpv.instance4711"
    // becomes "mpv".
    if (const auto entry = DesktopEntry::find(player.desktopEntryNames(QString::fromStdString(desktopEntry)));
        entry && !entry->name.trimmed().isEmpty())
        return entry->name.trimmed().toStdString();
    return MprisPlayer::shortName(MprisPlayer::baseName(busName)).toStdString();
}

Expected<PlayerPresence, std::string> MprisPlayers::match(const QString& name, const std::vector<PlayerPresence>& running) {
    const QString wanted = name.trimmed();
    if (wanted.isEmpty()) return Unexpected{std::string("Name a music player; see quaverly --list-players.")};
    // Bus names go first because they are unique, while several players can share a display name.
    // "mpv" does not match "mpv.instance4711" here, but may still match its name below.
    for (const PlayerPresence& player : running) {
        const QString busName = QString::fromStdString(player.busName);
        if (busName.compare(wanted, Qt::CaseInsensitive) == 0
            || MprisPlayer::shortName(busName).compare(wanted, Qt::CaseInsensitive) == 0)
            return player;
    }
    std::vector<const PlayerPresence*> named;
    for (const PlayerPresence& player : running)
        if (QString::fromStdString(player.name).compare(wanted, Qt::CaseInsensitive) == 0) named.push_back(&player);
    const std::string quoted = "\u201C" + wanted.toStdString() + "\u201D";
    // A display name must fit exactly one player. If two are called the same, the error lists
    // their short bus names, which the first loop accepts.
    if (named.size() == 1) return *named.front();
    if (named.empty())
        return Unexpected{"No running music player is called " + quoted + "; see quaverly --list-players."};
    std::string names;
    for (const PlayerPresence* player : named)
        names += (names.empty() ? "" : ", ") + MprisPlayer::shortName(QString::fromStdString(player->busName)).toStdString();
    return Unexpected{"Several music players are called " + quoted + ": name one of " + names + " instead."};
}

}  // namespace quaverly
