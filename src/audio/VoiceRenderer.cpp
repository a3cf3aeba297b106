#include "audio/VoiceRenderer.h"

#include <cmath>
#include <vector>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include "audio/RealtimeKit.h"
#include "audio/TaskInbox.h"
#include "core/Contract.h"

namespace quaverly {

namespace {
constexpr int realtimeKitPriority = 10;
constexpr std::chrono::milliseconds lowLatencyBuffer{5};
}  // namespace

std::shared_ptr<VoiceRenderer> VoiceRenderer::create(Options options) {
    return std::make_shared<VoiceRenderer>(Token{}, options);
}

VoiceRenderer::VoiceRenderer(Token, Options options)
    : options_(options),
      engine_(std::make_unique<VoiceEngine>(options.lowLatency ? VoiceEngine::lowLatencyTargetFrames
                                                               : VoiceEngine::standardTargetFrames)),
      mainQueue_(new TaskInbox()),
      buffer_(options.lowLatency ? lowLatencyBuffer : options.streamBuffer) {
    QUAVERLY_REQUIRE(QCoreApplication::instance() != nullptr &&
                         QThread::currentThread() == QCoreApplication::instance()->thread(),
                     "a renderer is made on the application's main thread");
}

VoiceRenderer::~VoiceRenderer() {
    stop();
    // No output is left to post to it. It may be running the task that released this renderer, or
    // this may not be the main thread: let its own thread delete it.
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
    return std::nullopt;
}

std::optional<OutputError> VoiceRenderer::startOutput(std::optional<std::uint32_t> device) {
    const std::uint64_t generation = ++generation_;
    ++outputStarts_;
    device_ = device;
    std::weak_ptr<VoiceRenderer> weak = weak_from_this();
    // Runs on the output's connection thread: only post. On the main thread the report still has to
    // belong to the current output, which must really have stopped.
    auto stoppedByItself = [inbox = mainQueue_, weak, generation] {
        inbox->post([weak, generation] {
            auto self = weak.lock();
            if (!self || self->generation_ != generation || self->isRunning()) return;
            auto callback = self->onOutputStopped;
            if (callback) callback();
        });
    };
    PulseOutputStream::Options streamOptions{buffer_, streamRequest(), options_.watchdog, options_.readyTimeout};
    output_ = std::make_unique<PulseOutputStream>(*engine_, streamOptions, std::move(stoppedByItself));
    if (auto error = output_->start(device)) {
        output_.reset();
        return error;
    }
    if (output_->scheduling() == PulseOutputStream::Scheduling::realtime) realtime_ = Realtime::scheduler;
    else if (RealtimeKit::makeThreadRealtime(output_->callbackThreadID(), realtimeKitPriority))
        realtime_ = Realtime::realtimeKit;
    else realtime_ = Realtime::none;
    return std::nullopt;
}

std::optional<OutputError> VoiceRenderer::setDevice(std::optional<std::uint32_t> device) {
    QUAVERLY_REQUIRE(started_ && !stopped_, "only a started renderer switches its output");
    ++generation_;
    dropOutput();  // no callback runs after this; packets wait in the queues meanwhile
    return startOutput(device);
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
    std::string text = "Voice output: " + bufferInForceText(" buffer") + ", jitter target " +
                       std::to_string(engine_->targetFrames() * 1000 / 48000) + " ms, ";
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
    const std::int64_t tenths = (granted->count() + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
    text += " ms" + std::string(noun);
    if (std::chrono::abs(*granted - std::chrono::microseconds(buffer_)) >= std::chrono::milliseconds(1))
        text += " (asked for " + std::to_string(buffer_.count()) + " ms)";
    return text;
}

void VoiceRenderer::secondElapsed() {
    // Diagnostics come from the figures the callback publishes; nothing here touches its state.
    std::vector<std::pair<std::uint32_t, std::int64_t>> buffered;
    for (std::uint32_t slot = 0; slot < VoiceEngine::slotCount; ++slot) {
        const auto figures = engine_->figures(slot);
        if (figures.active) buffered.emplace_back(slot, figures.bufferedFrames);
    }
    if (onDiagnostics && !buffered.empty()) onDiagnostics(PlayoutStep::diagnosticsText(buffered));

    // Trouble this second: starvation and the server's underflows.
    const std::uint64_t starved = engine_->starvedFrames();
    const std::uint64_t underflowCount = underflows();
    const std::uint32_t lastMinute = trouble_.addSecond(
        starved > lastStarved_, underflowCount > lastUnderflows_ ? underflowCount - lastUnderflows_ : 0);
    lastStarved_ = starved;
    lastUnderflows_ = underflowCount;
    if (lastMinute > 1 && !fellBack_ && buffer_ < options_.fallbackBuffer && isRunning()) {
        fellBack_ = true;
        buffer_ = options_.fallbackBuffer;
        // The running stream takes the larger buffer without a gap; only when the server will not
        // change it is the stream replaced.
        if (!output_->setBuffer(buffer_, streamRequest())) {
            ++generation_;
            dropOutput();
            if (auto error = startOutput(device_)) {
                notify("Voice output: could not restart with a " + std::to_string(buffer_.count()) +
                       " ms buffer: " + error->description());
                if (onOutputStopped) onOutputStopped();
                return;
            }
        }
        notify("The voice output was interrupted more than once a minute; its buffer is now " +
               bufferInForceText("") + ".");
    }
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
