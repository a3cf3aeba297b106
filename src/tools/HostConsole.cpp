/*
 * Connects the room host, the voice renderer and the music player. start() hooks callbacks between
 * them before it opens the room: audio and gain changes flow from host to renderer, while playback
 * requests go to the player and come back as a result and a fresh playback state. Printing is
 * driven by snapshots, since show() compares each one with the last and writes only the
 * differences. The two free functions make the join link and its scannable picture.
 */
#include "HostConsole.h"

#include <qrencode.h>

#include <QHostInfo>
#include <QSettings>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <iostream>

#include "audio/OutputDevices.h"
#include "audio/SpeakerChoice.h"
#include "audio/VoiceRenderer.h"
#include "player/SpotifyController.h"
#include "session/SessionHost.h"

namespace quaverly {

std::string joinLinkFor(const std::string& hostName, std::uint16_t port, const std::string& code) {
    QString host = QString::fromStdString(hostName);
    if (!host.contains('.')) host += QStringLiteral(".local");
    QUrl url;
    url.setScheme(QStringLiteral("quaverly"));
    url.setHost(QStringLiteral("join"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("host"), host);
    query.addQueryItem(QStringLiteral("port"), QString::number(port));
    query.addQueryItem(QStringLiteral("code"), QString::fromStdString(code));
    url.setQuery(query);
    return url.isValid() ? url.toString(QUrl::FullyEncoded).toStdString() : std::string();
}

std::string terminalQRCode(const std::string& text) {
    // Version 0 lets the library pick the smallest symbol that holds the text, and the final 1
    // keeps upper and lower case apart. A null result means the text could not be encoded.
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return {};
    const int width = code->width, margin = 2, size = width + 2 * margin;
    auto dark = [&](int x, int y) {
        x -= margin;
        y -= margin;
        // Coordinates outside the symbol count as light, which draws the border. The lowest bit of
        // a module's byte says whether it is dark.
        return x >= 0 && y >= 0 && x < width && y < width && (code->data[y * width + x] & 1);
    };
    // Two modules per character cell: the upper and lower half blocks, light on dark terminals.
    std::string out;
    // Rows go in pairs. A 29-module symbol has size 33, so 17 text lines come out, and the lower
    // half of the last one (y = 33) lies outside and is light.
    for (int y = 0; y < size; y += 2) {
        for (int x = 0; x < size; ++x) {
            const bool top = dark(x, y), bottom = dark(x, y + 1);
            out += top ? (bottom ? " " : "\u2584") : (bottom ? "\u2580" : "\u2588");
        }
        out += '\n';
    }
    QRcode_free(code);
    return out;
}

HostConsole::HostConsole()
    : host_(SessionHost::make()), renderer_(VoiceRenderer::create()), player_(std::make_shared<SpotifyController>()) {}

// After Ctrl-C, main() has already called stop(), so stop() must bear being run twice.
HostConsole::~HostConsole() { stop(); }

// Reads the saved choice and the speaker list anew on each call, so rerouting after a stopped
// output works from the current devices.
std::optional<std::uint32_t> HostConsole::chosenSpeaker() const {
    QSettings settings(QStringLiteral("Quaverly"), QStringLiteral("Quaverly"));
    std::optional<std::string> saved;
    if (settings.contains(QStringLiteral("voiceSpeakerUID")))
        saved = settings.value(QStringLiteral("voiceSpeakerUID")).toString().toStdString();
    const auto speakers = OutputDevices::speakers();
    const auto chosen = SpeakerChoice::resolve(saved, speakers, OutputDevices::defaultOutputUID());
    if (!chosen) return std::nullopt;
    std::cout << "Speaker: " << chosen->name << std::endl;
    return chosen->deviceID;
}

void HostConsole::start() {
    // A failed output is reported but does not keep the room from opening.
    if (auto error = renderer_->start(1.0f, chosenSpeaker()))
        std::cout << "Audio output unavailable: " << error->description() << std::endl;
    // Weak, because the renderer owns the callback below: a strong pointer in it would keep the
    // renderer alive for ever.
    std::weak_ptr<VoiceRenderer> renderer = renderer_;
    renderer_->onOutputStopped = [this, renderer] {
        std::cout << "The speaker stopped; routing again." << std::endl;
        if (auto r = renderer.lock())
            if (auto error = r->setDevice(chosenSpeaker()))
                std::cout << "Audio output unavailable: " << error->description() << std::endl;
    };

    host_->onSnapshot = [this](const HostSnapshot& snapshot) { show(snapshot); };
    host_->setOnAudio([renderer](const AudioPacket& packet) {
        if (auto r = renderer.lock()) r->enqueue(packet);
    });
    host_->setOnVocalGain([renderer](std::uint32_t slot, float dB) {
        if (auto r = renderer.lock()) r->setVocalGain(dB, slot);
    });
    std::weak_ptr<SpotifyController> player = player_;
    std::weak_ptr<SessionHost> host = host_;
    host_->setOnPlayback([player, host](PlaybackAction action, SessionHost::PlaybackCompletion completion) {
        auto p = player.lock();
        if (!p) return completion(false, std::string("The player is gone"));
        const auto result = p->perform(action);
        // The answer goes out first. The state is then read again at once, rather than up to two
        // seconds later at the next poll.
        completion(result.success, result.message);
        if (auto h = host.lock()) h->updatePlayback(p->refresh());
    });
    player_->checkAccess(true, [this](bool) { refreshPlayback(); });
    QObject::connect(&playerPoll_, &QTimer::timeout, [this] { refreshPlayback(); });
    playerPoll_.start(2000);
    host_->start();
}

void HostConsole::stop() {
    playerPoll_.stop();
    if (host_) host_->stop();
    if (renderer_) renderer_->stop();
}

void HostConsole::refreshPlayback() { host_->updatePlayback(player_->refresh()); }

void HostConsole::show(const HostSnapshot& s) {
    if (s.message != shown_.message) std::cout << s.message << std::endl;
    if (s.port != 0 && (s.code != shown_.code || s.port != shown_.port)) {
        const std::string link = joinLinkFor(QHostInfo::localHostName().toStdString(), s.port, s.code);
        std::cout << "\nPairing code: " << s.code << "\nJoin link:    " << link << "\n"
                  << terminalQRCode(link) << std::endl;
    }
    // Singers are matched by id, not by position, so one leaving does not make the others look
    // changed.
    for (const auto& singer : s.singers) {
        const auto before = std::find_if(shown_.singers.begin(), shown_.singers.end(),
                                         [&](const SingerSnapshot& o) { return o.id == singer.id; });
        if (before == shown_.singers.end() || before->name != singer.name || before->muted != singer.muted ||
            before->vocalGainDB != singer.vocalGainDB)
            std::cout << "Microphone " << singer.id + 1 << ": " << singer.name << " \u00B7 "
                      << (singer.muted ? "Muted" : "Live") << " \u00B7 +" << int(singer.vocalGainDB) << " dB"
                      << std::endl;
    }
    for (const auto& old : shown_.singers)
        if (std::none_of(s.singers.begin(), s.singers.end(), [&](const SingerSnapshot& n) { return n.id == old.id; }))
            std::cout << "Microphone " << old.id + 1 << ": Not connected" << std::endl;
    if (s.playback.title != shown_.playback.title || s.playback.isPlaying != shown_.playback.isPlaying)
        std::cout << "Now playing: " << s.playback.title
                  << (s.playback.artist.empty() ? "" : " \u2014 " + s.playback.artist) << std::endl;
    // Stored last, since the comparisons above need the previous state.
    shown_ = s;
}

}  // namespace quaverly
