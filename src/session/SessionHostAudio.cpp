// Each admitted singer's audio channel: a DTLS listener of its own keyed by a fresh secret, at most
// four handshakes at a time, one established connection, handed to the voice receive thread.
#include "core/PairingCode.h"
#include "dispatch/RealtimePriority.h"
#include "session/SessionHost.h"
#include "session/SessionHostPeer.h"
#include "transport/ChannelConnection.h"
#include "transport/ChannelListener.h"
#include "transport/DtlsReceiver.h"
#include "transport/SecureParameters.h"

namespace quaverly {

namespace {
constexpr std::size_t maximumCandidates = 4;
}

bool SessionHost::isCurrent(const Uuid& id, const std::shared_ptr<SessionHostPeer>& peer) const {
    const auto found = peers_.find(id);
    return peer && found != peers_.end() && found->second == peer;
}

void SessionHost::openAudio(const PeerPtr& peer, const Uuid& id, std::uint32_t slot) {
    auto secret = PairingCode::parse(PairingCode::generate());
    if (!secret) {
        peer->pipe->close();
        return;
    }
    auto parameters = SecureParameters::make(*secret, SecureParameters::Channel::audio);
    if (!parameters) {
        peer->pipe->close();
        return;
    }
    parameters->ports = ports_;
    auto listener = ChannelListener::make(*parameters);
    peer->audioListener = listener;

    std::weak_ptr<SessionHost> weakHost = weak_from_this();
    std::weak_ptr<SessionHostPeer> weakPeer = peer;
    std::weak_ptr<ChannelListener> weakListener = listener;
    // The secret lives only in this handler until the welcome carries it to the singer.
    listener->setStateHandler(
        [weakHost, weakPeer, weakListener, id, slot, secret = std::move(*secret)](const ListenerState& state) {
            auto host = weakHost.lock();
            auto peer = weakPeer.lock();
            if (!host || !peer || !weakListener.lock() || !host->isCurrent(id, peer)) return;
            if (state.kind == ListenerState::Kind::ready) {
                Message welcome;
                welcome.kind = MessageKind::welcome;
                welcome.slot = slot;
                welcome.epoch = peer->epoch;
                if (state.port != 0) welcome.port = state.port;
                welcome.secret = secret;
                welcome.muted = true;
                welcome.controlsVersion = controlsVersion;
                welcome.vocalGainDB = peer->vocalGainDB;
                welcome.playbackInfo = host->state_.playback;
                peer->pipe->send(welcome);
            } else if (state.kind == ListenerState::Kind::failed) {
                peer->pipe->close();
            }
        });
    listener->setNewConnectionHandler([weakHost, weakPeer, id](std::shared_ptr<ChannelConnection> connection) {
        if (auto host = weakHost.lock()) host->acceptAudioCandidate(std::move(connection), weakPeer, id);
        else connection->cancel();
    });
    listener->start(context_);
}

void SessionHost::acceptAudioCandidate(std::shared_ptr<ChannelConnection> connection,
                                       const std::weak_ptr<SessionHostPeer>& weakPeer, const Uuid& id) {
    auto peer = weakPeer.lock();
    if (!isCurrent(id, peer) || peer->audioConnection || peer->audioCandidates.size() >= maximumCandidates) {
        connection->cancel();
        return;
    }
    const Uuid candidateID = Uuid::random();
    peer->audioCandidates.emplace(candidateID, connection);

    std::weak_ptr<SessionHost> weakHost = weak_from_this();
    std::weak_ptr<ChannelConnection> weakConnection = connection;
    connection->setStateHandler([weakHost, weakPeer, weakConnection, id, candidateID](const ConnectionState& state) {
        if (auto host = weakHost.lock())
            host->onCandidateState(weakPeer, id, candidateID, weakConnection, state.kind == ConnectionState::Kind::ready);
    });
    connection->start(context_);

    // A handshake that has not finished in time is dropped; one that became the audio connection
    // has left the candidate map and is not touched.
    clock_->schedule(context_, candidateDeadline, false, [weakHost, weakPeer, id, candidateID] {
        auto host = weakHost.lock();
        auto peer = weakPeer.lock();
        if (!host || !host->isCurrent(id, peer)) return;
        const auto found = peer->audioCandidates.find(candidateID);
        if (found == peer->audioCandidates.end()) return;
        auto stale = found->second;
        peer->audioCandidates.erase(found);
        stale->setStateHandler(nullptr);
        stale->cancel();
    });
}

void SessionHost::onCandidateState(const std::weak_ptr<SessionHostPeer>& weakPeer, const Uuid& id,
                                   const Uuid& candidateID, const std::weak_ptr<ChannelConnection>& weakConnection,
                                   bool ready) {
    auto peer = weakPeer.lock();
    auto connection = weakConnection.lock();
    if (!connection || !isCurrent(id, peer)) return;
    if (ready) {
        if (peer->audioConnection) return;
        const auto found = peer->audioCandidates.find(candidateID);
        if (found == peer->audioCandidates.end()) return;
        const bool isThis = found->second == connection;
        peer->audioCandidates.erase(found);
        if (!isThis) return;
        peer->audioConnection = connection;
        cancelAudioCandidates(*peer);
        // Later attempts would only be cancelled: without a handler the listener refuses them
        // before any cookie or handshake work, which a flood of them would otherwise cost.
        if (peer->audioListener) peer->audioListener->setNewConnectionHandler(nullptr);
        receiveAudio(connection, peer, id);
        return;
    }
    // Failed or cancelled.
    if (peer->audioConnection == connection) {
        removePeer(id);
        return;
    }
    const auto found = peer->audioCandidates.find(candidateID);
    if (found == peer->audioCandidates.end()) return;
    auto dropped = found->second;
    peer->audioCandidates.erase(found);
    dropped->setStateHandler(nullptr);
    dropped->cancel();
}

void SessionHost::cancelAudioCandidates(SessionHostPeer& peer) {
    auto candidates = std::move(peer.audioCandidates);
    peer.audioCandidates.clear();
    for (auto& [candidateID, connection] : candidates) {
        connection->setStateHandler(nullptr);
        connection->cancel();
    }
}

void SessionHost::receiveAudio(const std::shared_ptr<ChannelConnection>& connection, const PeerPtr& peer,
                               const Uuid& id) {
    // The channel's receiving end leaves the host thread: its socket, connected to the singer alone
    // from now on, is read and decrypted on the voice receive thread, which checks each packet
    // against the singer's gate and hands it to the sink there. The end of the channel (the
    // singer's close alert) comes back through onVoiceChannelEnded, which removes the singer.
    auto receiver = connection->detachReceiver();
    if (!isCurrent(id, peer)) return;  // a failure to connect the socket has already removed the singer
    if (!receiver) {
        removePeer(id);
        return;
    }
    const std::uint64_t channel = ++lastVoiceChannel_;
    peer->voiceChannel = channel;
    updateVoiceGate(*peer, true);
    if (!receiver_->add(channel, id, *peer->slot, std::move(receiver), peer->voice)) removePeer(id);
}

void SessionHost::updateVoiceGate(SessionHostPeer& peer, bool admitted) {
    peer.voice->acceptedEpoch.store(admitted && peer.slot && !peer.muted ? peer.epoch : 0, std::memory_order_release);
}

void SessionHost::onVoiceChannelEnded(const Uuid& id, std::uint64_t channel) {
    const auto found = peers_.find(id);
    if (found == peers_.end() || found->second->voiceChannel != channel) return;
    removePeer(id);
}

void SessionHost::onVoicePriority(VoiceReceiver::Priority priority) {
    std::string text;
    switch (priority) {
    case VoiceReceiver::Priority::scheduler:
        text = "Voice receive: real-time (priority " + std::to_string(RealtimePriority::voiceReceive) + ")";
        break;
    case VoiceReceiver::Priority::realtimeKit:
        text = "Voice receive: real-time through RealtimeKit (priority " +
               std::to_string(RealtimePriority::voiceReceive) + ")";
        break;
    case VoiceReceiver::Priority::normal:
        text = "Voice receive: normal priority (real-time was refused)";
        break;
    }
    postToMain([text](SessionHost& host) {
        if (host.onNotice) host.onNotice(text);
    });
}

}  // namespace quaverly
