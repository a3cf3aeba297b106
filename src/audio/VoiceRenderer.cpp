#include "audio/VoiceRenderer.h"

#include <cmath>
#include <vector>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include "audio/TaskInbox.h"
#include "audio/VoiceDiagnostics.h"
#include "core/Contract.h"
#include "dispatch/RealtimeKit.h"
#include "dispatch/RealtimePriority.h"

namespace quaverly {

namespace {
JitterTarget::Limits jitterLimits(const VoiceRenderer::Options& options) {
    JitterTarget::Limits limits;
    limits.floorNs = double(std::chrono::nanoseconds(options.jitterFloor).count());
    return limits;
}

std::string millisecondsText(std::chrono::microseconds duration) {
    const std::int64_t tenths = (duration.count() + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
    return text + " ms";
}
}  // namespace

std::shared_ptr<VoiceRenderer> VoiceRenderer::create(Options options) {
    return std::make_shared<VoiceRenderer>(Token{}, options);
}

VoiceRenderer::VoiceRenderer(Token, Options options)
    : options_(options),
      engine_(std::make_unique<VoiceEngine>(jitterLimits(options))),
      mainQueue_(new TaskInbox()),
      buffer_(options.streamBuffer),
      asked_(options.streamBuffer),
      bufferPolicy_(options.streamBuffer, options.largestBuffer, options.quietBeforeLowering) {
    QUAVERLY_REQUIRE(QCoreApplication::instance() != nullptr &&
                         QThread::currentThread() == QCoreApplication::instance()->thread(),
                     "a renderer is made on the application's main thread");
}

VoiceRenderer::~VoiceRenderer() {
    stop();
    // No output is left to post to it. The application's own clean-up may be what releases this
    // renderer (a hand-off still queued when the application object went): it deletes the queued
    // events holding the lock that posting takes, so a post from here would wait for ever. Nothing
    // runs the inbox's tasks any more then: it goes at once.
    if ((!QCoreApplication::instance() || QCoreApplication::closingDown()) &&
        mainQueue_->thread() == QThread::currentThread()) {
        delete mainQueue_;
        return;
    }
    // It may be running the task that released this renderer, or this may not be the main thread:
    // let its own thread delete it.
    mainQueue_->deleteLater();
}

std::optional<OutputError> VoiceRenderer::start(float level, std::optional<std::uint32_t> device) {
    QUAVERLY_REQUIRE(!started_ && !stopped_, "a renderer starts once");
    engine_->setLevel(level);
    if (auto error = startOutput(device)) return error;
    started_ = true;
    clock_ = std::make_unique<QTimer>();
    clock_->setInterval(std::chrono::seconds(1));
    QObject::connect(clock_.get(), &QTimer::timeout, mainQueue_, [this] { secondElapsed(); });
    clock_->start();
    notify(describeOutput());
    adoptServersLeast();
    return std::nullopt;
}

void VoiceRenderer::adoptServersLeast() {
    // PipeWire keeps at least three of its smallest requests (16 ms with Debian's settings), more
    // than a small buffer asks for; a step up from the ask would still be granted that least and
    // change nothing. The least it
    // granted becomes the buffer in force and where the policy starts and comes back down to.
    // (PulseAudio grants what is asked, to half a millisecond: nothing changes there.)
    if (!output_ || !output_->onPipeWire()) return;
    const auto granted = output_->grantedBuffer();
    if (!granted || *granted < std::chrono::microseconds(buffer_) + std::chrono::milliseconds(1)) return;
    buffer_ = std::chrono::ceil<std::chrono::milliseconds>(*granted - std::chrono::microseconds(50));
    bufferPolicy_ = OutputBufferPolicy(buffer_, options_.largestBuffer, options_.quietBeforeLowering);
}

std::optional<OutputError> VoiceRenderer::startOutput(std::optional<std::uint32_t> device) {
    ++generation_;
    ++outputStarts_;
    device_ = device;
    asked_ = buffer_;
    PulseOutputStream::Options streamOptions{buffer_, streamRequest(), options_.watchdog, options_.readyTimeout};
    output_ = std::make_unique<PulseOutputStream>(*engine_, streamOptions);
    if (auto error = output_->start(device)) {
        output_.reset();
        return error;
    }
    if (output_->scheduling() == PulseOutputStream::Scheduling::realtime) realtime_ = Realtime::scheduler;
    else if (RealtimeKit::makeThreadRealtime(output_->callbackThreadID(), RealtimePriority::outputCallback))
        realtime_ = Realtime::realtimeKit;
    else realtime_ = Realtime::none;
    return std::nullopt;
}

std::optional<OutputError> VoiceRenderer::setDevice(std::optional<std::uint32_t> device) {
    QUAVERLY_REQUIRE(started_ && !stopped_, "only a started renderer switches its output");
    ++generation_;
    dropOutput();  // no callback runs after this; packets wait in the queues meanwhile
    if (auto error = startOutput(device)) return error;
    adoptServersLeast();
    return std::nullopt;
}

void VoiceRenderer::stop() {
    if (stopped_) return;
    stopped_ = true;
    ++generation_;
    clock_.reset();
    dropOutput();
}

void VoiceRenderer::dropOutput() {
    if (output_) pastUnderflows_ += output_->underflows();
    output_.reset();
}

bool VoiceRenderer::isRunning() const { return output_ && output_->isRunning(); }

void VoiceRenderer::notify(const std::string& text) {
    if (onNotice) onNotice(text);
}

std::string VoiceRenderer::describeOutput() const {
    std::string text = "Voice output: " + bufferInForceText(" buffer") + ", adaptive jitter buffer (at least " +
                       std::to_string(options_.jitterFloor.count()) + " ms), ";
    switch (realtime_) {
    case Realtime::scheduler: text += "real-time priority"; break;
    case Realtime::realtimeKit: text += "real-time priority through RealtimeKit"; break;
    case Realtime::none: text += "normal priority (real-time scheduling was refused)"; break;
    }
    return text;
}

std::string VoiceRenderer::bufferInForceText(std::string_view noun) const {
    // What the sound server granted, which is not always what was asked: it keeps at least two
    // requests' worth and a little more (5 ms asked 5 ms at a time becomes 10.5 ms), and may keep
    // less than a large buffer asked for.
    const auto granted = grantedBuffer();
    if (!granted) return std::to_string(buffer_.count()) + " ms" + std::string(noun);
    std::string text = millisecondsText(*granted) + std::string(noun);
    if (std::chrono::abs(*granted - std::chrono::microseconds(asked_)) >= std::chrono::milliseconds(1))
        text += " (asked for " + std::to_string(asked_.count()) + " ms)";
    return text;
}

void VoiceRenderer::secondElapsed() {
    // Everything here comes from figures and flags the callback's thread publishes; nothing touches
    // its state, and it never posts anything itself.
    if (output_ && !output_->isRunning() && stopReported_ != generation_) {
        stopReported_ = generation_;
        // Reported from a task of its own: the owner may let go of this renderer (and its timer)
        // from inside the report. It still has to belong to the current output.
        mainQueue_->post([weak = weak_from_this(), generation = generation_] {
            auto self = weak.lock();
            if (!self || self->generation_ != generation || self->isRunning()) return;
            auto callback = self->onOutputStopped;
            if (callback) callback();
        });
    }

    std::vector<VoiceDiagnostics::Slot> voices;
    for (std::uint32_t slot = 0; slot < VoiceEngine::slotCount; ++slot) {
        const auto figures = engine_->figures(slot);
        if (figures.active) voices.push_back({slot, figures.bufferedFrames, figures.delayMicros, figures.targetMicros,
                                                figures.networkMicros, figures.callbackMicros, figures.holeMicros});
    }
    if (onDiagnostics && !voices.empty()) onDiagnostics(VoiceDiagnostics::text(voices));

    // The server's underflows move the output buffer (a late packet is the jitter buffer's
    // business); a quiet while brings it back down.
    const std::uint64_t underflowCount = underflows();
    const auto fresh = unsigned(std::min<std::uint64_t>(underflowCount - lastUnderflows_, 1000));
    lastUnderflows_ = underflowCount;
    if (!isRunning() || changing_) return;
    if (const auto wanted = bufferPolicy_.addSecond(fresh)) changeOutputBuffer(*wanted);
}

void VoiceRenderer::changeOutputBuffer(std::chrono::milliseconds buffer, std::chrono::milliseconds stretch) {
    QUAVERLY_REQUIRE(started_ && !stopped_, "only a started renderer changes its output buffer");
    const auto apply = [this, buffer] {
        const auto before = buffer_;
        engine_->setExtraDelay(0);
        changing_ = false;
        if (!setOutputBuffer(buffer)) {
            bufferPolicy_.refused(before);
            return;
        }
        notify(std::string(buffer > before ? "The sound server ran short of voice; the output buffer is now "
                                           : "The output buffer is back down to ") +
               bufferInForceText("") + ".");
    };
    if (buffer <= buffer_) {
        apply();
        return;
    }
    changing_ = true;
    engine_->setExtraDelay(std::chrono::nanoseconds(buffer - buffer_).count());
    QTimer::singleShot(stretch, mainQueue_, [weak = weak_from_this(), generation = generation_, apply] {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        if (self->generation_ != generation) {  // the output was replaced meanwhile
            self->engine_->setExtraDelay(0);
            self->changing_ = false;
            return;
        }
        apply();
    });
}

bool VoiceRenderer::setOutputBuffer(std::chrono::milliseconds buffer) {
    QUAVERLY_REQUIRE(started_ && !stopped_, "only a started renderer changes its output buffer");
    if (!output_ || !output_->isRunning()) return false;
    if (!output_->setBuffer(buffer, std::min(options_.streamRequest, buffer))) return false;
    buffer_ = asked_ = buffer;
    return true;
}

std::optional<std::string> VoiceRenderer::sinkName() const {
    return output_ ? output_->sinkName() : std::nullopt;
}

std::uint64_t VoiceRenderer::underflows() const { return pastUnderflows_ + (output_ ? output_->underflows() : 0); }

std::uint64_t VoiceRenderer::renderCallbacks() const { return output_ ? output_->renderCallbacks() : 0; }

std::optional<std::chrono::microseconds> VoiceRenderer::grantedBuffer() const {
    return output_ ? output_->grantedBuffer() : std::nullopt;
}

std::optional<std::chrono::microseconds> VoiceRenderer::outputLatency() const {
    return output_ ? output_->latency() : std::nullopt;
}

}  // namespace quaverly
