#pragma once
// The one object the host's views and its headless mode observe. It owns the room (session host),
// the music player control, the voice output of the running room and the output-device watcher,
// wires their callbacks together and republishes their state as notifying properties.
//
// Main thread only: every property is read and written there, and every callback that reaches it
// from another thread only forwards work to a component that is safe to call from any thread.
// Owned through std::shared_ptr (make()); the callbacks it installs hold it weakly.
#include <QImage>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/BrowserSingers.h"
#include "app/RetryDelay.h"
#include "audio/OutputSpeaker.h"
#include "audio/VoiceRenderer.h"
#include "core/PlaybackInfo.h"
#include "player/PlayerLookup.h"
#include "session/Clock.h"
#include "session/HostSnapshot.h"
#include "session/SessionHost.h"

namespace quaverly {

class SpotifyController;
class AvahiHostName;
namespace OutputDevices {
class Watcher;
}

class HostModel : public QObject, public std::enable_shared_from_this<HostModel> {
    Q_OBJECT
    Q_PROPERTY(double level READ level WRITE setLevel NOTIFY levelChanged)
    Q_PROPERTY(bool checkingSpotify READ checkingSpotify NOTIFY checkingSpotifyChanged)
    Q_PROPERTY(QString joinURI READ joinURIText NOTIFY joinURIChanged)

    struct Token {};

public:
    struct Options {
        // Music player control; absent: the default controller (permission time-out 8 s).
        std::shared_ptr<SpotifyController> spotify;
        std::shared_ptr<Clock> clock = Clock::system();  // the room's clock
        VoiceRenderer::Options renderer;
        // Follow the host name the DNS-SD daemon publishes for this machine. Off (tests):
        // `publishedHostName` stands for it, and absent, no name is published.
        bool followPublishedHostName = true;
        std::optional<QString> publishedHostName;
        // Retrying a lost voice output: the first delay, doubling up to the longest.
        std::chrono::milliseconds firstRetry{250};
        std::chrono::milliseconds longestRetry{5000};
        // The singer page for phones' browsers; `enabled` unset: the user's setting.
        BrowserSingers::Options browser;
        std::optional<bool> browserSingers;
    };

    // The phone app's store page, a build setting; empty (the default): there is no store page,
    // and phones sing from the singer page in their browsers.
    static const std::string& appStoreURL();
    // Its QR code at 180 points, made on first use.
    static const std::optional<QImage>& appStoreQRImage();
    static constexpr int qrPoints = 180;

    // Contract: on the application's main thread, with the application object alive.
    static std::shared_ptr<HostModel> make(Options options);
    static std::shared_ptr<HostModel> make() { return make(Options{}); }
    HostModel(Token, Options options);
    ~HostModel() override;

    // Observable state.
    const HostSnapshot& snapshot() const { return snapshot_; }
    double level() const { return level_; }
    const PlaybackInfo& spotifyInfo() const { return spotifyInfo_; }
    bool checkingSpotify() const { return checkingSpotify_; }
    const std::vector<OutputSpeaker>& speakers() const { return speakers_; }
    const std::optional<OutputSpeaker>& speaker() const { return speaker_; }
    // How the open invite is advertised on the local network; absent before the first report.
    const std::optional<SessionHost::Advertising>& advertising() const { return advertising_; }

    const Options& options() const { return options_; }
    // The components, for views and tests.
    const std::shared_ptr<SessionHost>& host() const { return host_; }
    const std::shared_ptr<SpotifyController>& spotify() const { return spotify_; }
    const std::shared_ptr<VoiceRenderer>& renderer() const { return renderer_; }
    // Whether every voice output this model started is gone: each is released on the main thread
    // once the room's voice receive thread has let go of it, some time after the room ends. The
    // program waits for this before it quits (see HostEnding).
    bool voiceOutputsReleased() const;

    // quaverly://join?host=…&port=…&code=…; empty if no link can be formed.
    std::string joinURI() const;
    QString joinURIText() const { return QString::fromStdString(joinURI()); }
    // The join link's QR code; absent while no code is open.
    std::optional<QImage> qrImage() const;
    // The link a phone's browser opens (https://<LAN address>:<port>/#<code>); empty while the
    // singer page is off or no code is open. Changes are announced with joinURIChanged.
    std::string browserURI() const;
    std::optional<QImage> browserQRImage() const;
    const BrowserSingers& browserSingers() const { return *browser_; }
    // The host that goes into the join link: the name the DNS-SD daemon publishes for this
    // machine, else (no daemon, or it publishes none) the LAN address the browser link carries too:
    // a ".local" name that nothing publishes reaches nobody.
    std::string joinHostName() const;
    bool hostNamePublished() const { return publishedHostName_ && !publishedHostName_->isEmpty(); }
    // Whether the daemon has said if it publishes a name (or a second went by without its word).
    // Until then there is no join link: one with the address, replaced by the name a moment later,
    // would be shown for nothing.
    bool hostNameSettled() const { return hostNameSettled_; }
    // This machine's LAN address ("192.168.1.20"): the first IPv4 address of a network interface
    // that is up, wired and wireless ones first, else 127.0.0.1.
    std::string hostAddress() const;

    // Shows a snapshot as if the room had published it: for views and tests that show a state
    // without a room. The room's next publication replaces it.
    void showSnapshot(const HostSnapshot& snapshot) { setSnapshot(snapshot); }

    // Operations of the views and the headless mode.
    // Opens the room with a fresh voice output; a running room is ended first. Without a working
    // output the room stays closed and the message says why.
    void start();
    // Ends the room and the voice output.
    void endSession();
    void removeSlot(std::uint32_t slot);
    // Stores the speaker's uid as the saved choice, then routes the voices again.
    void pickSpeaker(const std::string& uid);
    void setLevel(double level);
    void refreshSpeakers();
    // Opens the player when it is not running (unless `openPlayer` is false: then its state is
    // only shown), otherwise asks for access to it and shows what it plays.
    void enableSpotify(bool openPlayer = true);
    void refreshSpotify();
    // Chooses the music player by its bus name (empty: follow the active one) and saves the choice
    // (setting "playerBusName").
    void pickPlayer(const std::string& busName);

    // The saved speaker choice (user setting "voiceSpeakerUID").
    static std::optional<std::string> savedSpeakerUID();
    static void saveSpeakerUID(const std::string& uid);
    // The voice output's settings: "outputBufferMs" (5 to 100; absent: the renderer's default) and
    // "jitterFloorMs" (0 to 80: the least a voice waits in its jitter buffer, which otherwise
    // follows the network by itself; absent: the renderer's default). Read at each start.
    static std::optional<int> savedOutputBufferMs();
    static void saveOutputBufferMs(std::optional<int> milliseconds);
    static std::optional<int> savedJitterFloorMs();
    static void saveJitterFloorMs(std::optional<int> milliseconds);
    // Where the room listens, for a firewall (setting "portRange": "50000-50019", or one port):
    // each invite's control channel and each singer's voice channel take a free port of it. Absent
    // or not a range: any free port (a wrong value is said once on standard error). Read at each start.
    static PortRange savedPortRange();
    // The renderer options for a start: the model's own, with the user's settings applied.
    VoiceRenderer::Options rendererOptions() const;

signals:
    void snapshotChanged();
    void levelChanged();
    void spotifyInfoChanged();
    void checkingSpotifyChanged();
    // The player found, or the players running, changed (the controller's lookup()).
    void playersChanged();
    void speakersChanged();
    void speakerChanged();
    void advertisingChanged();
    void joinURIChanged();
    // Browser singers joining, leaving or refused, in one line each.
    void browserNotice(const QString& text);
    // A one-line account of the voice output: what is in force when it starts, and any change of its buffer.
    void outputNotice(const QString& text);
    // Once a second while voices play: each active slot's jitter buffer ("Mic 1: 480 buffered frames").
    void outputDiagnostics(const QString& text);

private:
    void install();
    void setSnapshot(HostSnapshot snapshot);
    void setMessage(const std::string& message);
    void takeHostSnapshot(HostSnapshot snapshot);
    void setSpotifyInfo(PlaybackInfo info);
    void setCheckingSpotify(bool checking);
    void setPublishedHostName(std::optional<QString> name);
    void outputSettled();
    void checkSpotifyAccess();
    void showPlayback(PlaybackInfo info);
    void notePlayers();

    Options options_;
    HostSnapshot snapshot_;
    double level_ = 1.0;
    PlaybackInfo spotifyInfo_;
    bool checkingSpotify_ = false;
    std::shared_ptr<SessionHost> host_;
    BrowserSingers* browser_ = nullptr;  // a child of the model
    std::shared_ptr<SpotifyController> spotify_;
    PlayerLookup shownPlayers_;  // the controller's lookup when playersChanged was last emitted
    std::shared_ptr<VoiceRenderer> renderer_;
    std::vector<std::weak_ptr<VoiceRenderer>> startedOutputs_;  // every output a room played on
    std::vector<OutputSpeaker> speakers_;
    std::optional<OutputSpeaker> speaker_;
    std::unique_ptr<OutputDevices::Watcher> speakerWatcher_;
    std::optional<SessionHost::Advertising> advertising_;
    std::shared_ptr<AvahiHostName> hostNameWatcher_;
    std::optional<QString> publishedHostName_;
    bool hostNameSettled_ = false;
    QTimer hostNameWait_;  // how long the join link waits for the daemon's first word
    QTimer outputRetry_;
    RetryDelay retryDelay_;
    // While the running room's output is lost, its reason stands in for the room's own message:
    // the host publishes every second and would otherwise hide the outage between retries.
    std::optional<std::string> outputProblem_;
    // Why the last start found no working output. The closed room publishes "Ready to start" again
    // whenever the player's state reaches it (every poll), so the reason stands in for that until the
    // user starts or ends again, or the outputs change (a sound server answers, a device comes or goes).
    std::optional<std::string> startProblem_;
    // The room's own message, shown again once the output is back or the start problem clears.
    std::string hostMessage_ = HostSnapshot{}.message;
};

}  // namespace quaverly
