#include "web/BrowserSinger.h"

#include <QTimer>
#include <array>
#include <span>
#include <variant>
#include <vector>

#include "session/SessionClient.h"
#include "web/PageMessage.h"
#include "web/SingerProof.h"

namespace quaverly {

namespace {
constexpr char expiredText[] = "This pairing code has expired. Scan the QR code on the computer again.";
constexpr char wrongCodeText[] =
    "This link does not hold the room's pairing code. Scan the QR code on the computer again.";
constexpr char fullText[] = "Two singers are already in the room. Try again when one of them leaves.";
constexpr char timeoutText[] = "The page did not answer in time. Reload the page to try again.";
constexpr char audioFirstText[] = "Audio arrived before the pairing proof; the connection was closed.";
constexpr char leftText[] = "You left the room.";

bool isTeardown(const ClientSnapshot& s) {
    return !s.isReady && s.message != SessionClient::connectingText;
}
}  // namespace

std::shared_ptr<BrowserSinger> BrowserSinger::make(QWebSocket* socket, Hooks hooks) {
    return std::shared_ptr<BrowserSinger>(new BrowserSinger(socket, std::move(hooks)));
}

BrowserSinger::BrowserSinger(QWebSocket* socket, Hooks hooks) : socket_(socket), hooks_(std::move(hooks)) {
    peer_ = socket->peerAddress().toString();
    // A page sends small control messages and 492-byte audio frames: nothing larger is read.
    socket->setMaxAllowedIncomingFrameSize(4096);
    socket->setMaxAllowedIncomingMessageSize(4096);
}

BrowserSinger::~BrowserSinger() {
    if (client_) client_->disconnect();
    if (socket_) {
        QObject::disconnect(socket_, nullptr, nullptr, nullptr);
        socket_->abort();
        socket_->deleteLater();
    }
}

void BrowserSinger::start() {
    std::weak_ptr<BrowserSinger> weak = weak_from_this();
    QObject::connect(socket_, &QWebSocket::textMessageReceived, socket_, [weak](const QString& text) {
        if (auto self = weak.lock()) self->onText(text);
    });
    QObject::connect(socket_, &QWebSocket::binaryMessageReceived, socket_, [weak](const QByteArray& bytes) {
        if (auto self = weak.lock()) self->onBinary(bytes);
    });
    QObject::connect(socket_, &QWebSocket::disconnected, socket_, [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->client_) self->client_->disconnect();  // says "leave" to the room
        self->phase_ = Phase::over;
        self->closeSocket();
    });
    nonce_ = SingerProof::freshNonce();
    sendText(challengeMessage(nonce_));
    QTimer::singleShot(proofDeadlineMs, socket_, [weak] {
        auto self = weak.lock();
        if (self && self->phase_ == Phase::awaitingProof) self->refuse("timeout", timeoutText);
    });
}

void BrowserSinger::end(const std::string& message) {
    if (phase_ == Phase::over) return;
    if (client_) client_->disconnect();
    phase_ = Phase::over;
    sendText(endedMessage(message));
    closeSocket();
}

void BrowserSinger::onText(const QString& text) {
    if (phase_ == Phase::over) return;
    const QByteArray utf8 = text.toUtf8();
    auto message = parsePageMessage(std::string_view(utf8.constData(), std::size_t(utf8.size())));
    if (!message) {
        refuse("protocol", "The page sent a message the computer does not understand (" + message.error() + ").");
        return;
    }
    if (phase_ == Phase::awaitingProof) {
        if (const auto* proof = std::get_if<PageProof>(&*message)) onProof(*proof);
        else refuse("protocol", "The page must prove the pairing code first.");
        return;
    }
    if (std::holds_alternative<PageProof>(*message)) {
        refuse("protocol", "The page proved the pairing code twice.");
        return;
    }
    if (std::holds_alternative<PageLeave>(*message)) {
        hooks_.notice("Browser singer \u201C" + name_ + "\u201D left.");
        finish(endedMessage(leftText));
        return;
    }
    // Controls before the room has let the singer in have nothing to act on.
    if (phase_ != Phase::joined || !client_) return;
    if (const auto* mute = std::get_if<PageMute>(&*message)) client_->setMuted(mute->muted);
    else if (const auto* gain = std::get_if<PageGain>(&*message)) client_->setVocalGain(gain->db);
    else if (const auto* playback = std::get_if<PagePlayback>(&*message)) client_->sendPlayback(playback->action);
}

void BrowserSinger::onBinary(const QByteArray& bytes) {
    if (phase_ == Phase::over) return;
    if (phase_ == Phase::awaitingProof) {
        refuse("protocol", audioFirstText);
        return;
    }
    auto frame = parsePageAudioFrame(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                               std::size_t(bytes.size())));
    if (!frame) {
        refuse("protocol", "The page sent an audio frame of the wrong size.");
        return;
    }
    // Frames that overtake the room's welcome are the page's haste, not an error.
    if (phase_ == Phase::joined) onAudio(*frame);
}

void BrowserSinger::onAudio(const PageAudioFrame& frame) {
    // A frame must be newer than the last one: repeats and stale frames are dropped.
    if (lastSequence_ && std::int32_t(frame.sequence - *lastSequence_) <= 0) return;
    if (nextFrame_ && frame.frameIndex < *nextFrame_) return;
    if (nextFrame_ && frame.frameIndex > *nextFrame_) {
        // The page dropped what it could not send in time (or paused): the room hears the gap
        // where it was, and what follows on time. A long pause needs no bridging: the room's
        // buffer starts over by itself.
        const std::uint64_t gap = frame.frameIndex - *nextFrame_;
        if (gap <= longestBridgedGap) client_->skip(gap);
    }
    lastSequence_ = frame.sequence;
    nextFrame_ = frame.frameIndex + PageAudioFrame::frameCount;
    std::array<float, PageAudioFrame::frameCount> samples;
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(frame.samples[i]) / 32768.0f;
    client_->send(samples);
}

void BrowserSinger::onProof(const PageProof& proof) {
    const auto result = hooks_.check(nonce_, proof.mac);
    switch (result.match) {
        case RoomCodes::Match::none: refuse("wrongCode", wrongCodeText); return;
        case RoomCodes::Match::stale: refuse("expiredCode", expiredText); return;
        case RoomCodes::Match::full: refuse("full", fullText); return;
        case RoomCodes::Match::current: break;
    }
    name_ = proof.name.empty() ? std::string("Singer") : proof.name;
    phase_ = Phase::joining;
    client_ = SessionClient::make();
    // The page's audio comes over TCP: after a stall it arrives in a burst, all of which the room
    // can still use (its buffer takes late audio). Up to 200 ms of it is forwarded at once.
    client_->setAudioSendLimit(40);
    const std::uint64_t generation = ++clientGeneration_;
    std::weak_ptr<BrowserSinger> weak = weak_from_this();
    auto post = hooks_.post;
    client_->onSnapshot = [weak, generation, post](const ClientSnapshot& snapshot) {
        post([weak, generation, snapshot] {
            auto self = weak.lock();
            if (self && self->clientGeneration_ == generation) self->onSnapshot(snapshot);
        });
    };
    // The room's control listener is on this machine: loopback keeps the hop off the network.
    client_->connect(SessionClientEndpoint::hostAndPort("127.0.0.1", result.invite->port), result.invite->code, name_);
}

void BrowserSinger::onSnapshot(const ClientSnapshot& snapshot) {
    if (phase_ == Phase::over) return;
    if (isTeardown(snapshot)) {
        if (phase_ == Phase::joining) {
            // The room turned the singer away after the proof: the code was taken by another
            // singer a moment before, or both slots filled, or the room closed.
            if (snapshot.message == "Session full") refuse("full", fullText);
            else if (snapshot.failure == ClientFailure::handshakeFailed ||
                     snapshot.failure == ClientFailure::connectionRefused)
                refuse("expiredCode", expiredText);
            else refuse("joinFailed", snapshot.message);
        } else {
            hooks_.notice("Browser singer \u201C" + name_ + "\u201D is out of the room: " + snapshot.message);
            phase_ = Phase::over;
            sendText(endedMessage(snapshot.message));
            closeSocket();
        }
        return;
    }
    if (phase_ == Phase::joining && snapshot.isReady) {
        phase_ = Phase::joined;
        hooks_.notice("Browser singer \u201C" + name_ + "\u201D joined from " + peer_.toStdString() + ".");
    }
    sendText(statusMessage(snapshot));
}

void BrowserSinger::refuse(const std::string& reason, const std::string& message) {
    hooks_.notice("Browser singer refused (" + peer_.toStdString() + "): " + message);
    finish(refusedMessage(reason, message));
}

void BrowserSinger::finish(const std::string& finalMessage) {
    if (client_) client_->disconnect();
    phase_ = Phase::over;
    sendText(finalMessage);
    closeSocket();
}

void BrowserSinger::sendText(const std::string& text) {
    if (socket_ && socket_->state() == QAbstractSocket::ConnectedState)
        socket_->sendTextMessage(QString::fromStdString(text));
}

void BrowserSinger::closeSocket() {
    if (socket_ && socket_->state() != QAbstractSocket::UnconnectedState) {
        if (!closing_) {
            closing_ = true;
            socket_->close(QWebSocketProtocol::CloseCodeNormal);
            // A page that never answers the close is not waited for.
            std::weak_ptr<BrowserSinger> weak = weak_from_this();
            QTimer::singleShot(2000, socket_, [weak] {
                auto self = weak.lock();
                if (!self || !self->socket_) return;
                self->socket_->abort();
                self->closeSocket();
            });
        }
        if (socket_->state() != QAbstractSocket::UnconnectedState) return;
    }
    if (finishedReported_) return;
    finishedReported_ = true;
    // The server drops this object later, never from inside one of its own socket handlers.
    auto finished = hooks_.finished;
    hooks_.post([finished] { finished(); });
}

}  // namespace quaverly
