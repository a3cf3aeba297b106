#pragma once
// The singer's side of a room. It joins a host with the room's pairing code (TLS control channel,
// "hello" / "welcome"), opens the encrypted audio channel the host hands out, keeps the connection
// alive with a heartbeat, streams the singer's voice as audio packets and carries the singer's
// controls (mute, voice boost, player commands) to the host, keeping what the singer asked for
// apart from what the host has confirmed.
//
// Threading: all client state lives on the client's own thread ("quaverly.client"); public
// operations post to it and return at once (send() copies the samples, so it may be called from
// an audio capture thread). Snapshots reach the owner on the main thread (the QCoreApplication's).
// Every network handler and timer holds the client weakly and compares the generation it was made
// with, so late events of an earlier connection never touch a later one.
//
//   auto client = SessionClient::make();
//   client->onSnapshot = [](const ClientSnapshot& s) { show(s.message); };   // main thread, before connect
//   client->connect(SessionClientEndpoint::hostAndPort("studio.local", 7000), code, "Ada");
//   ... once s.isReady: client->setMuted(false); client->send(samples); ...
//   client->disconnect();
#include <QObject>
#include <QThread>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/AudioPacketizer.h"
#include "core/Bytes.h"
#include "core/Uuid.h"
#include "dispatch/SerialQueue.h"
#include "session/ClientSnapshot.h"
#include "session/Clock.h"
#include "session/Message.h"
#include "core/PlaybackInfo.h"
#include "core/PlaybackAction.h"
#include "session/SessionClientEndpoint.h"

namespace quaverly {

class AvahiResolver;
class ChannelConnection;
struct ConnectionState;
class ControlPipe;
struct NetworkParameters;

class SessionClient : public std::enable_shared_from_this<SessionClient> {
public:
    using SnapshotCallback = std::function<void(const ClientSnapshot&)>;

    static constexpr double connectTimeout = 10.0;       // no ready audio channel by then: give up
    static constexpr double heartbeatInterval = 1.0;
    static constexpr double livenessLimit = 5.0;         // no "pong" for longer: the host is gone
    static constexpr double gainSendInterval = 0.26;     // at most one "gain" message this often
    static constexpr int packetFrameCount = 240;
    static constexpr int maximumAudioSendsInFlight = 4;
    // The host closed the audio channel of a ready connection: how long its control channel has
    // to say why (a removal's reason) or close too, before the room counts as ended.
    static constexpr double hostWordGrace = 1.0;

    // Status texts (what the singer's device shows).
    static constexpr char connectingText[] = "Connecting securely\u2026";
    static constexpr char connectedText[] = "Connected. Tap Start microphone when ready.";
    static constexpr char invalidCodeText[] = "Invalid pairing code. Check all characters.";
    static constexpr char connectionLostText[] = "Connection lost. Join the computer again.";
    static constexpr char timedOutText[] = "Connection timed out. Check the pairing code and Local Network access.";
    static constexpr char invalidMessageText[] = "Invalid session message. Microphone stopped.";
    static constexpr char unresolvableAudioText[] = "Could not resolve the computer's audio endpoint";
    static constexpr char audioParametersText[] = "Could not open encrypted audio";
    static constexpr char audioFailedText[] = "Audio connection failed";
    static constexpr char rejectedText[] = "Join rejected";
    static constexpr char hostGoneText[] = "Computer disconnected. Microphone stopped.";
    static constexpr char disconnectedText[] = "Disconnected";
    static constexpr char mutedText[] = "Microphone muted";
    static constexpr char liveText[] = "Microphone live";
    static constexpr char playbackFailedText[] = "Music player command failed";

    static std::shared_ptr<SessionClient> make(std::shared_ptr<Clock> clock = Clock::system());
    ~SessionClient();
    SessionClient(const SessionClient&) = delete;
    SessionClient& operator=(const SessionClient&) = delete;

    // Set on the main thread before connecting; called on the main thread with every publication.
    SnapshotCallback onSnapshot;

    // Ends any earlier connection silently (no "leave") and joins the host at `endpoint`.
    void connect(SessionClientEndpoint endpoint, std::string code, std::string name);
    // Says "leave" to the host and ends the connection ("Disconnected"). Voice handed to send()
    // before this call goes out first, and the "Disconnected" snapshot keeps the final count of
    // packets sent (as does the snapshot of any other teardown).
    void disconnect();

    // Captured voice, mono 48 kHz floats in -1...1. Sent only while the host has confirmed an
    // unmute; at most four datagrams in flight, anything beyond is dropped.
    void send(std::span<const float> samples);
    // Audio that was captured but lost before reaching the client (a relay dropping what it could
    // not forward in time): the next samples sent are placed `frames` later, as captured.
    void skip(std::uint64_t frames);
    // How many voice datagrams may be in flight before more are dropped (default
    // maximumAudioSendsInFlight). A relay that receives the voice in bursts over a reliable stream
    // and forwards it over loopback raises it, so that a burst is forwarded whole.
    void setAudioSendLimit(int limit);
    void setMuted(bool muted);
    // A boost in dB (clamped to 0...24; NaN and infinities are ignored). The intent ID is only
    // echoed in the published snapshot together with the revision it produced.
    void setVocalGain(float vocalGainDB, std::optional<Uuid> intentID = std::nullopt);
    void sendPlayback(PlaybackAction action);

    // The client thread, for owners that need to post work next to it (tests).
    QThread* thread() const { return queue_->thread(); }

private:
    explicit SessionClient(std::shared_ptr<Clock> clock);
    void post(std::function<void(SessionClient&)> work);

    // Connection and control (SessionClient.cpp).
    void connectOnQueue(const SessionClientEndpoint& endpoint, const std::string& code, const std::string& name);
    void openControl(const QString& host, quint16 port, const NetworkParameters& parameters, const std::string& name);
    void disconnectOnQueue();
    void fail(const char* text, std::optional<ClientFailure> failure = std::nullopt);
    void fail(std::string text, std::optional<ClientFailure> failure = std::nullopt);
    void publish();
    void handle(const Message& message, const Uuid& generation);
    void handleWelcome(const Message& message);
    void handleStatus(const Message& message);
    void handleRejected(const Message& message);
    void startHeartbeat(const Uuid& generation);
    void heartbeat(const Uuid& generation);
    void disconnectAndLeave();
    void leaveOnQueue(const Uuid& generation);
    // Now-playing information as received, with its texts bounded like everywhere else.
    static PlaybackInfo bounded(const PlaybackInfo& info);

    // Audio channel and singer controls (SessionClientAudio.cpp, SessionClientControls.cpp).
    void openAudio(const Bytes& secret, const QString& host, quint16 port);
    void onAudioState(const ConnectionState& state, const Uuid& generation);
    void awaitHostWord(const Uuid& generation);
    void sendOnQueue(const std::vector<float>& samples);
    void onAudioSent(const std::weak_ptr<ChannelConnection>& connection, const Uuid& generation, bool success);
    void setMutedOnQueue(bool muted);
    void handleMuteAnswer(const Message& message);
    void setVocalGainOnQueue(float vocalGainDB, std::optional<Uuid> intentID);
    void sendGainOrSchedule();
    void handleGainAnswer(const Message& message);
    void sendPlaybackOnQueue(PlaybackAction action);
    void handlePlaybackResult(const Message& message);

    std::shared_ptr<Clock> clock_;
    std::unique_ptr<SerialQueue> queue_;  // "quaverly.client": every client handler runs there
    QObject* context_ = nullptr;          // the queue's context object, for sockets and timers

    // Client-thread state.
    ClientSnapshot state_;
    std::shared_ptr<ControlPipe> pipe_;
    std::shared_ptr<ChannelConnection> audio_;
    std::optional<AudioPacketizer> packetizer_;
    std::shared_ptr<ScheduledTask> timer_;
    Uuid generation_;
    double lastPong_ = 0;
    int pendingAudioSends_ = 0;
    int audioSendLimit_ = maximumAudioSendsInFlight;
    bool desiredMuted_ = true;
    std::uint64_t muteRevision_ = 0;
    std::uint64_t gainRevision_ = 0;
    float desiredGain_ = 12.0f;
    std::optional<std::string> pendingPlayback_;
    double lastGainSend_ = -std::numeric_limits<double>::infinity();
    bool gainSendScheduled_ = false;
    std::uint64_t connects_ = 0;  // connect calls so far: a leave that a newer connect overtook does nothing
    // Work of the current connection that a teardown cancels (each also checks the generation).
    std::shared_ptr<AvahiResolver> resolver_;
    std::shared_ptr<ScheduledTask> connectTimer_;
    std::shared_ptr<ScheduledTask> gainTimer_;
    std::shared_ptr<ScheduledTask> hostWordTimer_;
};

}  // namespace quaverly
