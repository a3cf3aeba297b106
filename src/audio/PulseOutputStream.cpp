#include "audio/PulseOutputStream.h"

#include <algorithm>
#include <string>

#include <pthread.h>
#include <unistd.h>
#include <sched.h>

#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include "audio/PulseConnection.h"
#include "core/Contract.h"
#include "dispatch/FloatMode.h"
#include "dispatch/RealtimePriority.h"

namespace quaverly {

namespace {

constexpr std::chrono::milliseconds connectTimeout{1000};
constexpr std::size_t frameBytes = sizeof(float) * PulseOutputStream::channels;
// Until audio flows steadily the server may leave a new stream waiting: an idle sink that had been
// sleeping for long stretches asks again only when it wakes, up to about 2 s later.
constexpr std::chrono::milliseconds startupGrace{3000};

pa_usec_t microseconds(std::chrono::milliseconds duration) {
    return static_cast<pa_usec_t>(duration.count()) * PA_USEC_PER_MSEC;
}

// A target buffer and a request size; everything else as the server sees fit.
pa_buffer_attr bufferAttributes(std::chrono::milliseconds buffer, std::chrono::milliseconds request,
                                const pa_sample_spec& spec) {
    // Lengths are in bytes of the given format: at 48 kHz stereo float, 20 ms is 960 frames or
    // 7680 bytes. The fields set to -1 are left to the server.
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(microseconds(buffer), &spec));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(microseconds(request), &spec));
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    return attributes;
}

}  // namespace

PulseOutputStream::PulseOutputStream(VoiceEngine& engine, Options options) : options_(options) {
    // The callbacks receive the address of render_ and get back to this object through owner, so
    // the object has to stay where it was built.
    render_.engine = &engine;
    render_.owner = this;
}

PulseOutputStream::~PulseOutputStream() { stop(); }

std::optional<OutputError> PulseOutputStream::start(std::optional<std::uint32_t> sinkIndex) {
    QUAVERLY_REQUIRE(!started_, "the output stream is already started");
    connection_ = PulseConnection::open("Quaverly", connectTimeout, PulseConnection::Transfer::copied);
    if (!connection_) return OutputError::noOutputUnit();

    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sampleRate, channels};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);

    std::optional<OutputError> failure;
    {
        PulseConnection::Lock lock(*connection_);
        render_.connection = connection_.get();
        render_.ready = false;
        render_.stopping = false;
        render_.stopped.store(false, std::memory_order_relaxed);
        render_.prioritySettled.store(false, std::memory_order_relaxed);
        connection_->onFailure = [this] { reportStopped(); };

        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "Voices");
        stream_ = pa_stream_new_with_proplist(connection_->context(), "Voices", &spec, &map, properties);
        pa_proplist_free(properties);
        if (stream_ == nullptr) {
            failure = OutputError::device(pa_context_errno(connection_->context()));
        } else {
            pa_stream_set_state_callback(stream_, &PulseOutputStream::stateChanged, &render_);
            pa_stream_set_write_callback(stream_, &PulseOutputStream::writeRequested, &render_);
            pa_stream_set_underflow_callback(stream_, &PulseOutputStream::underflowed, &render_);

            const pa_buffer_attr attributes = bufferAttributes(options_.buffer, options_.request, spec);
            // No automatic timing updates: nothing reads them on the way, and each is a message
            // the callback's thread would handle; latency() asks when someone wants to know.
            // PulseAudio: the sink's own latency follows the stream's (ADJUST_LATENCY), so the buffer
            // asked for is the whole way to the speaker. PipeWire's PulseAudio server runs its graph
            // at one period (quantum) for everyone and keeps at least three of its smallest requests
            // (16 ms with Debian's settings) whatever is asked; there ADJUST_LATENCY would only
            // halve a larger request into the graph's latency and grant less than was asked (a
            // raise from 10 to 12 ms granted 11.3 ms where 10 ms had 16 ms), while without it the
            // grant is what the stream keeps, no less than that least, and grows with the ask.
            onPipeWire_ = PulseConnection::namesPipeWire(connection_->serverName(connectTimeout));
            const auto flags = static_cast<pa_stream_flags_t>(
                onPipeWire_ ? PA_STREAM_DONT_MOVE : PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
            const std::string device = sinkIndex ? std::to_string(*sinkIndex) : std::string();
            if (pa_stream_connect_playback(stream_, sinkIndex ? device.c_str() : nullptr, &attributes, flags, nullptr,
                                           nullptr) < 0) {
                failure = OutputError::device(pa_context_errno(connection_->context()));
            } else {
                pa_stream* stream = stream_;
                const bool settled = connection_->waitUntil(
                    [stream] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) ||
                                      pa_stream_get_state(stream) == PA_STREAM_READY; },
                    options_.readyTimeout);
                if (!settled) {
                    failure = OutputError::notReady();
                } else if (pa_stream_get_state(stream) != PA_STREAM_READY) {
                    failure = OutputError::device(pa_context_errno(connection_->context()));
                } else if (const pa_sample_spec* granted = pa_stream_get_sample_spec(stream);
                           granted == nullptr || granted->rate == 0 || granted->channels == 0) {
                    failure = OutputError::notReady();
                } else {
                    render_.ready = true;
                    armWatchdog();
                    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->mainloop());
                    api->defer_new(api, &PulseOutputStream::raisePriority, &render_);
                    RenderState* render = &render_;
                    connection_->waitUntil([render] { return render->prioritySettled.load(std::memory_order_acquire); },
                                           options_.readyTimeout);
                }
            }
        }
    }
    if (failure) {
        teardown();
        return failure;
    }
    started_ = true;
    return std::nullopt;
}

void PulseOutputStream::stop() {
    if (!connection_) return;
    teardown();
}

void PulseOutputStream::teardown() {
    if (connection_) {
        PulseConnection::Lock lock(*connection_);
        // Set before anything is taken apart, so that reportStopped() ignores whatever the
        // shutdown itself sets off.
        render_.stopping = true;
        connection_->onFailure = nullptr;
        if (watchdog_ != nullptr) {
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->mainloop());
            api->time_free(watchdog_);
            watchdog_ = nullptr;
        }
        if (stream_ != nullptr) {
            // Detached before the disconnect and the release of the reference, so no callback runs
            // for a stream that is being taken down.
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
    }
    connection_.reset();  // joins the connection's thread
    started_ = false;
}

// A failed or stalled stream reads false here while started_ stays true, so the contract of
// start() is met again only after stop().
bool PulseOutputStream::isRunning() const {
    return started_ && !render_.stopped.load(std::memory_order_acquire);
}

std::optional<std::chrono::microseconds> PulseOutputStream::latency() const {
    if (!connection_ || stream_ == nullptr) return std::nullopt;
    PulseConnection::Lock lock(*connection_);
    struct Reply {
        PulseConnection* connection;
    } reply{connection_.get()};
    auto done = [](pa_stream*, int, void* userdata) { static_cast<Reply*>(userdata)->connection->signal(); };
    // The stream is created without automatic timing updates, so the figures are fetched first;
    // without them pa_stream_get_latency() has nothing to compute from.
    pa_operation* operation = pa_stream_update_timing_info(stream_, done, &reply);
    if (operation == nullptr || !connection_->await(operation, options_.readyTimeout)) return std::nullopt;
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &usec, &negative) < 0) return std::nullopt;
    return std::chrono::microseconds(negative ? 0 : static_cast<std::int64_t>(usec));
}

std::optional<std::string> PulseOutputStream::sinkName() const {
    if (!connection_ || stream_ == nullptr) return std::nullopt;
    PulseConnection::Lock lock(*connection_);
    const char* name = pa_stream_get_device_name(stream_);
    if (name == nullptr) return std::nullopt;
    return std::string(name);
}

// The render callback: runs on the connection's thread. The engine produces exactly what the sound
// card asks for, on its clock: no lock of ours, no allocation, no logging.
void PulseOutputStream::writeRequested(pa_stream* stream, std::size_t bytes, void* userdata) {
    auto* render = static_cast<RenderState*>(userdata);
    std::size_t frames = bytes / frameBytes;
    // One grant may be smaller than the request, hence the loop: of 960 frames wanted, a grant of
    // 4096 bytes gives 512, and the next round asks for the remaining 448.
    while (frames > 0) {
        void* data = nullptr;
        std::size_t granted = frames * frameBytes;
        if (pa_stream_begin_write(stream, &data, &granted) < 0 || data == nullptr) break;
        const std::size_t chunk = std::min(granted / frameBytes, frames);
        // A grant below one frame would loop without progress, so the buffer is handed back and
        // the callback ends.
        if (chunk == 0) {
            pa_stream_cancel_write(stream);
            break;
        }
        auto* out = static_cast<float*>(data);
        render->engine->render(out, static_cast<std::int64_t>(chunk), channels);
        // No free callback is passed, because the memory came from pa_stream_begin_write() and
        // already belongs to the library.
        if (pa_stream_write(stream, data, chunk * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
        frames -= chunk;
    }
    // Counted even when the loop broke off early: the watchdog measures whether the server still
    // asks, not how much was written.
    render->callbacks.fetch_add(1, std::memory_order_relaxed);
}

void PulseOutputStream::underflowed(pa_stream*, void* userdata) {
    static_cast<RenderState*>(userdata)->underflows.fetch_add(1, std::memory_order_relaxed);
}

void PulseOutputStream::stateChanged(pa_stream* stream, void* userdata) {
    auto* render = static_cast<RenderState*>(userdata);
    PulseOutputStream* self = render->owner;
    render->connection->signal();
    if (render->ready && !render->stopping && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->reportStopped();
}

void PulseOutputStream::reportStopped() {
    if (render_.stopping) return;
    // Only a flag, because this runs on the connection's thread, and teardown() would have that
    // thread join itself. The release pairs with the acquire in isRunning().
    render_.stopped.store(true, std::memory_order_release);
}

// Once, on the connection's thread as the output starts: ask for real-time scheduling so that a busy
// machine does not delay the render callback past the stream's buffer, below the sound server's own
// sink thread. Without the privilege (no rtprio limit granted) the thread keeps its normal priority
// and says so; its owner may then ask a scheduling service for it.
void PulseOutputStream::raisePriority(pa_mainloop_api* api, pa_defer_event* event, void* userdata) {
    // A deferred event fires on every turn of the loop until it is freed or disabled.
    api->defer_free(event);
    auto* render = static_cast<RenderState*>(userdata);
    sched_param parameters{};
    flushDenormalsToZero();
    parameters.sched_priority = std::min(RealtimePriority::outputCallback, sched_get_priority_max(SCHED_FIFO));
    const bool granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
    render->threadID.store(long(gettid()), std::memory_order_relaxed);
    render->realtime.store(granted, std::memory_order_relaxed);
    // Stored last with release order, so that start(), which waits for it with acquire, also sees
    // the two values above.
    render->prioritySettled.store(true, std::memory_order_release);
    render->connection->signal();
}

bool PulseOutputStream::setBuffer(std::chrono::milliseconds buffer, std::chrono::milliseconds request) {
    QUAVERLY_REQUIRE(started_, "only a started stream changes its buffer");
    if (!connection_ || stream_ == nullptr) return false;
    struct Reply {
        PulseConnection* connection;
        bool granted = false;
    } reply{connection_.get()};
    PulseConnection::Lock lock(*connection_);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return false;
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
    if (spec == nullptr) return false;
    const pa_buffer_attr attributes = bufferAttributes(buffer, request, *spec);
    auto done = [](pa_stream*, int success, void* userdata) {
        auto* r = static_cast<Reply*>(userdata);
        r->granted = success != 0;
        r->connection->signal();
    };
    pa_operation* operation = pa_stream_set_buffer_attr(stream_, &attributes, done, &reply);
    if (operation == nullptr) return false;
    // Cancelled when it takes too long, so the callback never sees `reply` after this returns.
    if (!connection_->await(operation, options_.readyTimeout)) return false;
    // Kept only when granted, so that a later start() asks for the sizes the server last accepted.
    if (reply.granted) options_.buffer = buffer, options_.request = request;
    return reply.granted;
}

std::optional<std::chrono::microseconds> PulseOutputStream::grantedBuffer() const {
    if (!connection_ || stream_ == nullptr) return std::nullopt;
    PulseConnection::Lock lock(*connection_);
    const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream_);
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
    if (attributes == nullptr || spec == nullptr) return std::nullopt;
    return std::chrono::microseconds(static_cast<std::int64_t>(pa_bytes_to_usec(attributes->tlength, spec)));
}

void PulseOutputStream::armWatchdog() {
    render_.watchdogSeen = render_.callbacks.load(std::memory_order_relaxed);
    render_.watchdogSince = std::chrono::steady_clock::now();
    // Four checks per watchdog span, but at least 10 ms apart: a span of 200 ms is checked every
    // 50 ms, one of 20 ms every 10 ms. A stall is therefore noticed up to about one period late.
    const auto period = std::max(options_.watchdog / 4, std::chrono::milliseconds(10));
    watchdog_ = pa_context_rttime_new(connection_->context(), pa_rtclock_now() + microseconds(period),
                                      &PulseOutputStream::watchdogFired, &render_);
}

void PulseOutputStream::watchdogFired(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* userdata) {
    auto* render = static_cast<RenderState*>(userdata);
    PulseOutputStream* self = render->owner;
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t seen = render->callbacks.load(std::memory_order_relaxed);
    // Progress is a changed count, so the render callback only has to add to a counter and never
    // reads the clock. With a 200 ms watchdog, a stream with fewer than two callbacks counted is
    // allowed 3000 ms of silence instead of 200.
    if (seen != render->watchdogSeen) {
        render->watchdogSeen = seen;
        render->watchdogSince = now;
    } else if (now - render->watchdogSince >= (seen < 2 ? std::max(self->options_.watchdog, startupGrace)
                                                             : self->options_.watchdog)) {
        // Returning without a restart leaves the timer idle; it is not freed here, because
        // teardown() still holds it in watchdog_ and frees it.
        self->reportStopped();
        return;  // a stalled stream stays stopped until its owner starts it again
    }
    const auto period = std::max(self->options_.watchdog / 4, std::chrono::milliseconds(10));
    pa_context_rttime_restart(render->connection->context(), event, pa_rtclock_now() + microseconds(period));
}

}  // namespace quaverly
