// The host's side of each singer's control channel: admission, mute, boost, heartbeat, leave,
// the shared rate limit and the removal of peers.
#include <QTextBoundaryFinder>
#include <cmath>

#include "session/BoundedText.h"
#include "session/SessionHost.h"
#include "session/SessionHostPeer.h"
#include "transport/ChannelConnection.h"
#include "transport/ChannelListener.h"

namespace quaverly {

namespace {

// Counts every entry in peers_, including connections that have not said hello. Only two slots
// exist, so with both taken two further connections can still get in and receive a proper refusal.
constexpr std::size_t maximumPeers = 4;
constexpr std::size_t commandsPerSecond = 4;

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Drops characters that start with a line break or contain a control scalar, then keeps the first
// 32 characters (grapheme clusters), within the byte bound of every bounded text.
std::string cleanName(const std::string& raw) {
    // The explicit length keeps embedded zero bytes in the text, to be dropped below as control
    // characters. Malformed UTF-8 becomes replacement characters.
    const QString text = QString::fromUtf8(raw.data(), qsizetype(raw.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    QString kept;
    std::size_t count = 0, bytes = 0;
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1 && count < boundedNameLength; end = finder.toNextBoundary()) {
        const QString cluster = text.mid(start, end - start);
        // Advanced before any skip, so that a dropped cluster does not become part of the next
        // one. Dropped clusters also use up none of the count: "A\nB" gives "AB" with a count of
        // 2.
        start = end;
        const auto scalars = cluster.toUcs4();
        // This catches 0x85, 0x2028 and 0x2029, which the control test below lets through.
        if (scalars.isEmpty() || isLineBreak(scalars.front())) continue;
        if (std::any_of(scalars.begin(), scalars.end(), [](char32_t c) { return c < 0x20 || c == 0x7F; })) continue;
        bytes += std::size_t(cluster.toUtf8().size());
        // Stops at the first cluster that does not fit, even if a later, shorter one would. Whole
        // clusters are added or left out, so the result never ends inside a UTF-8 sequence.
        if (bytes > boundedTextBytes) break;
        kept += cluster;
        ++count;
    }
    return kept.toStdString();
}

// A refusal carries the gain still in force along with the reason, so the device learns which
// value applies.
Message gainAnswer(std::uint64_t revision, float vocalGainDB, bool success, std::optional<std::string> reason = {}) {
    Message m;
    m.kind = MessageKind::gain;
    m.revision = revision;
    m.vocalGainDB = vocalGainDB;
    m.success = success;
    m.reason = std::move(reason);
    return m;
}

}  // namespace

void SessionHost::accept(std::shared_ptr<ChannelConnection> connection, const Uuid& inviteID) {
    // An invite expiring exactly now is already expired.
    if (!state_.running || inviteID != inviteID_ || !(inviteExpires_ > clock_->now()) ||
        peers_.size() >= maximumPeers) {
        connection->cancel();
        return;
    }
    const Uuid id = Uuid::random();
    auto peer = std::make_shared<SessionHostPeer>();
    peer->pipe = ControlPipe::make(std::move(connection));
    peer->inviteID = inviteID;
    peer->lastSeen = clock_->now();
    // Entered before the pipe starts, because handle() ignores messages whose ID is not in peers_.
    // The weak pointers below keep the callbacks, which the host owns through its peers, from
    // keeping the host alive in turn.
    peers_.emplace(id, peer);

    std::weak_ptr<SessionHost> weak = weak_from_this();
    peer->pipe->setOnClosed([weak, id] {
        if (auto host = weak.lock()) host->removePeer(id);
    });
    peer->pipe->setOnMessage([weak, id](const Message& message) {
        if (auto host = weak.lock()) host->handle(message, id);
    });
    peer->pipe->start(context_, nullptr);
}

// The invite is read when the posted call runs, so it matches by then; the expiry and the peer
// limit still apply.
void SessionHost::acceptForTesting(std::shared_ptr<ChannelConnection> connection) {
    post([connection = std::move(connection)](SessionHost& host) mutable {
        host.accept(std::move(connection), host.inviteID_);
    });
}

void SessionHost::handle(const Message& message, const Uuid& id) {
    const auto found = peers_.find(id);
    if (found == peers_.end()) return;
    // A copy, not a reference into the map: a leave erases the entry while this call is still
    // running.
    PeerPtr peer = found->second;
    // Any message counts as a sign of life, not just a ping.
    peer->lastSeen = clock_->now();

    const std::string& kind = message.kind;
    if (kind == MessageKind::hello) {
        handleHello(message, peer, id);
    } else if (kind == MessageKind::mute) {
        handleMute(message, peer);
    } else if (kind == MessageKind::gain) {
        handleGain(message, peer);
    } else if (kind == MessageKind::playback) {
        handlePlayback(message, peer, id);
    } else if (kind == MessageKind::ping) {
        Message pong;
        pong.kind = MessageKind::pong;
        pong.playbackInfo = state_.playback;
        peer->pipe->send(pong);
    } else if (kind == MessageKind::leave) {
        removePeer(id);
    } else {
        peer->pipe->close();
    }
}

void SessionHost::handleHello(const Message& message, const PeerPtr& peer, const Uuid& id) {
    // A repeated hello changes nothing: slot, name and epoch stay as first given.
    if (peer->slot) return;
    // Checked again because the invite may have changed or expired between connecting and hello.
    // Of two connections accepted on one invite, the first admitted calls rotateInvite(), and the
    // other is closed here if inviteID_ has changed.
    if (peer->inviteID != inviteID_ || !(inviteExpires_ > clock_->now())) {
        peer->pipe->close();
        return;
    }
    bool used[2] = {false, false};
    for (const auto& [otherID, other] : peers_)
        if (other->slot) used[*other->slot] = true;
    if (used[0] && used[1]) {
        Message rejected;
        rejected.kind = MessageKind::rejected;
        rejected.reason = "Session full";
        peer->pipe->send(rejected);
        // Give the answer time to leave before the channel closes.
        clock_->schedule(context_, rejectedCloseDelay, false, [peer] { peer->pipe->close(); });
        return;
    }
    // The lowest free slot: if the singer in 0 leaves while 1 stays, the next one gets 0.
    const std::uint32_t slot = used[0] ? 1 : 0;
    peer->slot = slot;
    peer->name = message.name ? cleanName(*message.name) : "Singer";
    peer->epoch = randomEpoch();
    if (auto gain = onVocalGain()) gain(slot, 12.0f);
    openAudio(peer, id, slot);
    rotateInvite();
}

// Revisions make repeats harmless. With muteRevision at 5, a 4 is dropped unanswered, a 5 with the
// same state is only answered again, a 5 with the opposite state closes the channel, and a 6 is
// applied.
void SessionHost::handleMute(const Message& message, const PeerPtr& peer) {
    if (!peer->slot || !message.muted || !message.revision || *message.revision == 0) {
        peer->pipe->close();
        return;
    }
    const std::uint64_t revision = *message.revision;
    const bool muted = *message.muted;
    if (revision < peer->muteRevision) return;
    if (revision == peer->muteRevision) {
        if (muted != peer->muted) {
            peer->pipe->close();
            return;
        }
    } else {
        if (peer->muted && !muted) {
            // A new epoch per unmute: packets still in flight from before are recognisably stale.
            const std::uint64_t old = peer->epoch;
            std::uint64_t next = randomEpoch();
            while (next == old) next = randomEpoch();
            peer->epoch = next;
        }
        peer->muted = muted;
        peer->muteRevision = revision;
        // Called after epoch and muted are updated, since it is handed the peer as it now stands.
        updateVoiceGate(*peer, true);
    }
    Message answer;
    answer.kind = MessageKind::mute;
    // The singer needs this epoch for its audio: the voice receiver drops packets carrying any
    // other.
    answer.epoch = peer->epoch;
    answer.muted = peer->muted;
    answer.revision = revision;
    peer->pipe->send(answer);
    publish();
}

void SessionHost::handleGain(const Message& message, const PeerPtr& peer) {
    if (!peer->slot || !message.revision || *message.revision == 0 || *message.revision < peer->gainRevision) return;
    const std::uint64_t revision = *message.revision;
    // A repeat is answered with the gain in force, whatever value it carries, and costs nothing
    // from the rate limit.
    if (revision == peer->gainRevision) {
        peer->pipe->send(gainAnswer(revision, peer->vocalGainDB, true));
        return;
    }
    const auto value = message.vocalGainDB;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    // Refusals leave gainRevision alone, so the same revision may be sent again with a valid
    // value.
    if (!value || !(*value >= 0.0f && *value <= 24.0f)) {
        peer->pipe->send(gainAnswer(revision, peer->vocalGainDB, false, "Voice boost must be between 0 and 24 dB"));
        return;
    }
    if (!allowCommand(*peer)) {
        peer->pipe->send(
            gainAnswer(revision, peer->vocalGainDB, false, "Please wait before changing controls again"));
        return;
    }
    peer->vocalGainDB = *value;
    peer->gainRevision = revision;
    if (auto gain = onVocalGain()) gain(*peer->slot, *value);
    peer->pipe->send(gainAnswer(revision, *value, true));
    publish();
}

// A sliding window of one second in which refused commands are not recorded. After commands at
// 0.0, 0.2, 0.4 and 0.6, one at 0.9 is refused; at 1.0 the first has aged out and one is allowed.
bool SessionHost::allowCommand(SessionHostPeer& peer) {
    const double now = clock_->now();
    std::erase_if(peer.commandTimes, [now](double t) { return now - t >= 1.0; });
    if (peer.commandTimes.size() >= commandsPerSecond) return false;
    peer.commandTimes.push_back(now);
    return true;
}

void SessionHost::tearDownAudio(SessionHostPeer& peer) {
    // Not one more packet of this singer from now on; the channel comes back from the receive
    // thread and is released (with a goodbye to the device) on this thread.
    updateVoiceGate(peer, false);
    // Zero means no channel; the voice receiver reserves that ID for its own wake-up.
    if (peer.voiceChannel != 0) {
        receiver_->remove(peer.voiceChannel);
        peer.voiceChannel = 0;
    }
    cancelAudioCandidates(peer);
    // Handlers are detached before the cancels below, so that cancelling cannot call back into a
    // peer being taken apart.
    if (peer.audioConnection) peer.audioConnection->setStateHandler(nullptr);
    if (peer.audioListener) {
        peer.audioListener->setStateHandler(nullptr);
        peer.audioListener->setNewConnectionHandler(nullptr);
    }
    if (peer.audioConnection) peer.audioConnection->cancel();
    if (peer.audioListener) peer.audioListener->cancel();
    peer.audioConnection.reset();
    peer.audioListener.reset();
}

void SessionHost::removePeer(const Uuid& id) {
    const auto found = peers_.find(id);
    if (found == peers_.end()) return;
    PeerPtr peer = found->second;
    peer->invocationGate->invalidate();
    // Erased before the teardown and the close, so a further removal for this ID finds nothing and
    // returns. The local pointer keeps the peer alive until the end.
    peers_.erase(found);
    tearDownAudio(*peer);
    peer->pipe->close();
    // A connection that never got a slot leaves the current invite as it is.
    if (peer->slot) rotateInvite();
    publish();
}

void SessionHost::removeSlotOnQueue(std::uint32_t slot) {
    for (const auto& [id, peer] : peers_) {
        // An unadmitted peer has an empty slot, which equals no number.
        if (peer->slot == slot) {
            // The word goes out first on the control channel (the closing that follows lets it
            // go before the goodbye); the device waits briefly for it when its audio channel
            // closes first, so that it says it was removed rather than that the room ended.
            Message removed;
            removed.kind = MessageKind::rejected;
            removed.reason = removedText;
            peer->pipe->send(removed);
            const Uuid target = id;  // removePeer erases the entry this loop refers to
            removePeer(target);
            // Required: the erase has invalidated the loop's iterator and both references.
            return;
        }
    }
}

}  // namespace quaverly
