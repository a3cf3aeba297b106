#pragma once
// The host side of a room. It opens invites (a pairing code and a DNS-SD advertised TLS listener
// keyed by the code's secret), admits up to two singers, gives each an encrypted audio channel of
// its own, answers their control messages and hands their audio, boosts and playback commands to
// its owner.
//
// Threading: all host and peer state lives on the host's own thread ("quaverly.host"); public
// operations post to it and return at once. Snapshots, notices and playback commands reach the
// owner on the main thread (the QCoreApplication's); boosts are called on the host thread. Voice
// packets never touch the host thread: once a singer's audio channel is established its socket is
// read on the room's voice receive thread (VoiceReceiver), which hands every accepted packet to the
// voice sink there. Create it with make(); stop the room before dropping the last reference.
#include <QObject>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/AudioPacket.h"
#include "core/Uuid.h"
#include "dispatch/SerialQueue.h"
#include "session/Clock.h"
#include "session/HostSnapshot.h"
#include "session/Message.h"
#include "session/VoiceReceiver.h"
#include "session/VoiceSink.h"
#include "transport/PortRange.h"
#include "core/PlaybackAction.h"
#include "core/PlaybackInfo.h"

namespace quaverly {

class ChannelConnection;
class ChannelListener;
struct SessionHostPeer;

class SessionHost : public std::enable_shared_from_this<SessionHost> {
public:
    using SnapshotCallback = std::function<void(const HostSnapshot&)>;
    using AudioCallback = std::function<void(const AudioPacket&)>;
    using NoticeCallback = std::function<void(const std::string&)>;
    using VocalGainCallback = std::function<void(std::uint32_t slot, float vocalGainDB)>;
    using PlaybackCompletion = std::function<void(bool success, std::optional<std::string> reason)>;
    using PlaybackCallback = std::function<void(PlaybackAction, PlaybackCompletion)>;

    static constexpr double inviteLifetime = 120.0;
    static constexpr double livenessLimit = 5.0;
    static constexpr double housekeepingInterval = 1.0;
    static constexpr double rejectedCloseDelay = 0.1;
    static constexpr double candidateDeadline = 3.0;
    static constexpr std::int64_t controlsVersion = 2;
    // The reason a singer removed by remove() is given (in a "rejected" message) before its
    // channels close, so that its device says so rather than that the room ended.
    static constexpr char removedText[] = "The computer removed you from the room.";

    static std::shared_ptr<SessionHost> make(std::shared_ptr<Clock> clock = Clock::system());
    ~SessionHost();
    SessionHost(const SessionHost&) = delete;
    SessionHost& operator=(const SessionHost&) = delete;

    // How the open invite is advertised by DNS-SD: the service name in use (the daemon renames it
    // after a clash), or why it is not advertised (the join link and code still work).
    struct Advertising {
        std::optional<std::string> name;
        std::string error;
    };
    using AdvertisingCallback = std::function<void(const Advertising&)>;

    // Set once on the main thread before start(); called on the main thread.
    SnapshotCallback onSnapshot;
    AdvertisingCallback onAdvertising;
    // A one-line account of how the voice receive thread is scheduled, once.
    NoticeCallback onNotice;

    // May be set or replaced from any thread at any time: where accepted voice packets go, called
    // on the voice receive thread (see VoiceSink for its contract). The swap reaches the receive
    // thread without a lock; the previous sink is released on the host thread once the receive
    // thread has let go of it. Null: packets are counted and dropped.
    void setVoiceSink(std::shared_ptr<VoiceSink> sink);
    // The same with a callback of a whole AudioPacket, for tests and tools: it is called on the
    // voice receive thread and allocates, so it is not for a real-time consumer.
    void setOnAudio(AudioCallback callback);
    void setOnVocalGain(VocalGainCallback callback);
    VocalGainCallback onVocalGain() const;
    void setOnPlayback(PlaybackCallback callback);
    PlaybackCallback onPlayback() const;

    void start();
    // The kernel's ID of the host thread (which decrypts every voice packet), for its owner to
    // raise its priority. Blocks until the thread answers.
    long threadID() const;
    void stop();
    void updatePlayback(PlaybackInfo info);
    // Lets the singer in that slot go: it is told why ("rejected" with removedText), then its
    // channels close and the slot is offered again.
    void remove(std::uint32_t slot);

    // Where the room's listeners (each invite's control channel, each singer's voice channel) may
    // listen from the next listener on: any free port (the default) or one of a fixed range.
    void setPortRange(PortRange ports);

    // The host thread, for owners that need to post work next to it (tests).
    QThread* thread() const { return queue_->thread(); }
    // The kernel's ID of the voice receive thread, once it runs; blocks until then.
    long voiceThreadID() const;

    // Tests and fuzzing: hands over a stream connection that is not yet started as if the open
    // invite's listener had just accepted it; from there on it takes the ordinary path.
    void acceptForTesting(std::shared_ptr<ChannelConnection> connection);

private:
    using PeerPtr = std::shared_ptr<SessionHostPeer>;

    explicit SessionHost(std::shared_ptr<Clock> clock);
    void post(std::function<void(SessionHost&)> work);
    void postToMain(std::function<void(SessionHost&)> work);

    // Lifecycle and invites.
    void startOnQueue();
    void stopOnQueue();
    void rotateInvite();
    void publish();
    void housekeeping();
    void updatePlaybackOnQueue(PlaybackInfo info);
    void onListenerState(const std::weak_ptr<ChannelListener>& listener, const Uuid& generation,
                         const std::string& code, bool ready, quint16 port, const QString& error);

    // Singer control.
    void accept(std::shared_ptr<ChannelConnection> connection, const Uuid& inviteID);
    void handle(const Message& message, const Uuid& id);
    void handleHello(const Message& message, const PeerPtr& peer, const Uuid& id);
    void handleMute(const Message& message, const PeerPtr& peer);
    void handleGain(const Message& message, const PeerPtr& peer);
    bool allowCommand(SessionHostPeer& peer);
    void removePeer(const Uuid& id);
    void removeSlotOnQueue(std::uint32_t slot);
    void tearDownAudio(SessionHostPeer& peer);
    std::size_t admittedCount() const;

    // Audio channel.
    void openAudio(const PeerPtr& peer, const Uuid& id, std::uint32_t slot);
    void acceptAudioCandidate(std::shared_ptr<ChannelConnection> connection, const std::weak_ptr<SessionHostPeer>& peer,
                              const Uuid& id);
    void onCandidateState(const std::weak_ptr<SessionHostPeer>& peer, const Uuid& id, const Uuid& candidateID,
                          const std::weak_ptr<ChannelConnection>& connection, bool ready);
    void cancelAudioCandidates(SessionHostPeer& peer);
    void receiveAudio(const std::shared_ptr<ChannelConnection>& connection, const PeerPtr& peer, const Uuid& id);
    bool isCurrent(const Uuid& id, const std::shared_ptr<SessionHostPeer>& peer) const;
    void onVoiceChannelEnded(const Uuid& id, std::uint64_t channel);
    void onVoicePriority(VoiceReceiver::Priority priority);
    // Which of the singer's packets the receive thread delivers from now on: those of its current
    // epoch, or none while muted or once it is gone.
    static void updateVoiceGate(SessionHostPeer& peer, bool admitted);

    // Playback commands.
    void handlePlayback(const Message& message, const PeerPtr& peer, const Uuid& id);
    Message playbackAnswer(const std::string& requestID, bool success, std::optional<std::string> reason) const;
    void reject(SessionHostPeer& peer, const std::string& requestID, const std::string& reason);
    void relayToOwner(const std::weak_ptr<SessionHostPeer>& peer, const Uuid& id, const Uuid& generation,
                      const std::string& requestID, PlaybackAction action);
    void finishPlayback(const std::weak_ptr<SessionHostPeer>& peer, const Uuid& id, const Uuid& generation,
                        const std::string& requestID, bool success, std::optional<std::string> reason);

    std::uint64_t randomEpoch() const;

    mutable std::mutex controlCallbackLock_;
    VocalGainCallback gainCallback_;
    PlaybackCallback playbackCallback_;

    std::shared_ptr<Clock> clock_;
    std::unique_ptr<SerialQueue> queue_;  // "quaverly.host": every host handler runs there
    QObject* context_ = nullptr;          // the queue's context object, for sockets and timers

    // Host-thread state.
    HostSnapshot state_;
    std::shared_ptr<ChannelListener> listener_;
    std::unordered_map<Uuid, PeerPtr> peers_;
    std::shared_ptr<ScheduledTask> timer_;
    std::unique_ptr<VoiceReceiver> receiver_;  // made and destroyed on the host thread
    std::uint64_t lastVoiceChannel_ = 0;
    Uuid generation_;
    PortRange ports_;
    Uuid inviteID_;
    double inviteExpires_ = 0;
};

}  // namespace quaverly
