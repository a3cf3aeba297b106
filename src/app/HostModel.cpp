#include "app/HostModel.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QSettings>
#include <iostream>
#include <QThread>
#include <algorithm>
#include <cmath>

#include "app/QRCodeImage.h"
#include "audio/OutputDevices.h"
#include "audio/OutputDevicesWatcher.h"
#include "dispatch/RealtimeKit.h"
#include "audio/SpeakerChoice.h"
#include "core/Contract.h"
#include "player/MprisPlayer.h"
#include "player/SpotifyController.h"
#include "session/JoinLink.h"
#include "transport/AvahiHostName.h"

#ifndef QUAVERLY_APP_STORE_URL
#define QUAVERLY_APP_STORE_URL ""
#endif

namespace quaverly {

namespace {
const char* const audioUnavailable = "Audio output unavailable: ";
const char* const sessionEnded = "The session on the computer ended.";

void requireMainThread() {
    QUAVERLY_REQUIRE(QCoreApplication::instance() != nullptr &&
                         QThread::currentThread() == QCoreApplication::instance()->thread(),
                     "the host model is used on the main thread");
}

QSettings userSettings() { return QSettings(QStringLiteral("Quaverly"), QStringLiteral("Quaverly")); }

// The room's voice sink: the renderer's engine, fed on the voice receive thread (the one producer
// its queues toward the sound card's callback take). It keeps the renderer alive while the host may
// still deliver to it. The host releases a sink on its own thread, and the renderer belongs to the
// main thread: the last reference is handed there.
class RendererVoiceSink final : public VoiceSink {
public:
    explicit RendererVoiceSink(std::shared_ptr<VoiceRenderer> renderer) : renderer_(std::move(renderer)) {}
    ~RendererVoiceSink() override {
        if (auto* application = QCoreApplication::instance())
            QMetaObject::invokeMethod(application, [renderer = std::move(renderer_)] {}, Qt::QueuedConnection);
    }
    void deliver(const VoicePacket& packet) noexcept override { renderer_->enqueue(packet); }

private:
    std::shared_ptr<VoiceRenderer> renderer_;
};

// Runs `work` on the model's (main) thread later, if the model still exists then.
void postToModel(const std::weak_ptr<HostModel>& weak, QObject* context, std::function<void(HostModel&)> work) {
    QMetaObject::invokeMethod(
        context,
        [weak, work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        },
        Qt::QueuedConnection);
}
}  // namespace

const std::string& HostModel::appStoreURL() {
    static const std::string url = QUAVERLY_APP_STORE_URL;
    return url;
}

const std::optional<QImage>& HostModel::appStoreQRImage() {
    static const std::optional<QImage> image = makeQRImage(appStoreURL(), qrPoints);
    return image;
}

namespace {
constexpr int hostThreadNiceLevel = -11;
}

std::shared_ptr<HostModel> HostModel::make(Options options) {
    requireMainThread();
    auto model = std::make_shared<HostModel>(Token{}, std::move(options));
    model->install();
    return model;
}

HostModel::HostModel(Token, Options options)
    : options_(std::move(options)), host_(SessionHost::make(options_.clock)),
      retryDelay_(options_.firstRetry, options_.longestRetry) {
    // Until the first look at the player names it.
    spotifyInfo_.title = "Music on your computer";
    spotifyInfo_.reason = "Enable music player controls to use playback from your phone.";
    spotify_ = options_.spotify;
    if (!spotify_) {
        SpotifyController::Options defaults;
        defaults.permissionTimeout = 8.0;
        spotify_ = std::make_shared<SpotifyController>(defaults);
    }
    BrowserSingers::Options browser = options_.browser;
    browser.enabled = options_.browserSingers.value_or(BrowserSingers::savedEnabled()) && options_.browser.enabled;
    browser_ = new BrowserSingers(std::move(browser), this);
    connect(browser_, &BrowserSingers::changed, this, &HostModel::joinURIChanged);
    connect(browser_, &BrowserSingers::notice, this, &HostModel::browserNotice);
    outputRetry_.setSingleShot(true);
    connect(&outputRetry_, &QTimer::timeout, this, [this] { refreshSpeakers(); });
}

HostModel::~HostModel() {
    // The components are released, not stopped; the callbacks installed on them find the model gone.
    if (hostNameWatcher_) hostNameWatcher_->stop();
    host_->onSnapshot = nullptr;
    host_->onAdvertising = nullptr;
    host_->onNotice = nullptr;
}

void HostModel::install() {
    // The host thread answers every singer's control messages and runs their audio handshakes (the
    // voices themselves are read on the room's real-time voice receive thread): on a busy desktop
    // it must not wait behind ordinary processes. A better nice level, not real time, so that a
    // flood of handshakes or control connections can never take a core away from the desktop.
    RealtimeKit::makeThreadHighPriority(host_->threadID(), hostThreadNiceLevel);
    std::weak_ptr<HostModel> weak = weak_from_this();
    host_->onSnapshot = [weak](const HostSnapshot& snapshot) {
        if (auto self = weak.lock()) self->takeHostSnapshot(snapshot);
    };
    // How the voice receive thread is scheduled, once, with the output's own account.
    host_->onNotice = [weak](const std::string& text) {
        if (auto self = weak.lock()) emit self->outputNotice(QString::fromStdString(text));
    };
    host_->onAdvertising = [weak](const SessionHost::Advertising& advertising) {
        auto self = weak.lock();
        if (!self) return;
        self->advertising_ = advertising;
        emit self->advertisingChanged();
    };
    host_->setOnPlayback([weak](PlaybackAction action, SessionHost::PlaybackCompletion reply) {
        auto self = weak.lock();
        if (!self) {
            reply(false, std::string(sessionEnded));
            return;
        }
        self->spotify_->perform(action, [weak, reply](const SpotifyController::CommandResult& result) {
            reply(result.success, result.message);
            // Separately, so that the answer goes out first and the phones soon see the new state.
            if (const auto self = weak.lock())
                postToModel(weak, self.get(), [](HostModel& model) { model.refreshSpotify(); });
        });
    });

    speakerWatcher_ = std::make_unique<OutputDevices::Watcher>([weak] {
        requireMainThread();
        if (auto self = weak.lock()) self->refreshSpeakers();
    });

    if (options_.followPublishedHostName) {
        hostNameWait_.setSingleShot(true);
        connect(&hostNameWait_, &QTimer::timeout, this, [this] {
            hostNameSettled_ = true;
            emit joinURIChanged();
        });
        hostNameWait_.start(std::chrono::seconds(1));
        QPointer<HostModel> context(this);
        hostNameWatcher_ = AvahiHostName::make(
            [context](std::function<void()> work) {
                // From avahi's thread: the model may be gone by the time this runs.
                if (context) QMetaObject::invokeMethod(context.data(), std::move(work), Qt::QueuedConnection);
            },
            [weak](std::optional<QString> name) {
                if (auto self = weak.lock()) self->setPublishedHostName(std::move(name));
            });
    } else {
        publishedHostName_ = options_.publishedHostName;
        hostNameSettled_ = true;
    }
    refreshSpeakers();
}

// MARK: observable state

void HostModel::setSnapshot(HostSnapshot snapshot) {
    if (snapshot == snapshot_) return;
    const bool linkChanged = snapshot.code != snapshot_.code || snapshot.port != snapshot_.port;
    snapshot_ = std::move(snapshot);
    emit snapshotChanged();
    if (linkChanged) emit joinURIChanged();
}

void HostModel::takeHostSnapshot(HostSnapshot snapshot) {
    browser_->updateRoom(snapshot);
    hostMessage_ = snapshot.message;
    if (outputProblem_ && snapshot.running) snapshot.message = *outputProblem_;
    else if (startProblem_ && !snapshot.running) snapshot.message = *startProblem_;
    setSnapshot(std::move(snapshot));
}

void HostModel::setMessage(const std::string& message) {
    HostSnapshot changed = snapshot_;
    changed.message = message;
    setSnapshot(std::move(changed));
}

void HostModel::setSpotifyInfo(PlaybackInfo info) {
    if (info == spotifyInfo_) return;
    spotifyInfo_ = std::move(info);
    emit spotifyInfoChanged();
}

void HostModel::setCheckingSpotify(bool checking) {
    if (checking == checkingSpotify_) return;
    checkingSpotify_ = checking;
    emit checkingSpotifyChanged();
}

void HostModel::setPublishedHostName(std::optional<QString> name) {
    hostNameWait_.stop();
    if (name == publishedHostName_ && hostNameSettled_) return;
    publishedHostName_ = std::move(name);
    hostNameSettled_ = true;
    emit joinURIChanged();
}

void HostModel::setLevel(double level) {
    requireMainThread();
    if (level == level_ || (std::isnan(level) && std::isnan(level_))) return;
    level_ = level;
    if (renderer_) {
        const double clamped = std::isnan(level) ? 1.0 : std::clamp(level, 0.0, 1.0);
        renderer_->setOutputLevel(float(clamped));
    }
    emit levelChanged();
}

// MARK: the room

void HostModel::start() {
    requireMainThread();
    outputRetry_.stop();
    retryDelay_.reset();
    // A new attempt: the last one's reason goes, and the message stays until this one's outcome
    // replaces it (the same reason again changes nothing on show).
    startProblem_.reset();
    refreshSpeakers();

    auto renderer = VoiceRenderer::create(rendererOptions());
    std::weak_ptr<HostModel> weak = weak_from_this();
    renderer->onNotice = [weak](const std::string& text) {
        if (auto self = weak.lock()) emit self->outputNotice(QString::fromStdString(text));
    };
    renderer->onDiagnostics = [weak](const std::string& text) {
        if (auto self = weak.lock()) emit self->outputDiagnostics(QString::fromStdString(text));
    };
    renderer->onOutputStopped = [weak] {
        requireMainThread();
        if (auto self = weak.lock()) self->refreshSpeakers();
    };
    const float level = std::isnan(level_) ? 1.0f : float(std::clamp(level_, 0.0, 1.0));
    std::optional<std::uint32_t> device;
    if (speaker_) device = speaker_->deviceID;
    if (auto error = renderer->start(level, device)) {
        startProblem_ = audioUnavailable + error->description();
        setMessage(*startProblem_);
        return;
    }
    // A running room is ended first: its output goes, the host restarts its room.
    if (renderer_) renderer_->stop();
    std::weak_ptr<VoiceRenderer> weakRenderer = renderer;
    host_->setVoiceSink(std::make_shared<RendererVoiceSink>(renderer));
    host_->setOnVocalGain([weakRenderer](std::uint32_t slot, float dB) {
        if (auto r = weakRenderer.lock()) r->setVocalGain(dB, slot);
    });
    std::erase_if(startedOutputs_, [](const std::weak_ptr<VoiceRenderer>& output) { return output.expired(); });
    startedOutputs_.push_back(renderer);
    renderer_ = std::move(renderer);
    host_->updatePlayback(spotifyInfo_);
    host_->setPortRange(savedPortRange());
    host_->start();
    browser_->open();
}

PortRange HostModel::savedPortRange() {
    const QString text = userSettings().value(QStringLiteral("portRange")).toString().trimmed();
    if (text.isEmpty()) return {};
    if (const auto ports = PortRange::parse(text.toStdString())) return *ports;
    static QString said;  // once for each wrong value, not at every start
    if (said != text) {
        said = text;
        std::cerr << "The setting portRange=" << text.toStdString()
                  << " is not a port or a range such as 50000-50019 (ports 1024 to 65535); the room listens on any free port."
                  << std::endl;
    }
    return {};
}

void HostModel::endSession() {
    requireMainThread();
    outputRetry_.stop();
    outputProblem_.reset();
    startProblem_.reset();
    browser_->close("The computer ended the room.");
    host_->stop();
    host_->setVoiceSink(nullptr);  // the renderer goes once the voice receive thread let go of it
    if (renderer_) renderer_->stop();
    renderer_.reset();
}

bool HostModel::voiceOutputsReleased() const {
    return std::all_of(startedOutputs_.begin(), startedOutputs_.end(),
                       [](const std::weak_ptr<VoiceRenderer>& output) { return output.expired(); });
}

void HostModel::removeSlot(std::uint32_t slot) {
    requireMainThread();
    host_->remove(slot);
}

// MARK: speakers

std::optional<std::string> HostModel::savedSpeakerUID() {
    const QVariant value = userSettings().value(QStringLiteral("voiceSpeakerUID"));
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString().toStdString();
}

void HostModel::saveSpeakerUID(const std::string& uid) {
    auto settings = userSettings();
    settings.setValue(QStringLiteral("voiceSpeakerUID"), QString::fromStdString(uid));
    settings.sync();
}

namespace {
// A whole number of milliseconds kept under `key`, clamped to lowest...highest; absent when unset.
std::optional<int> savedMilliseconds(const QString& key, int lowest, int highest) {
    const QVariant value = userSettings().value(key);
    bool ok = false;
    const int ms = value.toInt(&ok);
    if (!value.isValid() || !ok) return std::nullopt;
    return std::clamp(ms, lowest, highest);
}

void saveMilliseconds(const QString& key, std::optional<int> milliseconds, int lowest, int highest) {
    auto settings = userSettings();
    if (milliseconds) settings.setValue(key, std::clamp(*milliseconds, lowest, highest));
    else settings.remove(key);
    settings.sync();
}
}  // namespace

std::optional<int> HostModel::savedOutputBufferMs() { return savedMilliseconds(QStringLiteral("outputBufferMs"), 5, 100); }

void HostModel::saveOutputBufferMs(std::optional<int> milliseconds) {
    saveMilliseconds(QStringLiteral("outputBufferMs"), milliseconds, 5, 100);
}

std::optional<int> HostModel::savedJitterFloorMs() { return savedMilliseconds(QStringLiteral("jitterFloorMs"), 0, 80); }

void HostModel::saveJitterFloorMs(std::optional<int> milliseconds) {
    saveMilliseconds(QStringLiteral("jitterFloorMs"), milliseconds, 0, 80);
}

VoiceRenderer::Options HostModel::rendererOptions() const {
    VoiceRenderer::Options options = options_.renderer;
    if (const auto buffer = savedOutputBufferMs()) {
        options.streamBuffer = std::chrono::milliseconds(*buffer);
        options.streamRequest = std::min(options.streamRequest, std::chrono::milliseconds(std::max(1, *buffer / 2)));
    }
    if (const auto floor = savedJitterFloorMs()) options.jitterFloor = std::chrono::milliseconds(*floor);
    return options;
}

void HostModel::pickSpeaker(const std::string& uid) {
    requireMainThread();
    if (uid.empty()) return;
    saveSpeakerUID(uid);
    refreshSpeakers();
}

void HostModel::refreshSpeakers() {
    requireMainThread();
    auto speakers = OutputDevices::speakers();
    const auto resolved = SpeakerChoice::resolve(savedSpeakerUID(), speakers, OutputDevices::defaultOutputUID());
    const bool same = resolved ? (speaker_ && speaker_->deviceID == resolved->deviceID) : !speaker_;
    const bool outputsChanged = speakers != speakers_ || resolved != speaker_;
    if (speakers != speakers_) {
        speakers_ = std::move(speakers);
        emit speakersChanged();
    }
    if (resolved != speaker_) {
        speaker_ = resolved;
        emit speakerChanged();
    }
    if (!renderer_) {
        // The outputs are not what the failed start met: its reason may no longer hold.
        if (startProblem_ && outputsChanged) {
            startProblem_.reset();
            setMessage(hostMessage_);
        }
        return;
    }
    if (same && renderer_->isRunning()) {
        outputSettled();
        return;
    }
    std::optional<std::uint32_t> device;
    if (resolved) device = resolved->deviceID;
    if (auto error = renderer_->setDevice(device)) {
        outputProblem_ = audioUnavailable + error->description();
        setMessage(*outputProblem_);
    }
    if (renderer_->isRunning()) {
        outputSettled();
        return;
    }
    // The sound server may be restarting (desktop updates do that): try again, less often the
    // longer it takes, until a server answers. The room stays open meanwhile.
    if (!outputRetry_.isActive()) outputRetry_.start(retryDelay_.next());
}

void HostModel::outputSettled() {
    outputRetry_.stop();
    retryDelay_.reset();
    if (outputProblem_) {
        outputProblem_.reset();
        if (snapshot_.running) setMessage(hostMessage_);
    }
}

// MARK: the music player

void HostModel::enableSpotify(bool openPlayer) {
    requireMainThread();
    std::weak_ptr<HostModel> weak = weak_from_this();
    spotify_->locate([weak, openPlayer](const PlayerPresence& player) {
        auto self = weak.lock();
        if (!self) return;
        self->notePlayers();
        if (player.running) {
            self->checkSpotifyAccess();
            return;
        }
        if (openPlayer) self->spotify_->openPlayer();
        else self->refreshSpotify();
    });
}

void HostModel::checkSpotifyAccess() {
    if (checkingSpotify_) return;
    setCheckingSpotify(true);
    std::weak_ptr<HostModel> weak = weak_from_this();
    spotify_->checkAccess(true, [weak](bool) {
        auto self = weak.lock();
        if (!self) return;
        self->spotify_->refresh([weak](PlaybackInfo info) {
            auto self = weak.lock();
            if (!self) return;
            self->showPlayback(std::move(info));
            self->setCheckingSpotify(false);
        });
    });
}

void HostModel::refreshSpotify() {
    requireMainThread();
    if (checkingSpotify_) return;
    std::weak_ptr<HostModel> weak = weak_from_this();
    spotify_->refresh([weak](PlaybackInfo info) {
        auto self = weak.lock();
        // An access check under way shows its own refresh when it ends.
        if (self && !self->checkingSpotify_) self->showPlayback(std::move(info));
    });
}

void HostModel::showPlayback(PlaybackInfo info) {
    setSpotifyInfo(std::move(info));
    host_->updatePlayback(spotifyInfo_);
    notePlayers();
}

void HostModel::notePlayers() {
    if (spotify_->lookup() == shownPlayers_) return;
    shownPlayers_ = spotify_->lookup();
    emit playersChanged();
}

void HostModel::pickPlayer(const std::string& busName) {
    requireMainThread();
    if (!MprisPlayer::saveBusName(QString::fromStdString(busName))) return;
    spotify_->playerChanged();
    refreshSpotify();
}

// MARK: join link

std::string HostModel::joinHostName() const {
    return hostNamePublished() ? publishedHostName_->toStdString() : hostAddress();
}

std::string HostModel::hostAddress() const { return browser_->linkAddress().toString().toStdString(); }

std::string HostModel::joinURI() const {
    if (!hostNameSettled_) return {};
    return JoinLink::make(joinHostName(), snapshot_.port, snapshot_.code);
}

std::string HostModel::browserURI() const {
    return browser_->link(snapshot_.code);
}

std::optional<QImage> HostModel::browserQRImage() const {
    const std::string link = browserURI();
    if (link.empty()) return std::nullopt;
    return makeQRImage(link, qrPoints);
}

std::optional<QImage> HostModel::qrImage() const {
    if (snapshot_.code.empty()) return std::nullopt;
    return makeQRImage(joinURI(), qrPoints);
}

}  // namespace quaverly
