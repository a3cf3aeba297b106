#include "audio/PulseConnection.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include "core/Contract.h"
#include "core/ThreadHandOff.h"

namespace quaverly {

namespace {

struct Deadline {
    pa_threaded_mainloop* mainloop;
    bool passed = false;
};

// Runs on the loop's thread with the lock held, so `passed` needs no atomic.
void deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    pa_threaded_mainloop_signal(deadline->mainloop, 0);
}

}  // namespace

std::unique_ptr<PulseConnection> PulseConnection::open(const char* clientName, std::chrono::milliseconds timeout,
                                                       Transfer transfer) {
    // Owned from the start, so each early return below hands whatever exists to the destructor.
    std::unique_ptr<PulseConnection> connection(new PulseConnection());
    connection->mainloop_ = pa_threaded_mainloop_new();
    if (connection->mainloop_ == nullptr) return nullptr;
    pa_threaded_mainloop_set_name(connection->mainloop_, "quaverly.pulse");
    pa_proplist* properties = pa_proplist_new();
    if (transfer == Transfer::copied) pa_proplist_sets(properties, "context.force.disable.shm", "yes");
    connection->context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(connection->mainloop_), clientName, properties);
    pa_proplist_free(properties);
    if (connection->context_ == nullptr) return nullptr;
    // The loop's thread does not run yet, so the callback and the connect call need no lock.
    pa_context_set_state_callback(connection->context_, &PulseConnection::contextStateChanged, connection.get());
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    if (pa_threaded_mainloop_start(connection->mainloop_) < 0) return nullptr;

    Lock lock(*connection);
    pa_context* context = connection->context_;
    const bool settled = connection->waitUntil(
        [context] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
                           pa_context_get_state(context) == PA_CONTEXT_READY; },
        timeout);
    if (!settled || pa_context_get_state(context) != PA_CONTEXT_READY) return nullptr;  // the lock ends first
    return connection;
}

PulseConnection::~PulseConnection() {
    if (mainloop_ != nullptr) {
        // Stopping the loop joins its thread, which a thread cannot do to itself.
        QUAVERLY_REQUIRE(!pa_threaded_mainloop_in_thread(mainloop_), "a sound-server connection ends off its thread");
        if (context_ != nullptr) {
            pa_threaded_mainloop_lock(mainloop_);
            // Cleared first, so that the disconnect does not reach contextStateChanged() and look
            // like a lost server.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_threaded_mainloop_unlock(mainloop_);
        }
        pa_threaded_mainloop_stop(mainloop_);
    }
    // The context uses the loop's API, so it is released before the loop is freed.
    if (context_ != nullptr) pa_context_unref(context_);
    if (mainloop_ != nullptr) pa_threaded_mainloop_free(mainloop_);
}

void PulseConnection::contextStateChanged(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    // A context that fails before it was ever ready is reported by open() returning nothing;
    // `onFailure` is for later losses and runs once at most.
    if (state == PA_CONTEXT_READY) self->wasReady_ = true;
    if (!PA_CONTEXT_IS_GOOD(state) && self->wasReady_ && !self->reportedFailure_) {
        self->reportedFailure_ = true;
        if (self->onFailure) self->onFailure();
    }
    pa_threaded_mainloop_signal(self->mainloop_, 0);
}

PulseConnection::Lock::Lock(PulseConnection& connection) : mainloop_(connection.mainloop_) {
    pa_threaded_mainloop_lock(mainloop_);
}

PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(mainloop_); }

bool PulseConnection::isInLoopThread() const { return pa_threaded_mainloop_in_thread(mainloop_) != 0; }

void PulseConnection::signal() { pa_threaded_mainloop_signal(mainloop_, 0); }

bool PulseConnection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QUAVERLY_REQUIRE(!isInLoopThread(), "waiting on the sound server's own thread would never end");
    // Tested before sleeping: the change may have come before the lock was taken, and its signal
    // would not come again.
    if (done()) return true;
    Deadline deadline{mainloop_};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    // The timer's signal ends the wait when the server stays silent. It points at a local, so it
    // is freed before this returns.
    pa_time_event* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC, &deadlinePassed,
        &deadline);
    if (event == nullptr) return done();
    while (!done() && !deadline.passed) pa_threaded_mainloop_wait(mainloop_);
    api->time_free(event);
    // Tested once more, so a condition met just as the deadline passes still counts as success.
    return done();
}

bool PulseConnection::await(pa_operation* operation, std::chrono::milliseconds timeout) {
    if (operation == nullptr) return false;
    const bool finished =
        waitUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
    // After the cancel its callback no longer runs, so the caller's `userdata` may go away.
    if (!finished) pa_operation_cancel(operation);
    // An operation can also stop running because it was cancelled, for example when the context
    // ends; that counts as failure.
    const bool succeeded = finished && pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return succeeded;
}

std::optional<PulseConnection::ServerInfo> PulseConnection::serverInfo(std::chrono::milliseconds timeout) {
    struct Query {
        PulseConnection* connection;
        ServerInfo info;
    } query{this, {}};
    auto read = [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* q = static_cast<Query*>(userdata);
        takeOver(q);
        if (info != nullptr && info->server_name != nullptr) q->info.name = info->server_name;
        if (info != nullptr && info->default_sink_name != nullptr && info->default_sink_name[0] != '\0')
            q->info.defaultSink = std::string(info->default_sink_name);
        handOff(q);  // through libpulse's own lock, which ThreadSanitizer may not see
        q->connection->signal();
    };
    handOff(&query);
    // Cancelled when it takes too long, so the callback never sees `query` after this returns.
    if (!await(pa_context_get_server_info(context_, read, &query), timeout)) return std::nullopt;
    takeOver(&query);
    return std::move(query.info);
}

}  // namespace quaverly
