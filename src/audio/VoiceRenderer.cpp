#include "audio/VoiceRenderer.h"

#include <cmath>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "core/Contract.h"

namespace quaverly {

namespace {
constexpr std::chrono::milliseconds tickInterval{5};
constexpr std::int64_t drainChunk = 1024;
}  // namespace

std::shared_ptr<VoiceRenderer> VoiceRenderer::create(Options options) {
    return std::make_shared<VoiceRenderer>(Token{}, options);
}

VoiceRenderer::VoiceRenderer(Token, Options options)
    : options_(options), mix_(rings_[0], rings_[1]), playout_(rings_[0], rings_[1]),
      queue_(new TaskInbox()),
      mainQueue_(new TaskInbox()) {
    QUAVERLY_REQUIRE(QCoreApplication::instance() != nullptr &&
                         QThread::currentThread() == QCoreApplication::instance()->thread(),
                     "a renderer is made on the application's main thread");
    thread_.setObjectName(QStringLiteral("quaverly.playout"));
    queue_->moveToThread(&thread_);
    thread_.start(QThread::TimeCriticalPriority);
}

VoiceRenderer::~VoiceRenderer() {
    // Usually the main thread, but the last owner may be another thread (a packet being handed over
    // while the session ends); never the renderer's own thread, which this waits for.
    QUAVERLY_REQUIRE(QThread::currentThread() != &thread_, "a renderer cannot end on its own thread");
    stop();
    queue_->run([] {});  // whatever was posted before has run: the playout state is ours again
    thread_.quit();
    thread_.wait();
    delete queue_;  // its thread has finished; posts still waiting for it are dropped
    // No output is left to post to it. It may be running the task that released this renderer, or
    // this may not be the main thread: let its own thread delete it.
    mainQueue_->deleteLater();
}

std::optional<OutputError> VoiceRenderer::start(float level, std::optional<std::uint32_t> device) {
    QUAVERLY_REQUIRE(!started_ && !stopped_, "a renderer starts once");
    mix_.setLevel(level);
    if (auto error = startOutput(device)) return error;
    started_ = true;
    queue_->post([this, diagnostics = onDiagnostics] {
        playout_.onDiagnostics = diagnostics;
        timer_ = new QTimer(queue_);
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setInterval(tickInterval);
        QObject::connect(timer_, &QTimer::timeout, queue_, [this] { playout_.tick(); });
        timer_->start();
        playout_.tick();
    });
    return std::nullopt;
}

std::optional<OutputError> VoiceRenderer::startOutput(std::optional<std::uint32_t> device) {
    const std::uint64_t generation = ++generation_;
    ++outputStarts_;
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
    PulseOutputStream::Options streamOptions{options_.streamBuffer, options_.watchdog, options_.readyTimeout};
    output_ = std::make_unique<PulseOutputStream>(mix_, streamOptions, std::move(stoppedByItself));
    if (auto error = output_->start(device)) {
        output_.reset();
        return error;
    }
    return std::nullopt;
}

void VoiceRenderer::enqueue(AudioPacket packet) {
    queue_->post([this, packet = std::move(packet)]() mutable { playout_.enqueue(std::move(packet)); });
}

void VoiceRenderer::setVocalGain(float boostDB, std::uint32_t slot) {
    if (slot >= VoicePlayout::slotCount || !std::isfinite(boostDB)) return;
    queue_->post([this, boostDB, slot] { playout_.setVocalGain(boostDB, slot); });
}

void VoiceRenderer::setPausedOnQueue(bool paused) {
    queue_->run([this, paused] { playout_.setPaused(paused); });
}

std::optional<OutputError> VoiceRenderer::setDevice(std::optional<std::uint32_t> device) {
    QUAVERLY_REQUIRE(started_ && !stopped_, "only a started renderer switches its output");
    setPausedOnQueue(true);  // from here on the tick writes nothing into the rings
    ++generation_;
    output_.reset();  // no render callback runs after this
    drainRings();
    auto error = startOutput(device);
    setPausedOnQueue(false);
    return error;
}

void VoiceRenderer::drainRings() {
    // Safe only while no output reads the rings and the tick writes nothing: this thread is then
    // their only user.
    std::vector<float> scratch(drainChunk);
    for (auto& ring : rings_) {
        while (ring.read(scratch.data(), drainChunk) > 0) {
        }
    }
}

void VoiceRenderer::stop() {
    if (stopped_) return;
    stopped_ = true;
    ++generation_;
    if (started_) {
        queue_->run([this] {
            delete timer_;
            timer_ = nullptr;
        });
    }
    output_.reset();
}

bool VoiceRenderer::isRunning() const { return output_ && output_->isRunning(); }

std::optional<std::string> VoiceRenderer::sinkName() const {
    return output_ ? output_->sinkName() : std::nullopt;
}

std::uint64_t VoiceRenderer::underflows() const { return output_ ? output_->underflows() : 0; }

std::uint64_t VoiceRenderer::renderCallbacks() const { return output_ ? output_->renderCallbacks() : 0; }

std::optional<std::chrono::microseconds> VoiceRenderer::outputLatency() const {
    return output_ ? output_->latency() : std::nullopt;
}

}  // namespace quaverly
