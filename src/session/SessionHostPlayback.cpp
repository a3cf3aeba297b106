// Singers' playback commands: checked and rate-limited on the host thread, carried out by the
// owner on the main thread, answered once per request ID and remembered for repeats.
#include "session/BoundedText.h"
#include "session/SessionHost.h"
#include "session/SessionHostPeer.h"

namespace quaverly {

namespace {
// Per singer. The 33rd request ID pushes out the oldest, which would then count as new if it were
// sent again.
constexpr std::size_t rememberedRequests = 32;
constexpr std::size_t maximumRequestIDLength = 36;
constexpr std::size_t maximumActionLength = 16;
const char* const controlsOff = "Enable music player controls on your computer";
}  // namespace

// Attaches the playback state of this moment, also to a refusal, so the singer's display can catch
// up. A stored answer is repeated as it was, with the state it had then.
Message SessionHost::playbackAnswer(const std::string& requestID, bool success,
                                    std::optional<std::string> reason) const {
    Message answer;
    answer.kind = MessageKind::playbackResult;
    if (reason) answer.reason = boundedText(*reason, boundedReasonLength);
    answer.playbackInfo = state_.playback;
    answer.requestID = requestID;
    answer.success = success;
    return answer;
}

void SessionHost::reject(SessionHostPeer& peer, const std::string& requestID, const std::string& reason) {
    Message answer = playbackAnswer(requestID, false, reason);
    // Stored only while the ID is remembered. Results are erased together with their ID, so an
    // entry for a forgotten one would stay for as long as the peer does.
    if (std::find(peer.requestIDs.begin(), peer.requestIDs.end(), requestID) != peer.requestIDs.end())
        peer.results[requestID] = answer;
    peer.pipe->send(answer);
}

void SessionHost::handlePlayback(const Message& message, const PeerPtr& peer, const Uuid& id) {
    if (!peer->slot) return;
    // Without a usable ID there is nothing to answer to, so the message is dropped in silence. The
    // length is checked before the text is parsed.
    if (!message.requestID || message.requestID->size() > maximumRequestIDLength ||
        !Uuid::fromText(*message.requestID))
        return;
    const std::string& requestID = *message.requestID;
    // A repeat does not reach the owner again. If the first request is finished its answer is sent
    // once more; if it is still under way nothing is sent, as the answer will follow.
    if (std::find(peer->requestIDs.begin(), peer->requestIDs.end(), requestID) != peer->requestIDs.end()) {
        const auto stored = peer->results.find(requestID);
        if (stored != peer->results.end()) peer->pipe->send(stored->second);
        return;
    }
    if (peer->requestIDs.size() >= rememberedRequests) {
        peer->results.erase(peer->requestIDs.front());
        peer->requestIDs.pop_front();
    }
    // Remembered before any check that can refuse the command, because reject stores its answer
    // only for a remembered ID.
    peer->requestIDs.push_back(requestID);

    std::optional<PlaybackAction> action;
    if (message.action && message.action->size() <= maximumActionLength)
        action = playbackActionFromText(*message.action);
    if (!action) {
        reject(*peer, requestID, "Unknown playback action");
        return;
    }
    // Availability comes first, so a command that could not be carried out anyway is refused
    // without going through allowCommand.
    if (state_.playback.available && onPlayback()) {
        if (!allowCommand(*peer)) {
            reject(*peer, requestID, "Please wait before changing controls again");
            return;
        }
        relayToOwner(peer, id, generation_, requestID, *action);
        return;
    }
    reject(*peer, requestID, state_.playback.reason.value_or(controlsOff));
}

void SessionHost::relayToOwner(const std::weak_ptr<SessionHostPeer>& weakPeer, const Uuid& id,
                               const Uuid& generation, const std::string& requestID, PlaybackAction action) {
    // Hop 1 (main thread): only to keep the order of the owner's own work; then back to the queue.
    postToMain([weakPeer, id, generation, requestID, action](SessionHost& host) {
        if (!weakPeer.lock()) return;
        host.post([weakPeer, id, generation, requestID, action](SessionHost& host) {
            // Hop 2 (host thread): the room or the player may have changed meanwhile.
            auto peer = weakPeer.lock();
            // The peer may have left, or the room restarted, while the command waited on the main
            // thread. isCurrent also covers a peer that has gone, so peer can be used below.
            if (generation != host.generation_ || !host.isCurrent(id, peer)) return;
            if (!host.state_.playback.available) {
                host.reject(*peer, requestID, host.state_.playback.reason.value_or(controlsOff));
                return;
            }
            host.postToMain([weakPeer, id, generation, requestID, action](SessionHost& host) {
                // Hop 3 (main thread): run the command only for a singer still in the room.
                auto peer = weakPeer.lock();
                // peers_ belongs to the host thread and cannot be searched here; the gate, which
                // has its own lock, tells whether the singer is still in the room.
                if (!peer || !peer->invocationGate->isActive()) return;
                auto callback = host.onPlayback();
                if (!callback) return;
                std::weak_ptr<SessionHost> weakHost = host.weak_from_this();
                // The owner may keep this completion for as long as it likes: it holds the host
                // and the peer weakly and so prolongs neither.
                callback(action, [weakHost, weakPeer, id, generation, requestID](bool success,
                                                                                std::optional<std::string> reason) {
                    // Hop 4 (any thread): the answer goes back to the host thread.
                    auto host = weakHost.lock();
                    if (!host || !weakPeer.lock()) return;
                    host->post([weakPeer, id, generation, requestID, success, reason](SessionHost& host) {
                        host.finishPlayback(weakPeer, id, generation, requestID, success, reason);
                    });
                });
            });
        });
    });
}

void SessionHost::finishPlayback(const std::weak_ptr<SessionHostPeer>& weakPeer, const Uuid& id,
                                 const Uuid& generation, const std::string& requestID, bool success,
                                 std::optional<std::string> reason) {
    auto peer = weakPeer.lock();
    // The first result wins: while the ID is remembered, a second call of the completion finds a
    // stored answer and is ignored.
    if (generation != generation_ || !isCurrent(id, peer) || peer->results.count(requestID)) return;
    Message answer = playbackAnswer(requestID, success, std::move(reason));
    // If 32 newer requests came in while the owner was working, the ID has been forgotten: the
    // answer is still sent but not kept.
    if (std::find(peer->requestIDs.begin(), peer->requestIDs.end(), requestID) != peer->requestIDs.end())
        peer->results[requestID] = answer;
    peer->pipe->send(answer);
}

}  // namespace quaverly
