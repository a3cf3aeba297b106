// The session client's audio channel, voice streaming and mute control.
#include <algorithm>
#include <limits>

#include "session/ControlPipe.h"
#include "session/SessionClient.h"
#include "transport/ChannelConnection.h"
#include "transport/SecureParameters.h"

namespace quaverly {

void SessionClient::send(std::span<const float> samples) {
    post([samples = std::vector<float>(samples.begin(), samples.end())](SessionClient& client) {
        client.sendOnQueue(samples);
    });
}

void SessionClient::skip(std::uint64_t frames) {
    post([frames](SessionClient& client) {
        // Only a live stream has a timeline to keep; a muted one starts where it stopped.
        if (client.packetizer_ && client.state_.isReady && !client.desiredMuted_ && !client.state_.isMuted)
            client.packetizer_->skip(frames);
    });
}

void SessionClient::setAudioSendLimit(int limit) {
    post([limit](SessionClient& client) { client.audioSendLimit_ = std::max(1, limit); });
}

void SessionClient::setMuted(bool muted) {
    post([muted](SessionClient& client) { client.setMutedOnQueue(muted); });
}

// MARK: the audio channel

void SessionClient::openAudio(const Bytes& secret, const QString& host, quint16 port) {
    auto parameters = SecureParameters::make(secret, SecureParameters::Channel::audio);
    if (!parameters) {
        fail(audioParametersText);
        return;
    }
    audio_ = ChannelConnection::make(host, port, *parameters);
    const Uuid generation = generation_;
    std::weak_ptr<SessionClient> weak = weak_from_this();
    audio_->setStateHandler([weak, generation](const ConnectionState& state) {
        auto self = weak.lock();
        if (!self) return;
        if (state.kind != ConnectionState::Kind::cancelled) self->onAudioState(state, generation);
    });
    audio_->start(context_);
    // One datagram with empty content right away. The channel layer cannot put a zero-length
    // record on the wire and completes it without sending anything; the handshake itself already
    // tells the host where the singer is.
    audio_->send(Bytes{}, [](std::optional<QString>) {});
}

void SessionClient::onAudioState(const ConnectionState& state, const Uuid& generation) {
    if (generation != generation_) return;
    if (state.kind != ConnectionState::Kind::ready) {
        // A host that ends the room, or lets this singer go, closes the audio channel in an
        // orderly way, and usually a moment before the control channel, which carries its word
        // on why: that is not the audio failing.
        if (state.failure == ConnectionFailure::peerClosed && state_.isReady)
            awaitHostWord(generation);
        else
            fail(audioFailedText);
        return;
    }
    state_.isReady = true;
    state_.isMuted = true;
    state_.message = connectedText;
    startHeartbeat(generation);
    publish();
}

void SessionClient::awaitHostWord(const Uuid& generation) {
    // The voice stops here; what the control channel says next (a reason, or its own close) ends
    // the connection, and a host that says nothing has ended the room all the same.
    audio_->setStateHandler(nullptr);
    audio_->cancel();
    audio_.reset();
    pendingAudioSends_ = 0;
    std::weak_ptr<SessionClient> weak = weak_from_this();
    hostWordTimer_ = clock_->schedule(context_, hostWordGrace, false, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        self->fail(connectionLostText, ClientFailure::hostEndedRoom);
    });
}

// MARK: the voice

void SessionClient::sendOnQueue(const std::vector<float>& samples) {
    if (!state_.isReady || desiredMuted_ || state_.isMuted || !audio_ || !packetizer_) return;
    const Uuid generation = generation_;
    std::weak_ptr<SessionClient> weak = weak_from_this();
    std::weak_ptr<ChannelConnection> weakAudio = audio_;
    for (const AudioPacket& packet : packetizer_->accept(samples)) {
        // Nothing is queued or retried: beyond the in-flight limit a slow network loses audio
        // instead of delaying it.
        if (pendingAudioSends_ >= audioSendLimit_) continue;
        auto datagram = packet.encoded();
        if (!datagram) continue;
        ++pendingAudioSends_;
        audio_->send(std::move(*datagram), [weak, weakAudio, generation](std::optional<QString> error) {
            if (auto self = weak.lock()) self->onAudioSent(weakAudio, generation, !error);
        });
    }
}

void SessionClient::onAudioSent(const std::weak_ptr<ChannelConnection>& connection, const Uuid& generation,
                                bool success) {
    if (generation != generation_ || !audio_ || connection.lock() != audio_) return;
    pendingAudioSends_ = std::max(0, pendingAudioSends_ - 1);
    if (success) ++state_.packetsSent;
}

// MARK: mute

void SessionClient::setMutedOnQueue(bool muted) {
    if (!state_.isReady || muted == desiredMuted_) return;
    if (muteRevision_ == std::numeric_limits<std::uint64_t>::max()) {
        fail(invalidMessageText);
        return;
    }
    desiredMuted_ = muted;
    ++muteRevision_;
    if (muted) {
        // The microphone stops before the host answers; unmuting waits for the answer.
        state_.isMuted = true;
        publish();
    }
    if (pipe_) {
        Message request;
        request.kind = MessageKind::mute;
        request.muted = muted;
        request.revision = muteRevision_;
        pipe_->send(request);
    }
}

void SessionClient::handleMuteAnswer(const Message& answer) {
    if (!state_.isReady || !answer.muted || !answer.epoch || *answer.epoch == 0 || !answer.revision ||
        *answer.revision == 0) {
        fail(invalidMessageText);
        return;
    }
    // Only the answer to the latest request counts, once, and only if it agrees with it.
    if (*answer.revision != muteRevision_ || state_.acknowledgedMuteRevision >= *answer.revision ||
        *answer.muted != desiredMuted_)
        return;
    if (!state_.epoch || *state_.epoch != *answer.epoch) {
        // Packets of the previous epoch would be dropped by the host: start over in the new one.
        if (packetizer_) packetizer_->reset(*answer.epoch);
    }
    state_.epoch = answer.epoch;
    state_.acknowledgedMuteRevision = *answer.revision;
    state_.acknowledgedMuted = *answer.muted;
    state_.isMuted = *answer.muted || desiredMuted_;
    state_.message = state_.isMuted ? mutedText : liveText;
    publish();
}

}  // namespace quaverly
