#include "app/HeadlessHost.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <ostream>

#include "app/HostModel.h"
#include "app/HostViewLogic.h"
#include "app/QRCodeImage.h"
#include "audio/SpeakerChoice.h"
#include "player/SpotifyController.h"
#include "session/HostSnapshotJson.h"

namespace quaverly {

namespace {
std::string singerLine(const SingerSnapshot& singer) {
    const int boost = int(std::floor(singer.vocalGainDB));
    return "Microphone " + std::to_string(singer.id + 1) + ": " + singer.name + " \u00B7 " +
           (singer.muted ? "Muted" : "Live \u00B7 +" + std::to_string(boost) + " dB");
}

const SingerSnapshot* find(const std::vector<SingerSnapshot>& singers, std::uint32_t id) {
    auto it = std::find_if(singers.begin(), singers.end(), [&](const SingerSnapshot& s) { return s.id == id; });
    return it == singers.end() ? nullptr : &*it;
}
}  // namespace

HeadlessHost::HeadlessHost(std::shared_ptr<HostModel> model, Format format, std::ostream& out)
    : model_(std::move(model)), format_(format), out_(out), retryDelay_(model_->options().firstRetry, model_->options().longestRetry) {
    startRetry_.setSingleShot(true);
    connect(&startRetry_, &QTimer::timeout, this, &HeadlessHost::tryStart);
    connect(&roomEnding_, &HostEnding::finished, this, &HeadlessHost::finished);
    connect(model_.get(), &HostModel::snapshotChanged, this, &HeadlessHost::showSnapshot);
    connect(model_.get(), &HostModel::joinURIChanged, this, &HeadlessHost::showSnapshot);
    // In JSON mode standard output carries only the JSON lines; the account goes to standard error.
    connect(model_.get(), &HostModel::outputNotice, this, [this](const QString& text) {
        (format_ == Format::text ? out_ : std::cerr) << text.toStdString() << std::endl;
    });
    connect(model_.get(), &HostModel::browserNotice, this, [this](const QString& text) {
        (format_ == Format::text ? out_ : std::cerr) << text.toStdString() << std::endl;
    });
    if (format_ == Format::text) {
        connect(model_.get(), &HostModel::advertisingChanged, this, &HeadlessHost::showAdvertising);
        connect(model_.get(), &HostModel::speakerChanged, this, &HeadlessHost::showSpeaker);
    }
}

void HeadlessHost::start() {
    if (format_ == Format::text) showSpeaker();
    connect(&playerPoll_, &QTimer::timeout, this, &HeadlessHost::pollPlayer);
    playerPoll_.start(std::chrono::seconds(2));
    tryStart();
    pollPlayer();
}

void HeadlessHost::showDiagnostics() {
    // Each second the buffer report, and the output's totals whenever they moved: a hole in the
    // voice shows up in the second it happened.
    connect(model_.get(), &HostModel::outputDiagnostics, this, [this](const QString& text) {
        std::cerr << text.toStdString() << std::endl;
        std::string totals = outputTotals();
        if (totals != shownTotals_) {
            std::cerr << totals << std::endl;
            shownTotals_ = std::move(totals);
        }
    });
}

std::string HeadlessHost::outputTotals() const {
    const auto& renderer = model_->renderer();
    if (!renderer) return {};
    std::uint64_t events = 0, holeFrames = 0, starved = 0, concealed = 0, skipped = 0, late = 0, dropped = 0;
    for (std::uint32_t slot = 0; slot < VoiceEngine::slotCount; ++slot) {
        const auto figures = renderer->engine().figures(slot);
        events += figures.holeEvents;
        holeFrames += figures.holeFrames;
        starved += figures.starvedFrames;
        concealed += figures.concealedFrames;
        skipped += figures.skippedFrames;
        late += figures.latePackets;
        dropped += figures.droppedPackets;
    }
    // Every stretch a live singer did not play as sent is a hole (concealed, skipped or waiting
    // again), whatever moved it; the counters after it say which.
    return "Voice output totals: " + std::to_string(events) + " hole events, " + std::to_string(holeFrames / 48) +
           " hole ms, " + std::to_string(starved) + " starved frames, " + std::to_string(renderer->underflows()) +
           " underflows, " + std::to_string(concealed) + " concealed frames, " + std::to_string(skipped) +
           " skipped frames, " + std::to_string(late) + " late packets, " + std::to_string(dropped) +
           " dropped packets";
}

void HeadlessHost::pollPlayer() {
    // Only the singers see the player's state here: while no room is open (waiting for a sound
    // server) there is nobody to tell, and the room's own state line stays as it is.
    if (!model_->renderer()) return;
    // Nobody can press the button that enables the player's controls here: a running player is
    // enabled as soon as it is seen. A player that is not running is never started from here.
    if (!model_->spotify()->hasAccess()) model_->enableSpotify(false);
    else model_->refreshSpotify();
}

void HeadlessHost::tryStart() {
    if (ending_) return;
    model_->start();
    if (model_->renderer()) {
        retryDelay_.reset();
        return;
    }
    // No output yet (no sound server answers): the message says so once; keep trying.
    startRetry_.start(retryDelay_.next());
}

void HeadlessHost::end() {
    if (ending_) return;
    ending_ = true;
    // What the voice output went through, for whoever watches the host (on standard error, so that
    // standard output keeps its one closing line).
    if (const std::string totals = outputTotals(); !totals.empty()) std::cerr << totals << std::endl;
    startRetry_.stop();
    playerPoll_.stop();
    roomEnding_.end();
}

void HeadlessHost::showSnapshot() {
    const HostSnapshot& now = model_->snapshot();
    const std::string link = now.code.empty() ? std::string() : model_->joinURI();
    const std::string browserLink = model_->browserURI();
    if (format_ == Format::json) {
        // While ending, one closing line: the page closing before the room is part of the end.
        if (ending_ && now.message != "Session ended") return;
        if (now == shown_ && link == shownLink_ && browserLink == shownBrowserLink_) return;
        auto object = hostSnapshotToJson(now);
        object["joinURI"] = link;
        object["browserURI"] = browserLink;
        object["browserFingerprint"] = model_->browserSingers().fingerprint();
        shownBrowserLink_ = browserLink;
        out_ << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    } else {
        showText(now);
    }
    shown_ = now;
    shownLink_ = link;
}

void HeadlessHost::showText(const HostSnapshot& now) {
    if (now.message != shown_.message) out_ << now.message << std::endl;
    showJoinLink(now);
    for (const auto& singer : now.singers) {
        const SingerSnapshot* before = find(shown_.singers, singer.id);
        if (!before || before->name != singer.name || before->muted != singer.muted ||
            before->vocalGainDB != singer.vocalGainDB)
            out_ << singerLine(singer) << std::endl;
    }
    for (const auto& old : shown_.singers)
        if (!find(now.singers, old.id)) out_ << "Microphone " << old.id + 1 << ": Not connected" << std::endl;
    if (now.playback.title != shown_.playback.title || now.playback.artist != shown_.playback.artist ||
        now.playback.isPlaying != shown_.playback.isPlaying)
        out_ << "Now playing: " << now.playback.title
             << (now.playback.artist.empty() ? "" : " \u2014 " + now.playback.artist) << std::endl;
}

void HeadlessHost::showJoinLink(const HostSnapshot& now) {
    if (!now.running) linkCode_.clear();  // a new room's first code renews nothing
    // Not before the join link's host is known (DNS-SD's word on this machine's name).
    if (now.code.empty() || now.port == 0 || !model_->hostNameSettled()) return;
    const std::string link = model_->joinURI();
    const std::string browserLink = model_->browserURI();
    if (link != shownLink_) {
        if (!linkCode_.empty() && now.code != linkCode_) {
            // Every code admits one singer, and none lives longer than two minutes.
            if (now.singers.size() > linkSingers_) out_ << "New pairing code: a singer joined." << std::endl;
            else if (now.singers.size() < linkSingers_) out_ << "New pairing code: a singer left." << std::endl;
            else out_ << "New pairing code: the last one expired after 120 s." << std::endl;
        }
        linkCode_ = now.code;
        linkSingers_ = now.singers.size();
        out_ << "\nPairing code: " << now.code << "\nJoin link:    " << link << "\n\n" << terminalQRCode(link) << std::endl;
        // Once: which address stands in the link where no name is published.
        const std::string note = HostViewLogic::joinLinkHostNote(model_->hostNamePublished(), model_->hostAddress());
        if (note != shownHostNote_) {
            shownHostNote_ = note;
            if (!note.empty()) out_ << note << "\n" << std::endl;
        }
    }
    // The page's link follows the same code; it comes a moment later the first time, once the
    // page's port is open.
    if (browserLink != shownBrowserLink_) {
        shownBrowserLink_ = browserLink;
        if (!browserLink.empty())
            out_ << "Sing from a phone: scan this with the phone's camera, or open\n  " << browserLink << "\n\n"
                 << terminalQRCode(browserLink) << std::endl;
    }
    const auto& browser = model_->browserSingers();
    if (!browserLink.empty() && !browser.fingerprint().empty() && browser.fingerprint() != shownFingerprint_) {
        // Once: the phone warns about the certificate, and this is how to tell it is ours.
        shownFingerprint_ = browser.fingerprint();
        out_ << "The phone's browser warns that the connection is not private: the page uses this\n"
             << "computer's own certificate. Its SHA-256 fingerprint is\n  " << shownFingerprint_ << "\n"
             << std::endl;
    }
    if (browserLink.empty() && !browser.error().empty() && browser.error() != shownBrowserError_) {
        shownBrowserError_ = browser.error();
        out_ << shownBrowserError_ << std::endl;
    }
}

void HeadlessHost::showAdvertising() {
    const auto& advertising = model_->advertising();
    if (!advertising) return;
    const std::string line = advertising->name
                                 ? "Advertised on the local network as \u201C" + *advertising->name + "\u201D."
                                 : "DNS-SD advertising failed (" + advertising->error +
                                       "); the join link and the code still work.";
    if (line == shownAdvertising_) return;
    shownAdvertising_ = line;
    out_ << line << std::endl;
}

void HeadlessHost::showSpeaker() {
    const auto& speaker = model_->speaker();
    std::string line = "Speaker: System default output";
    if (speaker) {
        const auto labels = SpeakerChoice::labels(model_->speakers());
        const auto label = labels.find(speaker->uid);
        line = "Speaker: " + (label != labels.end() ? label->second : speaker->name);
    }
    if (line == shownSpeaker_) return;
    shownSpeaker_ = line;
    out_ << line << std::endl;
}

}  // namespace quaverly
