/*
 * Watches the sound server from a connection's loop thread and reports on the main thread. The
 * Listener receives server events and posts tasks to the inbox; those tasks reach the watcher
 * through a weak pointer to Shared, so one that runs after the watcher is gone does nothing. A
 * lost or failed connection starts the retry timer, which calls connect until a subscription
 * succeeds. The listener must outlive the connection that calls into it, and this fixes the order
 * of every teardown.
 */
#include "audio/OutputDevicesWatcher.h"

#include <chrono>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include "audio/PulseConnection.h"
#include "audio/TaskInbox.h"
#include "core/Contract.h"

namespace quaverly::OutputDevices {

namespace {
constexpr std::chrono::milliseconds serverTimeout{1000};
constexpr std::chrono::milliseconds retryInterval{2000};
}  // namespace

// Main-thread side: what a posted notification may reach.
struct Watcher::Shared {
    // Set to null by the destructor, since a task already running may keep this struct alive
    // longer than the watcher.
    Watcher* owner;
    std::function<void()> callback;
};

// Loop-thread side: turns server events into posts to the main thread.
struct Watcher::Listener {
    PulseConnection* connection = nullptr;
    TaskInbox* mainThread = nullptr;
    std::weak_ptr<Shared> shared;
    // Tells which connection a loss report came from, so that a late one cannot end its successor.
    std::uint64_t generation = 0;
    // The default last seen by the loop thread, against which each server change is compared.
    std::optional<std::string> defaultSink;

    void post() const {
        mainThread->post([weak = shared] {
            if (auto alive = weak.lock()) {
                auto callback = alive->callback;  // the callback may end the watcher
                if (callback) callback();
            }
        });
    }

    void postLost() const {
        mainThread->post([weak = shared, generation = generation] {
            if (auto alive = weak.lock(); alive && alive->owner) alive->owner->connectionLost(generation);
        });
    }

    static void defaultRead(pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Listener*>(userdata);
        if (info == nullptr) return;
        std::optional<std::string> now;
        if (info->default_sink_name != nullptr && info->default_sink_name[0] != '\0')
            now = std::string(info->default_sink_name);
        // Posts only on a real difference, including a default that appears or disappears.
        if (now != self->defaultSink) {
            self->defaultSink = std::move(now);
            self->post();
        }
    }

    static void initialDefaultRead(pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Listener*>(userdata);
        if (info != nullptr && info->default_sink_name != nullptr && info->default_sink_name[0] != '\0')
            self->defaultSink = std::string(info->default_sink_name);
        self->connection->signal();
    }

    static void event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
        auto* self = static_cast<Listener*>(userdata);
        const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // Changes to an existing sink, such as its volume, are ignored; only its arrival or
        // removal alters the device list.
        if (facility == PA_SUBSCRIPTION_EVENT_SINK && (kind == PA_SUBSCRIPTION_EVENT_NEW ||
                                                       kind == PA_SUBSCRIPTION_EVENT_REMOVE)) {
            self->post();
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
            // Server changes include the default source; only a new default sink matters here.
            if (pa_operation* op = pa_context_get_server_info(context, &Listener::defaultRead, self))
                pa_operation_unref(op);
        }
    }
};

Watcher::Watcher(std::function<void()> callback)
    : shared_(std::make_shared<Shared>(Shared{this, std::move(callback)})),
      mainThread_(new TaskInbox()),
      retry_(std::make_unique<QTimer>()) {
    QUAVERLY_REQUIRE(QCoreApplication::instance() != nullptr &&
                         QThread::currentThread() == QCoreApplication::instance()->thread(),
                     "the device watcher lives on the main thread");
    retry_->setInterval(retryInterval);
    QObject::connect(retry_.get(), &QTimer::timeout, [this] {
        connect();
        // connection_ is set only after a successful subscription, and listener_ with it, so the
        // listener exists here. The first connect in the constructor makes no such post.
        if (connection_) listener_->post();  // reached again: the devices may all be new
    });
    connect();
}

Watcher::~Watcher() {
    shared_->owner = nullptr;
    // Joins the loop thread first, so nothing more can be posted to the inbox once its deletion is
    // requested.
    disconnect();
    // The callback that ends this watcher may be running on the inbox right now.
    mainThread_->deleteLater();
}

// Builds the new connection and listener in locals and stores them only once the subscription is
// confirmed, so a failure at any step leaves the watcher disconnected with the retry timer
// running.
void Watcher::connect() {
    disconnect();
    auto connection = PulseConnection::open("Quaverly device watcher", serverTimeout);
    if (!connection) {
        retry_->start();
        return;
    }
    auto listener = std::make_unique<Listener>();
    listener->connection = connection.get();
    listener->mainThread = mainThread_;
    listener->shared = shared_;
    listener->generation = ++generation_;
    bool subscribed = false;
    {
        // The lock's scope closes before the connection can be reset below: resetting joins the
        // loop thread, which must be able to take the lock to finish.
        PulseConnection::Lock lock(*connection);
        Listener* raw = listener.get();
        connection->onFailure = [raw] { raw->postLost(); };
        // Read before subscribing, so that the first server event has a default to compare with.
        // The result is not checked: if the read fails, defaultSink stays empty and the next
        // server change that shows a default is posted as new.
        connection->await(pa_context_get_server_info(connection->context(), &Listener::initialDefaultRead, raw),
                          serverTimeout);
        // Installed before the subscription is requested, so that no event arrives without a
        // handler.
        pa_context_set_subscribe_callback(connection->context(), &Listener::event, raw);
        subscribed = connection->await(
            pa_context_subscribe(connection->context(),
                                 static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                     PA_SUBSCRIPTION_MASK_SERVER),
                                 [](pa_context*, int, void* userdata) {
                                     static_cast<Listener*>(userdata)->connection->signal();
                                 },
                                 raw),
            serverTimeout);
    }
    if (!subscribed) {
        // Try again later rather than sit deaf on a connection that does not report.
        connection.reset();  // the loop thread ends before the listener it calls into
        retry_->start();
        return;
    }
    retry_->stop();
    // Moving the pointer leaves the listener at the same address, so the raw pointer held by the
    // callbacks stays valid. A loss noticed before this point is only queued for the main thread,
    // so connectionLost finds both members set.
    listener_ = std::move(listener);
    connection_ = std::move(connection);
}

void Watcher::disconnect() {
    connection_.reset();  // joins the loop thread: the listener is no longer called
    listener_.reset();
}

void Watcher::connectionLost(std::uint64_t generation) {
    // A report from connection 3 is dropped once connection 4 has been made, and a repeated report
    // from the same connection finds connection_ already empty.
    if (generation != generation_ || !connection_) return;
    disconnect();
    retry_->start();
    // The callback may destroy this watcher, so it runs from a local copy and comes last, with no
    // member used after it.
    auto callback = shared_->callback;
    if (callback) callback();  // the devices are gone with the server
}

}  // namespace quaverly::OutputDevices
