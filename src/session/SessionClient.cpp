// The session client's object, connecting, the join handshake, the host's connection messages,
// the heartbeat, teardowns and publication.
#include "session/SessionClient.h"

#include <QHostAddress>
#include <cmath>

#include "core/PairingCode.h"
#include "session/BoundedText.h"
#include "session/ControlPipe.h"
#include "transport/AvahiResolver.h"
#include "transport/ChannelConnection.h"
#include "transport/SecureParameters.h"

namespace quaverly {

namespace {

// The cause of a control channel that closed on its own, from what the connection reported.
std::optional<ClientFailure> failureOf(std::optional<ConnectionFailure> failure, bool ready) {
    if (!failure) return std::nullopt;
    switch (*failure) {
    case ConnectionFailure::hostNotFound: return ClientFailure::hostNotFound;
    case ConnectionFailure::refused: return ClientFailure::connectionRefused;
    case ConnectionFailure::handshake: return ClientFailure::handshakeFailed;
    case ConnectionFailure::peerClosed:
        if (ready) return ClientFailure::hostEndedRoom;
        return std::nullopt;
    case ConnectionFailure::other: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<SessionClient> SessionClient::make(std::shared_ptr<Clock> clock) {
    return std::shared_ptr<SessionClient>(new SessionClient(std::move(clock)));
}

SessionClient::SessionClient(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      queue_(std::make_unique<SerialQueue>(QStringLiteral("quaverly.client"))),
      context_(queue_->context()),
      generation_(Uuid::random()) {
    lastPong_ = clock_->now();
}

SessionClient::~SessionClient() {
    // Sockets, timers and the resolver belong to the client thread: release them there. Whatever
    // is still pending holds this client weakly and finds it gone.
    auto release = [this] {
        for (auto* task : {&timer_, &connectTimer_, &gainTimer_, &hostWordTimer_})
            if (*task) (*task)->cancel();
        if (resolver_) resolver_->stop();
        resolver_.reset();
        if (auto pipe = std::move(pipe_)) pipe->close();  // says goodbye at the TLS level
        if (audio_) {
            audio_->setStateHandler(nullptr);
            audio_->cancel();
        }
        audio_.reset();
    };
    SerialQueue::retire(std::move(queue_), release);
}

void SessionClient::post(std::function<void(SessionClient&)> work) {
    std::weak_ptr<SessionClient> weak = weak_from_this();
    queue_->async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// MARK: public operations

void SessionClient::connect(SessionClientEndpoint endpoint, std::string code, std::string name) {
    post([endpoint = std::move(endpoint), code = std::move(code), name = std::move(name)](SessionClient& client) {
        client.connectOnQueue(endpoint, code, name);
    });
}

void SessionClient::disconnect() {
    post([](SessionClient& client) { client.disconnectAndLeave(); });
}

// MARK: connecting

void SessionClient::connectOnQueue(const SessionClientEndpoint& endpoint, const std::string& code,
                                   const std::string& name) {
    disconnectOnQueue();  // an earlier connection ends without a word to its host
    ++connects_;

    std::optional<NetworkParameters> parameters;
    if (auto secret = PairingCode::parse(code))
        if (auto made = SecureParameters::make(*secret, SecureParameters::Channel::control)) parameters = *made;
    if (!parameters) {
        state_.message = invalidCodeText;
        publish();
        return;
    }

    state_.message = connectingText;
    publish();

    const Uuid generation = generation_;
    std::weak_ptr<SessionClient> weak = weak_from_this();
    if (endpoint.kind == SessionClientEndpoint::Kind::hostAndPort) {
        openControl(QString::fromStdString(endpoint.host), endpoint.port, *parameters, name);
    } else {
        // The service is looked up first; the connection is made once its address is known.
        // The resolver is stopped (in a teardown or the destructor) before the queue goes.
        auto toQueue = [queue = queue_.get()](std::function<void()> work) { queue->async(std::move(work)); };
        resolver_ = AvahiResolver::make(
            toQueue, QString::fromStdString(endpoint.serviceName), QString::fromStdString(endpoint.serviceType),
            QString::fromStdString(endpoint.domain),
            [weak, generation, parameters = *parameters, name](std::optional<ResolvedService> service,
                                                               DnsServiceFailure failure, QString) {
                auto self = weak.lock();
                if (!self || self->generation_ != generation) return;
                self->resolver_.reset();
                if (!service) {
                    self->fail(connectionLostText, failure == DnsServiceFailure::noDaemon ? ClientFailure::noDnsDaemon
                                                                                           : ClientFailure::noSuchRoom);
                    return;
                }
                self->openControl(service->host, service->port, parameters, name);
            });
    }

    connectTimer_ = clock_->schedule(context_, connectTimeout, false, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->generation_ != generation || self->state_.isReady) return;
        self->fail(timedOutText);
    });
}

void SessionClient::openControl(const QString& host, quint16 port, const NetworkParameters& parameters,
                                const std::string& name) {
    auto connection = ChannelConnection::make(host, port, parameters);
    pipe_ = ControlPipe::make(std::move(connection));

    const Uuid generation = generation_;
    std::weak_ptr<SessionClient> weak = weak_from_this();
    pipe_->setOnClosed([weak, generation] {
        auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        std::optional<ClientFailure> cause;
        if (self->pipe_) cause = failureOf(self->pipe_->failure(), self->state_.isReady);
        self->fail(connectionLostText, cause);
    });
    pipe_->setOnMessage([weak, generation](const Message& message) {
        if (auto self = weak.lock()) self->handle(message, generation);
    });
    std::weak_ptr<ControlPipe> weakPipe = pipe_;
    pipe_->start(context_, [weakPipe, name = boundedText(name, boundedNameLength)] {
        auto pipe = weakPipe.lock();
        if (!pipe) return;
        Message hello;
        hello.kind = MessageKind::hello;
        hello.name = name;
        pipe->send(hello);
    });
}

// MARK: teardown and publication

void SessionClient::disconnectOnQueue() {
    generation_ = Uuid::random();
    for (auto* task : {&timer_, &connectTimer_, &gainTimer_, &hostWordTimer_}) {
        if (*task) (*task)->cancel();
        task->reset();
    }
    if (resolver_) resolver_->stop();
    resolver_.reset();
    if (auto pipe = std::move(pipe_)) {
        pipe_.reset();
        pipe->close();
    }
    if (audio_) {
        audio_->setStateHandler(nullptr);
        audio_->cancel();
        audio_.reset();
    }
    packetizer_.reset();
    pendingAudioSends_ = 0;
    state_ = ClientSnapshot{};
    desiredMuted_ = true;
    muteRevision_ = 0;
    gainRevision_ = 0;
    desiredGain_ = 12.0f;
    pendingPlayback_.reset();
    gainSendScheduled_ = false;
    lastGainSend_ = -std::numeric_limits<double>::infinity();
}

void SessionClient::fail(const char* text, std::optional<ClientFailure> failure) {
    fail(std::string(text), failure);
}

void SessionClient::fail(std::string text, std::optional<ClientFailure> failure) {
    // The singer's last word on the ended connection still says how much voice went out.
    const std::uint64_t sent = state_.packetsSent;
    disconnectOnQueue();
    state_.message = std::move(text);
    state_.failure = failure;
    state_.packetsSent = sent;
    publish();
}

void SessionClient::disconnectAndLeave() {
    if (pipe_) {
        Message leave;
        leave.kind = MessageKind::leave;
        pipe_->send(leave);  // closing right after still lets it go out first
    }
    // The completions of voice already written wait in the thread's event queue (as ordinary
    // queued calls): queued the same way, the teardown comes after them, so they count first.
    std::weak_ptr<SessionClient> weak = weak_from_this();
    const std::uint64_t connects = connects_;
    const Uuid generation = generation_;
    QMetaObject::invokeMethod(
        context_,
        [weak, connects, generation] {
            auto self = weak.lock();
            // A connect made meanwhile has already ended this connection and is not to be touched.
            if (!self || self->connects_ != connects) return;
            self->leaveOnQueue(generation);
        },
        Qt::QueuedConnection);
}

void SessionClient::leaveOnQueue(const Uuid& generation) {
    // A teardown in between has already reset the count.
    const std::uint64_t sent = generation == generation_ ? state_.packetsSent : 0;
    disconnectOnQueue();
    state_.message = disconnectedText;
    state_.packetsSent = sent;
    publish();
}

void SessionClient::publish() {
    std::weak_ptr<SessionClient> weak = weak_from_this();
    SerialQueue::main().async([weak, copy = state_] {
        auto self = weak.lock();
        if (self && self->onSnapshot) self->onSnapshot(copy);
    });
}

PlaybackInfo SessionClient::bounded(const PlaybackInfo& info) {
    PlaybackInfo result = info;
    result.title = boundedText(info.title, boundedTitleLength);
    result.artist = boundedText(info.artist, boundedTitleLength);
    if (info.reason) result.reason = boundedText(*info.reason, boundedReasonLength);
    return result;
}

// MARK: the host's messages

void SessionClient::handle(const Message& message, const Uuid& generation) {
    if (generation != generation_) return;
    const std::string& kind = message.kind;
    if (kind == MessageKind::welcome) {
        handleWelcome(message);
    } else if (kind == MessageKind::mute) {
        handleMuteAnswer(message);
    } else if (kind == MessageKind::gain) {
        handleGainAnswer(message);
    } else if (kind == MessageKind::playbackResult) {
        handlePlaybackResult(message);
    } else if (kind == MessageKind::pong) {
        lastPong_ = clock_->now();
        handleStatus(message);  // pongs carry the now-playing information too
    } else if (kind == MessageKind::status) {
        handleStatus(message);
    } else if (kind == MessageKind::rejected) {
        handleRejected(message);
    }
    // Any other kind is not for a client: ignored.
}

void SessionClient::handleWelcome(const Message& message) {
    const bool valid = !audio_ && !state_.isReady && message.slot && *message.slot <= 1 && message.epoch &&
                       *message.epoch != 0 && message.port && *message.port != 0 && message.secret &&
                       message.secret->size() == PairingCode::secretLength && message.muted && *message.muted && pipe_;
    if (!valid) {
        fail(invalidMessageText);
        return;
    }

    // The audio channel goes to the address the control channel actually reached.
    const QString host = pipe_->connection()->remoteHost();
    if (host.isEmpty() || QHostAddress(host).isNull()) {
        fail(unresolvableAudioText);
        return;
    }

    packetizer_.emplace(*message.epoch, *message.slot, packetFrameCount);
    state_.slot = message.slot;
    state_.epoch = message.epoch;
    state_.supportsSingerControls = message.controlsVersion && *message.controlsVersion >= 2;
    if (state_.supportsSingerControls) {
        if (message.vocalGainDB && std::isfinite(*message.vocalGainDB) && *message.vocalGainDB >= 0.0f &&
            *message.vocalGainDB <= 24.0f) {
            state_.vocalGainDB = *message.vocalGainDB;
            desiredGain_ = *message.vocalGainDB;
        }
        state_.playback = message.playbackInfo ? bounded(*message.playbackInfo) : PlaybackInfo{};
    }
    // Ready only once the audio channel is up.
    openAudio(*message.secret, host, *message.port);
}

void SessionClient::handleStatus(const Message& message) {
    if (state_.supportsSingerControls && message.playbackInfo) state_.playback = bounded(*message.playbackInfo);
    publish();
}

void SessionClient::handleRejected(const Message& message) {
    std::string reason = message.reason ? boundedText(*message.reason, boundedReasonLength) : std::string();
    // An empty reason would leave the singer with a blank status line.
    fail(reason.empty() ? std::string(rejectedText) : std::move(reason));
}

// MARK: heartbeat

void SessionClient::startHeartbeat(const Uuid& generation) {
    lastPong_ = clock_->now();
    std::weak_ptr<SessionClient> weak = weak_from_this();
    auto tick = [weak, generation] {
        if (auto self = weak.lock()) self->heartbeat(generation);
    };
    if (timer_) timer_->cancel();
    timer_ = clock_->schedule(context_, heartbeatInterval, true, tick);
    queue_->async(tick);  // the first beat is now
}

void SessionClient::heartbeat(const Uuid& generation) {
    if (generation != generation_) return;
    if (clock_->now() - lastPong_ > livenessLimit) {
        fail(hostGoneText);
        return;
    }
    if (pipe_) {
        Message ping;
        ping.kind = MessageKind::ping;
        pipe_->send(ping);
    }
}

}  // namespace quaverly
