/*
 * Records one microphone into a ring that the owning thread empties. start() connects a stream and
 * waits under the connection's lock until it settles; from then on the loop's thread fills the
 * ring and raises the eventfd. A fault raises the same descriptor, so the owner tells the two
 * apart with hasFailed(). Both threads share the capture state: the ring and the atomics are used
 * without the lock, the two plain flags only under it. A failed start and stop() end in the same
 * teardown, which joins the loop's thread before it empties the ring.
 */
#include "audio/PulseCapture.h"

#include <algorithm>
#include <chrono>

#include <sys/eventfd.h>
#include <unistd.h>

#include <pulse/error.h>
#include <pulse/introspect.h>

#include "audio/PulseConnection.h"
#include "core/Contract.h"

namespace quaverly {

namespace {

// Bounds both the connection and the description query. With the stream's own limit, start() can
// keep its caller waiting for about 5 s: 1 + 3 + 1.
constexpr std::chrono::milliseconds connectTimeout{1000};
constexpr std::chrono::milliseconds readyTimeout{3000};
// Room for a second of voice: an owner that is late by that much loses the oldest part.
constexpr std::int64_t ringFrames = PulseCapture::sampleRate;

// Adds one to the eventfd's counter. Several wakes before an acknowledge() merge into one, so the
// owner must read all that is available, not one fragment per wake.
void wake(int descriptor) {
    const std::uint64_t one = 1;
    // A full counter or an interrupted call only means the owner is already woken.
    [[maybe_unused]] const auto written = ::write(descriptor, &one, sizeof one);
}

std::string serverError(pa_context* context) {
    return pa_strerror(pa_context_errno(context));
}

struct DescriptionQuery {
    PulseConnection* connection;
    std::string description;
};

// Called once per entry with `eol` 0, then once more with a non-zero `eol`, negative on an error.
// Signalling on either end keeps a failed query from waiting for its deadline. The text is copied
// because `info` lives only as long as the call.
void sourceInfoRead(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<DescriptionQuery*>(userdata);
    if (eol == 0 && info != nullptr && info->description != nullptr) query->description = info->description;
    if (eol != 0) query->connection->signal();
}

}  // namespace

PulseCapture::PulseCapture() : ring_(ringFrames) {
    eventFD_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    state_.ring = &ring_;
    state_.eventFD = eventFD_;
}

PulseCapture::~PulseCapture() {
    // The stream's callbacks write to the descriptor, so they must have ended before it is closed.
    stop();
    if (eventFD_ >= 0) ::close(eventFD_);
}

std::optional<std::string> PulseCapture::start(const std::optional<std::string>& source) {
    QUAVERLY_REQUIRE(!started_, "the capture is already started");
    if (eventFD_ < 0) return std::string("Could not make a wake-up descriptor for the microphone");
    connection_ = PulseConnection::open("Quaverly singer", connectTimeout);
    if (!connection_) return std::string("No sound server answers");

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sampleRate, 1};
    std::optional<std::string> failure;
    {
        // Held until the stream has settled, though each wait lets go of it so that the callbacks
        // can run. The block ends before teardown(), which must destroy the connection without the
        // lock.
        PulseConnection::Lock lock(*connection_);
        state_.connection = connection_.get();
        state_.ready = false;
        state_.stopping = false;
        state_.failed.store(false, std::memory_order_relaxed);
        state_.overruns.store(0, std::memory_order_relaxed);
        CaptureState* state = &state_;
        connection_->onFailure = [state] { reportFailure(*state); };

        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "phone");
        stream_ = pa_stream_new_with_proplist(connection_->context(), "Voice", &spec, nullptr, properties);
        pa_proplist_free(properties);
        if (stream_ == nullptr) {
            failure = "Could not make a record stream: " + serverError(connection_->context());
        } else {
            // Both callbacks are in place before the connect call, so no state change or first
            // fragment is missed.
            pa_stream_set_state_callback(stream_, &PulseCapture::stateChanged, &state_);
            pa_stream_set_read_callback(stream_, &PulseCapture::readable, &state_);
            pa_buffer_attr attributes;
            // The value -1 leaves a field to the server. For recording only `maxlength` and
            // `fragsize` count; the latter is in bytes, 240 frames * 4 = 960.
            attributes.maxlength = static_cast<std::uint32_t>(-1);
            attributes.tlength = static_cast<std::uint32_t>(-1);
            attributes.prebuf = static_cast<std::uint32_t>(-1);
            attributes.minreq = static_cast<std::uint32_t>(-1);
            attributes.fragsize = static_cast<std::uint32_t>(fragmentFrames * sizeof(float));
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
            // A negative result is an immediate refusal. Otherwise the connection goes on in the
            // background, and its outcome shows in the stream's state, which the wait below
            // watches.
            if (pa_stream_connect_record(stream_, source ? source->c_str() : nullptr, &attributes, flags) < 0) {
                failure = "Could not open the microphone: " + serverError(connection_->context());
            } else {
                pa_stream* stream = stream_;
                const bool settled = connection_->waitUntil(
                    [stream] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) ||
                                      pa_stream_get_state(stream) == PA_STREAM_READY; },
                    readyTimeout);
                if (!settled) {
                    failure = std::string("The microphone did not start in time");
                } else if (pa_stream_get_state(stream) != PA_STREAM_READY) {
                    const int error = pa_context_errno(connection_->context());
                    // Only a source that was asked for by name can be reported as missing by that
                    // name; a missing default source gets the server's own text.
                    failure = error == PA_ERR_NOENTITY && source ? "No input named \"" + *source + "\""
                                                                 : "Could not open the microphone: " +
                                                                       std::string(pa_strerror(error));
                } else {
                    // From here on a bad stream state counts as a fault and no longer as a failed
                    // start, even while the description query below is waiting.
                    state_.ready = true;
                    // When the default source was asked for, this is how its real name becomes
                    // known.
                    const char* name = pa_stream_get_device_name(stream);
                    sourceName_ = name != nullptr ? name : source.value_or(std::string());
                    // Starts out with the name, which stays as the description if the query fails
                    // or brings none. The query can live on the stack because await() cancels an
                    // operation that is late.
                    DescriptionQuery query{connection_.get(), sourceName_};
                    connection_->await(pa_context_get_source_info_by_name(connection_->context(), sourceName_.c_str(),
                                                                          &sourceInfoRead, &query),
                                       connectTimeout);
                    sourceDescription_ = query.description;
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

void PulseCapture::stop() {
    if (!connection_) return;
    teardown();
}

void PulseCapture::teardown() {
    if (connection_) {
        // Under the lock no callback is halfway through. Once the callbacks are cleared, the
        // disconnect below cannot be taken for a fault.
        PulseConnection::Lock lock(*connection_);
        state_.stopping = true;
        connection_->onFailure = nullptr;
        if (stream_ != nullptr) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
    }
    // Must come after the lock's block: the loop's thread needs the lock to finish, so joining it
    // while holding the lock would hang.
    connection_.reset();  // joins the connection's thread
    started_ = false;
    // Nothing writes any more: the owner's side may empty the ring.
    float scratch[fragmentFrames];
    while (ring_.available() > 0) ring_.read(scratch, std::min<std::int64_t>(fragmentFrames, ring_.available()));
}

void PulseCapture::acknowledge() {
    std::uint64_t count = 0;
    // Reading sets the counter back to 0, and on a non-blocking descriptor it returns at once when
    // nothing waits. Audio that arrives after this raises the descriptor again, which is why it
    // goes before the ring is read.
    [[maybe_unused]] const auto read = ::read(eventFD_, &count, sizeof count);
}

std::int64_t PulseCapture::read(float* into, std::int64_t count) {
    // Asks the ring for no more than it holds; a zero or negative `count` gives 0.
    const std::int64_t frames = std::min(count, ring_.available());
    if (frames <= 0) return 0;
    return ring_.read(into, frames);
}

// The capture callback: on the connection's thread, with the server's lock held. Copies what
// arrived into the ring (a hole in the recording becomes silence) and wakes the owner.
void PulseCapture::readable(pa_stream* stream, std::size_t, void* userdata) {
    auto* state = static_cast<CaptureState*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // No bytes means the buffer is empty, and then there is nothing to drop. Bytes with null
        // data are a hole, which must be dropped like real data.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        std::int64_t frames = std::int64_t(bytes / sizeof(float));
        const auto* samples = static_cast<const float*>(data);
        while (frames > 0) {
            // Real samples go in as one chunk, silence in pieces of at most 960 frames: a hole of
            // 2000 becomes 960, 960 and 80. A chunk the ring refuses is counted as lost in full,
            // and the loop moves on without blocking.
            const std::int64_t chunk = samples ? frames : std::min<std::int64_t>(frames, std::size(state->silence));
            if (state->ring->write(samples ? samples : state->silence, chunk) == 0)
                state->overruns.fetch_add(std::uint64_t(chunk), std::memory_order_relaxed);
            if (samples) samples += chunk;
            frames -= chunk;
        }
        pa_stream_drop(stream);
    }
    wake(state->eventFD);
}

void PulseCapture::stateChanged(pa_stream* stream, void* userdata) {
    auto* state = static_cast<CaptureState*>(userdata);
    // Wakes the wait in start(), which checks the stream's state again.
    state->connection->signal();
    if (state->ready && !state->stopping && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) reportFailure(*state);
}

void PulseCapture::reportFailure(CaptureState& state) {
    // A lost server can fail both the stream and the context. The exchange lets only the first
    // report through, so the owner is woken once.
    if (state.stopping || state.failed.exchange(true, std::memory_order_acq_rel)) return;
    wake(state.eventFD);
}

}  // namespace quaverly
