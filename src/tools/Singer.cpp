/*
 * Carries one voice from its source to the room and decides when to quit. A microphone, or a pacer
 * fed by a file or a tone, calls onVoice(), which measures the level and passes samples to the
 * client only while the last snapshot says ready and unmuted. Snapshots drive the rest:
 * onSnapshot() replaces the shared status_, applies the join options once, starts or stops the
 * pacer and ends the event loop when the connection is over. leave() therefore only asks for a
 * disconnect, and the exit status comes from the snapshot that follows.
 */
#include "tools/Singer.h"

#include <QCoreApplication>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

#include "tools/SingerCapture.h"
#include "tools/SoundFile.h"
#include "tools/VoicePacer.h"

namespace quaverly {

namespace {

constexpr int refreshIntervalMs = 50;
constexpr float toneAmplitude = 0.5f;
constexpr float silentBelow = 1e-5f;  // -100 dBFS

// The client says "Connection lost" whenever the control channel ends, joined or not (the
// singer's device words it so); a connection that never got as far as the room is said as such,
// with its cause in the same line.
std::string couldNotConnect(std::optional<ClientFailure> failure) {
    std::string cause = failure ? std::string(clientFailureText(*failure))
                                : std::string("The connection ended before the room answered.");
    // The cause follows a colon, so it starts in lower case: "Could not connect: the connection
    // ended before the room answered." The cast is needed because tolower() is undefined for
    // negative char values.
    cause.front() = char(std::tolower(static_cast<unsigned char>(cause.front())));
    return "Could not connect: " + cause;
}

}  // namespace

// The display is held by reference and must outlive the Singer.
Singer::Singer(SingerOptions options, SessionClientEndpoint endpoint, SingerDisplay& display)
    : options_(std::move(options)), endpoint_(std::move(endpoint)), display_(display), client_(SessionClient::make()) {
    ticker_.setInterval(refreshIntervalMs);
    QObject::connect(&ticker_, &QTimer::timeout, this, [this] {
        countTime();
        refresh();
    });
}

// The sources that call into this object go first, then the client they use. In the default order
// status_, declared after them, would be destroyed while they could still call back.
Singer::~Singer() {
    keys_.reset();
    pacer_.reset();
    capture_.reset();
    client_.reset();
}

int Singer::run() {
    if (auto failure = openVoice()) {
        // Said as the status, which every display shows (the JSON one has no event lines).
        status_.snapshot.message = *failure;
        display_.show(status_);
        return 1;
    }
    if (!options_.json && SingerKeys::available())
        keys_ = std::make_unique<SingerKeys>([this](SingerKeys::Command command) { onKey(command); });
    client_->onSnapshot = [this](const ClientSnapshot& snapshot) { onSnapshot(snapshot); };
    client_->connect(endpoint_, options_.code, options_.name);
    // Started with the ticker, because countTime() calls restart(), which needs a running timer.
    sinceTick_.start();
    ticker_.start();
    return QCoreApplication::exec();
}

// Only the microphone starts here, so a missing input is reported before the room is contacted.
// The pacers are built but stay idle until onSnapshot() or followLive() starts them.
std::optional<std::string> Singer::openVoice() {
    auto sink = [this](std::span<const float> samples) { onVoice(samples); };
    switch (options_.voice) {
    case SingerOptions::Voice::microphone: {
        capture_ = std::make_unique<SingerCapture>(options_.input, sink);
        if (auto failure = capture_->start()) return failure;
        capture_->onFault = [this](const std::string& text) { onCaptureFault(text); };
        // The voice stays muted when the input returns; the singer has to unmute it.
        capture_->onBack = [this] {
            status_.notice = "The input \"" + capture_->description() + "\" is back: press m to sing.";
            refresh();
        };
        status_.input = capture_->description();
        return std::nullopt;
    }
    case SingerOptions::Voice::file: {
        auto sound = SoundFile::load(options_.file);
        if (!sound) return sound.error();
        fileSamples_ = std::move(sound->samples);
        status_.input = options_.file + (sound->fileRate != SoundFile::sampleRate
                                             ? " (" + std::to_string(sound->fileRate) + " Hz, converted)"
                                             : std::string());
        pacer_ = std::make_unique<VoicePacer>(
            [this](std::span<float> chunk) {
                for (float& sample : chunk) {
                    // The position outlives the chunk, so a pause resumes in place. Looping a
                    // 1,000-sample file in 240-sample chunks, the fifth chunk takes samples 960 to
                    // 999, then 0 to 199.
                    if (filePosition_ == fileSamples_.size()) {
                        if (!options_.loop) return false;
                        filePosition_ = 0;
                    }
                    sample = fileSamples_[filePosition_++];
                }
                return true;
            },
            sink);
        pacer_->onEnded = [this] {
            status_.notice = "The file has ended.";
            refresh();
            leave();
        };
        return std::nullopt;
    }
    case SingerOptions::Voice::tone: {
        toneStep_ = 2.0 * std::numbers::pi * options_.toneHertz / VoicePacer::sampleRate;
        status_.input = "a tone of " + std::to_string(int(std::lround(options_.toneHertz))) + " Hz";
        pacer_ = std::make_unique<VoicePacer>(
            [this](std::span<float> chunk) {
                for (float& sample : chunk) {
                    sample = toneAmplitude * float(std::sin(tonePhase_));
                    // Carrying the phase across chunks avoids a click at each border, and wrapping
                    // it at one turn keeps its precision however long the tone runs.
                    tonePhase_ = std::fmod(tonePhase_ + toneStep_, 2.0 * std::numbers::pi);
                }
                return true;
            },
            sink);
        return std::nullopt;
    }
    }
    return std::nullopt;
}

void Singer::onSnapshot(const ClientSnapshot& snapshot) {
    // Taken before status_ is overwritten; afterwards the change from muted to live could not be
    // seen.
    const bool wasLive = status_.snapshot.isReady && !status_.snapshot.isMuted;
    status_.snapshot = snapshot;
    if (snapshot.isReady) {
        if (!joined_) {
            joined_ = true;
            display_.say("Joined as " + SingerDisplay::slotName(snapshot.slot.value_or(0)));
            boostTarget_ = snapshot.vocalGainDB;
            if (options_.boostDB) {
                boostTarget_ = *options_.boostDB;
                client_->setVocalGain(boostTarget_);
            }
            if (options_.unmute) client_->setMuted(false);
            // A tone runs from the start, for the level meter; a file waits for the voice to be
            // heard (followLive).
            else if (options_.voice == SingerOptions::Voice::tone && pacer_ && !leaving_) pacer_->start();
        }
        // With no boost request pending, the host's value is the one to step from.
        if (snapshot.acknowledgedGainRevision == snapshot.requestedGainRevision) boostTarget_ = snapshot.vocalGainDB;
        if (!snapshot.isMuted && !wasLive) {
            // With an unmute requested the tone starts only now, so that onVoice() does not
            // discard its beginning while muted.
            if (!wentLive_ && options_.voice == SingerOptions::Voice::tone && pacer_ && !pacer_->isRunning() &&
                !leaving_)
                pacer_->start();
            wentLive_ = true;
        }
        followLive();
        display_.show(status_);
        return;
    }
    if (snapshot.message == SessionClient::connectingText) {
        display_.show(status_);
        return;
    }

    // Not ready and not connecting: the connection has ended.
    ticker_.stop();
    if (pacer_) pacer_->stop();
    if (capture_) capture_->stop();
    // Only a connection lost before joining is reworded. Its cause is then part of the message, so
    // the separate "Cause" line is left out.
    const bool neverJoined = !joined_ && snapshot.message == SessionClient::connectionLostText;
    if (neverJoined) status_.snapshot.message = couldNotConnect(snapshot.failure);
    display_.show(status_);
    if (snapshot.failure && !neverJoined) display_.say("Cause: " + std::string(clientFailureText(*snapshot.failure)));
    if (joined_) display_.say("Sent " + std::to_string(snapshot.packetsSent) + " audio packets");
    // 0 needs both our own leave() and an orderly disconnect; a connection lost while leaving
    // still gives 1.
    QCoreApplication::exit(leaving_ && snapshot.message == SessionClient::disconnectedText ? 0 : 1);
}

void Singer::followLive() {
    // A sound file plays only while it is heard: muted, it keeps its place, and going live
    // starts it there (from its beginning the first time).
    if (options_.voice != SingerOptions::Voice::file || !pacer_) return;
    const bool live = status_.snapshot.isReady && !status_.snapshot.isMuted && !leaving_;
    if (live && !pacer_->isRunning()) pacer_->start();
    else if (!live && pacer_->isRunning()) pacer_->stop();
}

void Singer::onVoice(std::span<const float> samples) {
    for (float sample : samples) levelPeak_ = std::max(levelPeak_, std::fabs(sample));
    const ClientSnapshot& s = status_.snapshot;
    // Samples that arrive while muted, or after leave(), count for the level meter only.
    if (leaving_ || !s.isReady || s.isMuted) return;
    client_->send(samples);
    liveFrames_ += samples.size();
    // Live time is counted in samples and muted time by the clock: 7 s sent plus 3 s muted reach
    // --seconds 10. The small tolerance absorbs rounding in the sum.
    if (options_.seconds && double(liveFrames_) / VoicePacer::sampleRate + mutedSeconds_ >= *options_.seconds - 1e-9)
        leave();
}

void Singer::countTime() {
    // Restarted on every tick, even when nothing is counted, so that a live or unjoined stretch is
    // not added later.
    const double elapsed = double(sinceTick_.restart()) / 1000.0;
    const ClientSnapshot& s = status_.snapshot;
    // While the asked-for unmute is on its way, time does not count: the voice will.
    const bool awaitingUnmute = options_.unmute && !wentLive_ && !status_.notice;
    // A notice lifts the wait for the unmute: a microphone that failed before going live would
    // otherwise hold the clock still.
    if (!options_.seconds || leaving_ || !s.isReady || !s.isMuted || awaitingUnmute) return;
    mutedSeconds_ += elapsed;
    if (double(liveFrames_) / VoicePacer::sampleRate + mutedSeconds_ >= *options_.seconds) leave();
}

void Singer::refresh() {
    status_.inputLevelDB.reset();
    // Silence leaves the level empty, since log10(0) is minus infinity. A peak of 0.5 gives about
    // -6 dB.
    if (levelPeak_ > silentBelow) status_.inputLevelDB = 20.0f * std::log10(levelPeak_);
    levelPeak_ = 0;
    display_.show(status_);
}

void Singer::onKey(SingerKeys::Command command) {
    using Command = SingerKeys::Command;
    const ClientSnapshot& s = status_.snapshot;
    switch (command) {
    case Command::leave: leave(); return;
    case Command::toggleMute:
        if (s.isReady) client_->setMuted(!s.isMuted);
        return;
    case Command::boostUp:
    case Command::boostDown:
        if (!s.isReady) return;
        // Steps from the wanted value, not the confirmed one: two quick presses at 12 dB ask for
        // 13, then 14.
        boostTarget_ = std::clamp(boostTarget_ + (command == Command::boostUp ? 1.0f : -1.0f), 0.0f, 24.0f);
        client_->setVocalGain(boostTarget_);
        return;
    case Command::previous: client_->sendPlayback(PlaybackAction::previous); return;
    case Command::playPause: client_->sendPlayback(PlaybackAction::playPause); return;
    case Command::next: client_->sendPlayback(PlaybackAction::next); return;
    }
}

void Singer::onCaptureFault(const std::string& text) {
    // Muted rather than sending silence; the room stays joined until the input is back.
    client_->setMuted(true);
    status_.notice = text + " Microphone muted until it is back.";
    refresh();
}

void Singer::leave() {
    if (leaving_) return;
    // Set before the stops and the disconnect, so that samples or snapshots arriving meanwhile
    // send nothing and start no pacer.
    leaving_ = true;
    if (pacer_) pacer_->stop();
    if (capture_) capture_->stop();
    client_->disconnect();
}

}  // namespace quaverly
