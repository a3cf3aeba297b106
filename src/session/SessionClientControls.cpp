// The session client's voice boost (revisioned, coalesced) and player commands.
#include <algorithm>
#include <cmath>
#include <limits>

#include "session/BoundedText.h"
#include "session/ControlPipe.h"
#include "session/SessionClient.h"

namespace quaverly {

namespace {
// Timer rounding: a wait this short is no wait.
constexpr double timerResolution = 1e-6;
}  // namespace

void SessionClient::setVocalGain(float vocalGainDB, std::optional<Uuid> intentID) {
    // NaN would pass through the clamp and never compare equal to desiredGain_, so each such call
    // would count as a change and use up a revision.
    if (!std::isfinite(vocalGainDB)) return;
    post([vocalGainDB, intentID](SessionClient& client) { client.setVocalGainOnQueue(vocalGainDB, intentID); });
}

void SessionClient::sendPlayback(PlaybackAction action) {
    post([action](SessionClient& client) { client.sendPlaybackOnQueue(action); });
}

// MARK: boost

void SessionClient::setVocalGainOnQueue(float vocalGainDB, std::optional<Uuid> intentID) {
    // A boost asked for before the connection is ready, or from a host without singer controls, is
    // dropped and not remembered for later.
    if (!state_.isReady || !state_.supportsSingerControls) return;
    const float gain = std::clamp(vocalGainDB, 0.0f, 24.0f);
    const bool changed = gain != desiredGain_;
    if (changed) {
        // Wrapping to 0 would leave every later answer looking already acknowledged, so at the
        // last revision the change is dropped before any state moves.
        if (gainRevision_ == std::numeric_limits<std::uint64_t>::max()) return;
        desiredGain_ = gain;
        ++gainRevision_;
    }
    // An unchanged boost still records its intent ID, paired with the revision already in force,
    // so the caller gets an echo although nothing is sent.
    state_.gainIntentID = intentID;
    state_.requestedGainRevision = gainRevision_;
    state_.controlError.reset();
    // sendGainOrSchedule() publishes on both of its paths, so either branch here gives one
    // snapshot.
    if (changed) sendGainOrSchedule();
    else publish();
}

void SessionClient::sendGainOrSchedule() {
    const double now = clock_->now();
    // With the last send at 10.00 and now at 10.10, the wait is 10.00 + 0.26 - 10.10 = 0.16 s. The
    // initial minus infinity makes the first wait 0.
    double wait = std::max(0.0, lastGainSend_ + gainSendInterval - now);
    if (wait <= timerResolution) wait = 0;
    if (wait > 0) {
        // Changes made meanwhile only move desiredGain_ and gainRevision_: the delayed send
        // carries the latest of both.
        if (!gainSendScheduled_) {
            gainSendScheduled_ = true;
            const Uuid generation = generation_;
            std::weak_ptr<SessionClient> weak = weak_from_this();
            gainTimer_ = clock_->schedule(context_, wait, false, [weak, generation] {
                auto self = weak.lock();
                if (!self || self->generation_ != generation) return;
                // Cleared before the call below: if the timer fired slightly early, that call must
                // be able to schedule the remaining wait.
                self->gainSendScheduled_ = false;
                self->gainTimer_.reset();
                self->sendGainOrSchedule();
            });
        }
    } else {
        lastGainSend_ = now;
        if (pipe_) {
            Message request;
            request.kind = MessageKind::gain;
            request.revision = gainRevision_;
            request.vocalGainDB = desiredGain_;
            pipe_->send(request);
        }
    }
    publish();
}

void SessionClient::handleGainAnswer(const Message& answer) {
    if (!state_.isReady || !state_.supportsSingerControls) return;
    // Answers to superseded requests, and repeats of an applied one, change nothing.
    if (!answer.revision || *answer.revision != gainRevision_ || state_.acknowledgedGainRevision >= *answer.revision)
        return;
    // A malformed boost answer is ignored and the connection stays up, whereas handleMuteAnswer()
    // ends it.
    if (!answer.vocalGainDB || !std::isfinite(*answer.vocalGainDB) || *answer.vocalGainDB < 0.0f ||
        *answer.vocalGainDB > 24.0f)
        return;
    const float value = *answer.vocalGainDB;
    // An answer without a success field counts as accepted.
    if (!answer.success || *answer.success) {
        if (value != desiredGain_) return;
        state_.acknowledgedGainRevision = *answer.revision;
        state_.vocalGainDB = value;
        state_.controlError.reset();
    } else {
        // Refused: the boost falls back to what the host kept.
        state_.acknowledgedGainRevision = *answer.revision;
        state_.vocalGainDB = value;
        // The revision stays as it is, but asking again for the refused boost now counts as a
        // change. If 18 dB is refused at revision 3 and the host kept 12, another request for 18
        // goes out as revision 4.
        desiredGain_ = value;
        if (answer.reason) state_.controlError = boundedText(*answer.reason, boundedReasonLength);
        else state_.controlError.reset();
    }
    publish();
}

// MARK: player commands

void SessionClient::sendPlaybackOnQueue(PlaybackAction action) {
    if (!state_.isReady || !state_.supportsSingerControls || !state_.playback.available) return;
    const std::string requestID = Uuid::random().text();
    pendingPlayback_ = requestID;  // an unanswered earlier request is simply replaced
    state_.controlError.reset();
    publish();
    if (pipe_) {
        Message request;
        request.kind = MessageKind::playback;
        request.action = std::string(playbackActionText(action));
        request.requestID = requestID;
        pipe_->send(request);
    }
}

void SessionClient::handlePlaybackResult(const Message& answer) {
    if (!state_.isReady || !state_.supportsSingerControls) return;
    // An answer without a success field leaves the request pending, so a complete one can still
    // settle it.
    if (!answer.requestID || !pendingPlayback_ || *answer.requestID != *pendingPlayback_ || !answer.success) return;
    // With the ID gone, a repeated answer no longer matches and changes nothing.
    pendingPlayback_.reset();
    if (*answer.success) state_.controlError.reset();
    else state_.controlError = answer.reason ? boundedText(*answer.reason, boundedReasonLength)
                                             : std::string(playbackFailedText);
    // An answer without playback information keeps what the snapshot already shows.
    if (answer.playbackInfo) state_.playback = bounded(*answer.playbackInfo);
    publish();
}

}  // namespace quaverly
