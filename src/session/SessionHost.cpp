// Lifecycle, invites, housekeeping and publication of the session host.
#include "session/SessionHost.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/PairingCode.h"
#include "core/SecureRandom.h"
#include "session/BoundedText.h"
#include "session/SessionHostPeer.h"
#include "transport/ChannelConnection.h"
#include "transport/ChannelListener.h"
#include "transport/SecureParameters.h"

namespace quaverly {

namespace {
const char* describe(PairingCodeError error) {
    switch (error) {
    case PairingCodeError::invalidSecret: return "The secret has the wrong length.";
    case PairingCodeError::malformed: return "The pairing code is malformed.";
    case PairingCodeError::invalidChecksum: return "The pairing code's checksum does not match.";
    }
    // No enumerator reaches this line; it answers for a value outside the enumeration, which the
    // switch lets fall through.
    return "Unknown error.";
}
}  // namespace

namespace {
// Hands whole AudioPackets to a callback, for tests and tools (setOnAudio): not real-time.
class CallbackVoiceSink final : public VoiceSink {
public:
    explicit CallbackVoiceSink(SessionHost::AudioCallback callback) : callback_(std::move(callback)) {}
    // The callback gets a reference to the one packet_ that the next delivery overwrites, so it
    // must copy whatever it wants to keep. Being noexcept, deliver ends the program if the
    // callback throws.
    void deliver(const VoicePacket& packet) noexcept override {
        packet_.epoch = packet.epoch;
        packet_.slot = packet.slot;
        packet_.sequence = packet.sequence;
        packet_.firstSampleIndex = packet.firstSampleIndex;
        // Only the first count samples are valid, so a packet with count 3 yields samples 0, 1 and
        // 2. count must not exceed the size of the packet's array. assign sets the length afresh,
        // so nothing of a longer previous packet remains.
        packet_.samples.assign(packet.samples.begin(), packet.samples.begin() + packet.count);
        callback_(packet_);
    }

private:
    SessionHost::AudioCallback callback_;
    AudioPacket packet_;  // its storage reused from packet to packet
};
}  // namespace

// The constructor is private, hence new in place of make_shared. The host must be owned by a
// shared_ptr before the receiver's callbacks are set up, since they need a weak reference to it.
std::shared_ptr<SessionHost> SessionHost::make(std::shared_ptr<Clock> clock) {
    auto host = std::shared_ptr<SessionHost>(new SessionHost(std::move(clock)));
    // The voice receive thread lives as long as the host; it is made on the host thread, where it
    // reports back.
    std::weak_ptr<SessionHost> weak = host;
    SessionHost* raw = host.get();
    // sync waits for the work to finish, which keeps the raw pointer valid and lets the other
    // methods use receiver_ without a null check. The callbacks hold the host weakly because the
    // host owns the receiver: a strong reference would form a cycle and keep both alive.
    host->queue_->sync([raw, weak] {
        raw->receiver_ = std::make_unique<VoiceReceiver>(raw->context_);
        raw->receiver_->onChannelEnded = [weak](const Uuid& id, std::uint64_t channel) {
            if (auto self = weak.lock()) self->onVoiceChannelEnded(id, channel);
        };
        raw->receiver_->onPriority = [weak](VoiceReceiver::Priority priority) {
            if (auto self = weak.lock()) self->onVoicePriority(priority);
        };
    });
    return host;
}

// Members are initialised in the order the class declares them, so queue_ must stay declared
// before context_, which is read from it.
SessionHost::SessionHost(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      queue_(std::make_unique<SerialQueue>(QStringLiteral("quaverly.host"))),
      context_(queue_->context()),
      generation_(Uuid::random()),
      inviteID_(Uuid::random()) {}

SessionHost::~SessionHost() {
    // Sockets and timers belong to the host thread: release them there. The handlers of whatever
    // is still pending hold this host weakly and find it gone.
    auto release = [this] {
        // The receive thread first: it ends, and every channel it held is released here.
        receiver_.reset();
        timer_.reset();
        listener_.reset();
        peers_.clear();
    };
    SerialQueue::retire(std::move(queue_), release);
}

long SessionHost::voiceThreadID() const {
    // The receiver was made (on the host thread) before make() returned, and lives as long as the
    // host; its thread publishes its ID as it starts.
    long id = 0;
    while ((id = receiver_->threadID()) == 0) QThread::usleep(100);
    return id;
}

long SessionHost::threadID() const {
    auto id = std::make_shared<std::atomic<long>>(0);
    // gettid names the thread that calls it, so it has to run on the queue and not in the caller.
    queue_->sync([id] { id->store(long(gettid()), std::memory_order_relaxed); });
    return id->load(std::memory_order_relaxed);
}

// Queued work does not keep the host alive: if the host is gone when its turn comes, the work is
// dropped without notice. While it runs, self holds the host. Do not call this from the
// constructor, where weak_from_this is still empty and the work would be lost.
void SessionHost::post(std::function<void(SessionHost&)> work) {
    std::weak_ptr<SessionHost> weak = weak_from_this();
    queue_->async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// Work given to this runs off the host thread, so it must carry copies of host state and go back
// through post to read or change any.
void SessionHost::postToMain(std::function<void(SessionHost&)> work) {
    std::weak_ptr<SessionHost> weak = weak_from_this();
    SerialQueue::main().async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// MARK: callbacks

void SessionHost::setVoiceSink(std::shared_ptr<VoiceSink> sink) {
    // Commands to the receive thread come from the host thread alone.
    post([sink = std::move(sink)](SessionHost& host) mutable { host.receiver_->setSink(std::move(sink)); });
}
void SessionHost::setOnAudio(AudioCallback callback) {
    // An empty callback becomes a null sink, not a sink that would call an empty function.
    setVoiceSink(callback ? std::make_shared<CallbackVoiceSink>(std::move(callback)) : nullptr);
}
void SessionHost::setOnVocalGain(VocalGainCallback callback) {
    std::lock_guard lock(controlCallbackLock_);
    gainCallback_ = std::move(callback);
}
SessionHost::VocalGainCallback SessionHost::onVocalGain() const {
    // Returns a copy, so the caller can invoke it without holding the lock, and a callback may
    // itself set a new one without deadlock. A callback replaced meanwhile can still be called
    // once more from such a copy.
    std::lock_guard lock(controlCallbackLock_);
    return gainCallback_;
}
void SessionHost::setOnPlayback(PlaybackCallback callback) {
    std::lock_guard lock(controlCallbackLock_);
    playbackCallback_ = std::move(callback);
}
SessionHost::PlaybackCallback SessionHost::onPlayback() const {
    std::lock_guard lock(controlCallbackLock_);
    return playbackCallback_;
}

// MARK: public operations

void SessionHost::start() {
    post([](SessionHost& host) { host.startOnQueue(); });
}

void SessionHost::stop() {
    // The message is set after stopOnQueue because that resets the whole snapshot, and publish
    // comes last so the owner sees both changes together.
    post([](SessionHost& host) {
        host.stopOnQueue();
        host.state_.message = "Session ended";
        host.publish();
    });
}

void SessionHost::updatePlayback(PlaybackInfo info) {
    post([info = std::move(info)](SessionHost& host) mutable { host.updatePlaybackOnQueue(std::move(info)); });
}

void SessionHost::remove(std::uint32_t slot) {
    post([slot](SessionHost& host) { host.removeSlotOnQueue(slot); });
}

void SessionHost::setPortRange(PortRange ports) {
    post([ports](SessionHost& host) { host.ports_ = ports; });
}

// MARK: lifecycle

void SessionHost::startOnQueue() {
    // Starting a running room ends it first, so a second start drops its singers and opens a new
    // session. running must be set after this reset and before rotateInvite, which opens no
    // listener for a room that is not running.
    stopOnQueue();
    state_.running = true;
    state_.message = "Starting secure session\u2026";
    rotateInvite();
    std::weak_ptr<SessionHost> weak = weak_from_this();
    timer_ = clock_->schedule(context_, housekeepingInterval, true, [weak] {
        if (auto self = weak.lock()) self->housekeeping();
    });
}

void SessionHost::stopOnQueue() {
    // Every session has its own generation. Listener reports and playback commands still under way
    // carry the old value, fail the comparison when they arrive, and are ignored even if the room
    // has been started again.
    generation_ = Uuid::random();
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    if (listener_) {
        // The handlers are removed before the cancel so that ending the listener on purpose is not
        // reported as a change of state.
        listener_->setStateHandler(nullptr);
        listener_->setNewConnectionHandler(nullptr);
        listener_->cancel();
        listener_.reset();
    }
    // Gates close before the slower teardown, because the main thread may be about to run a
    // singer's command and can consult only the gate, not peers_.
    for (auto& [id, peer] : peers_) peer->invocationGate->invalidate();
    // peers_ is emptied before any channel is closed, so a handler that runs during the teardown
    // finds no current singer and does not remove one a second time.
    auto taken = std::move(peers_);
    peers_.clear();
    for (auto& [id, peer] : taken) {
        tearDownAudio(*peer);
        peer->pipe->close();
    }
    // What the player is doing outlives the session; the rest of the snapshot, with its code, port
    // and singers, returns to defaults.
    PlaybackInfo playback = state_.playback;
    state_ = HostSnapshot{};
    state_.playback = std::move(playback);
}

// Counts only peers that hold a slot; connections still waiting to be admitted do not fill the
// room.
std::size_t SessionHost::admittedCount() const {
    return static_cast<std::size_t>(
        std::count_if(peers_.begin(), peers_.end(), [](const auto& entry) { return entry.second->slot.has_value(); }));
}

void SessionHost::rotateInvite() {
    if (listener_) {
        // Its handlers stay in place and ignore it from now on; connections it handed over live on.
        listener_->cancel();
        listener_.reset();
    }
    state_.port = 0;
    state_.code.clear();
    inviteID_ = Uuid::random();
    inviteExpires_ = clock_->now() + inviteLifetime;
    if (!state_.running) return;
    if (admittedCount() >= 2) {
        state_.message = "Two singers connected";
        publish();
        return;
    }

    const std::string code = PairingCode::generate();
    auto secret = PairingCode::parse(code);
    if (!secret) {
        state_.message = std::string("Could not create secure session: ") + describe(secret.error());
        publish();
        return;
    }
    auto parameters = SecureParameters::make(*secret, SecureParameters::Channel::control);
    if (!parameters) {
        state_.message = "Could not create secure session: The secret is too short.";
        publish();
        return;
    }
    parameters->ports = ports_;
    auto listener = ChannelListener::make(*parameters);
    listener->setService(DnsService{});

    std::weak_ptr<SessionHost> weakHost = weak_from_this();
    std::weak_ptr<ChannelListener> weakListener = listener;
    const Uuid generation = generation_;
    listener->setStateHandler([weakHost, weakListener, generation, code](const ListenerState& s) {
        auto host = weakHost.lock();
        if (!host || s.kind == ListenerState::Kind::cancelled) return;
        host->onListenerState(weakListener, generation, code, s.kind == ListenerState::Kind::ready, s.port, s.error);
    });
    listener->setServiceHandler([weakHost, weakListener, generation](const ServiceState& s) {
        auto host = weakHost.lock();
        if (!host || generation != host->generation_ || weakListener.lock() != host->listener_) return;
        Advertising advertising;
        if (s.kind == ServiceState::Kind::published) advertising.name = s.name.toStdString();
        else advertising.error = s.error.toStdString();
        host->postToMain([advertising](SessionHost& h) {
            if (h.onAdvertising) h.onAdvertising(advertising);
        });
    });
    const Uuid inviteID = inviteID_;
    listener->setNewConnectionHandler([weakHost, inviteID](std::shared_ptr<ChannelConnection> connection) {
        if (auto host = weakHost.lock()) host->accept(std::move(connection), inviteID);
        else connection->cancel();
    });
    listener_ = listener;
    listener->start(context_);
    publish();
}

void SessionHost::onListenerState(const std::weak_ptr<ChannelListener>& weakListener, const Uuid& generation,
                                  const std::string& code, bool ready, quint16 port, const QString& error) {
    auto listener = weakListener.lock();
    // The generation alone is not enough: a rotated invite belongs to the same session, and only
    // the comparison with listener_ shuts out its late reports.
    if (!listener || generation != generation_ || listener != listener_) return;
    if (ready) {
        // The code is shown only once the listener is ready and its port is known.
        state_.code = code;
        state_.port = port;
        state_.message = "Scan to join. Built-in or wired speakers recommended.";
    } else {
        state_.message = "Session unavailable: " + error.toStdString();
    }
    publish();
}

void SessionHost::housekeeping() {
    const double now = clock_->now();
    // IDs are gathered first so that no peer is removed while peers_ is being iterated. With a
    // limit of 5 seconds, a peer last seen at 100.0 stays at 105.0 and goes at 106.0.
    std::vector<Uuid> silent;
    for (const auto& [id, peer] : peers_)
        if (now - peer->lastSeen > livenessLimit) silent.push_back(id);
    for (const auto& id : silent) removePeer(id);
    // An invite made at 1000.0 expires at 1120.0 and is replaced by the first tick at or after
    // that, so up to about a second late.
    if (state_.port != 0 && now >= inviteExpires_) rotateInvite();
    publish();
}

void SessionHost::publish() {
    std::vector<SingerSnapshot> singers;
    for (const auto& [id, peer] : peers_) {
        // Peers without a slot are still waiting and are not shown as singers.
        if (!peer->slot) continue;
        singers.push_back(SingerSnapshot{*peer->slot, peer->name, peer->muted,
                                         peer->voice->packets.load(std::memory_order_relaxed), peer->vocalGainDB});
    }
    // peers_ has no fixed order; sorting by slot keeps the singers from changing places between
    // snapshots.
    std::stable_sort(singers.begin(), singers.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    state_.singers = std::move(singers);
    postToMain([copy = state_](SessionHost& host) {
        if (host.onSnapshot) host.onSnapshot(copy);
    });
}

void SessionHost::updatePlaybackOnQueue(PlaybackInfo info) {
    // The texts are cut before they are stored, so the status below, later welcomes and playback
    // answers all carry the bounded form.
    info.title = boundedText(info.title, boundedTitleLength);
    info.artist = boundedText(info.artist, boundedTitleLength);
    if (info.reason) info.reason = boundedText(*info.reason, boundedReasonLength);
    state_.playback = std::move(info);
    Message status;
    status.kind = MessageKind::status;
    status.playbackInfo = state_.playback;
    for (const auto& [id, peer] : peers_)
        if (peer->slot) peer->pipe->send(status);
    publish();
}

std::uint64_t SessionHost::randomEpoch() const {
    std::uint64_t value = 0;
    // Zero is drawn again because updateVoiceGate uses epoch 0 to mean that no packet is
    // delivered.
    while (value == 0) {
        std::uint8_t bytes[8];
        fillSecureRandom(bytes);
        // The first byte ends up highest: six zero bytes followed by 1 and 2 give 1 * 256 + 2 =
        // 258.
        for (auto b : bytes) value = (value << 8) | b;
    }
    return value;
}

}  // namespace quaverly
