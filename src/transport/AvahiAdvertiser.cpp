#include "transport/AvahiAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <QMetaObject>
#include <QThread>
#include <deque>
#include <mutex>
#include <string>

#include "core/Contract.h"
#include "core/ThreadHandOff.h"
#include "transport/QtDisposal.h"

namespace quaverly {

// Lives on the owner's thread; the poll thread drops results in and asks for a drain.
class AvahiAdvertiser::Inbox final : public QObject {
public:
    explicit Inbox(std::weak_ptr<AvahiAdvertiser> owner) : owner_(std::move(owner)) {}

    // The lock orders the two threads; the marks tell ThreadSanitizer so even where it does not
    // see the lock taken (drain runs inside Qt's event delivery).
    void push(ServiceState state) {
        std::lock_guard lock(mutex_);
        takeOver(this);
        states_.push_back(std::move(state));
        handOff(this);
    }

    void drain() {
        std::deque<ServiceState> taken;
        {
            std::lock_guard lock(mutex_);
            takeOver(this);
            taken.swap(states_);
            handOff(this);
        }
        for (auto& state : taken)
            if (auto owner = owner_.lock())
                owner->deliver(state);
    }

private:
    const std::weak_ptr<AvahiAdvertiser> owner_;  // read on the owner's thread only
    std::mutex mutex_;
    std::deque<ServiceState> states_;
};

namespace {
// After the client could not even be created (no system bus, say), try again this often.
constexpr int retryMs = 3000;
}  // namespace

// Everything in here is touched only on avahi's poll thread (its callbacks and timeouts), or on the
// owner's thread while that thread is not running (before start, after stop).
struct AvahiAdvertiser::Poll {
    AvahiThreadedPoll* threaded = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiTimeout* retry = nullptr;
    std::string name;
    std::string type;
    quint16 port = 0;
    bool daemonMissingReported = false;
    // Results go to the owner's thread through this; set before the poll thread starts.
    Inbox* inbox = nullptr;

    void report(ServiceState state) const {
        inbox->push(std::move(state));
        // Only the receiver and a member function cross over; the state itself goes through the
        // inbox's lock, which ThreadSanitizer sees (Qt's queue it does not).
        QMetaObject::invokeMethod(inbox, &Inbox::drain, Qt::QueuedConnection);
    }
    // Everything a callback wrote is handed to whoever looks next: the next callback, or stop()
    // on the owner's thread once the poll thread is gone (avahi's own locks are not visible to
    // ThreadSanitizer).
    struct Marks {
        explicit Marks(Poll* poll) : poll(poll) { takeOver(poll); }
        ~Marks() { handOff(poll); }
        Poll* poll;
    };

    void failed(const QString& text) const { report({ServiceState::Kind::failed, {}, text}); }

    const AvahiPoll* api() const { return avahi_threaded_poll_get(threaded); }

    void scheduleRetry(int delayMs = retryMs) {
        if (retry)
            return;
        timeval when{};
        avahi_elapse_time(&when, unsigned(delayMs), 0);
        retry = api()->timeout_new(api(), &when, &Poll::onRetry, this);
    }

    static void onRetry(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<Poll*>(userdata);
        Marks marks(self);
        self->api()->timeout_free(timeout);
        self->retry = nullptr;
        self->dropClient();
        self->connect();
    }

    void connect() {
        int error = 0;
        // NO_FAIL: without a daemon the client waits (CONNECTING) and registers once one appears.
        AvahiClient* made = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &Poll::onClientState, this, &error);
        if (!made) {
            failed(QStringLiteral("DNS-SD is unavailable: %1").arg(QString::fromUtf8(avahi_strerror(error))));
            scheduleRetry();
            return;
        }
        client = made;
    }

    void dropClient() {
        // Freeing the client frees its entry groups too.
        group = nullptr;
        if (client)
            avahi_client_free(client);
        client = nullptr;
    }

    void publish(AvahiClient* c) {
        if (!group) {
            group = avahi_entry_group_new(c, &Poll::onGroupState, this);
            if (!group) {
                failed(QStringLiteral("Could not publish the service: %1")
                           .arg(QString::fromUtf8(avahi_strerror(avahi_client_errno(c)))));
                return;
            }
        }
        if (!avahi_entry_group_is_empty(group))
            return;
        // No TXT record: the list of strings ends at once.
        int status = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                   name.c_str(), type.c_str(), nullptr, nullptr, port, nullptr);
        if (status == AVAHI_ERR_COLLISION) {
            rename();
            publish(c);
            return;
        }
        if (status >= 0)
            status = avahi_entry_group_commit(group);
        if (status < 0)
            failed(QStringLiteral("Could not publish the service: %1").arg(QString::fromUtf8(avahi_strerror(status))));
    }

    void rename() {
        char* alternative = avahi_alternative_service_name(name.c_str());
        name = alternative;
        avahi_free(alternative);
    }

    static void onClientState(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<Poll*>(userdata);
        Marks marks(self);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self->daemonMissingReported = false;
            self->publish(c);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being (re)registered: the service goes back in once it runs again.
            if (self->group)
                avahi_entry_group_reset(self->group);
            break;
        case AVAHI_CLIENT_CONNECTING:
            if (!self->daemonMissingReported) {
                self->daemonMissingReported = true;
                self->failed(QStringLiteral("No DNS-SD daemon is running; the service will be published once one starts"));
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            // The daemon went away (or the bus did). A client that avahi_client_new is still
            // creating is cleaned up by its creator (connect() retries); an established one is
            // replaced by a new client outside this callback, and that one waits for the daemon.
            if (c != self->client)
                break;
            self->failed(QStringLiteral("The DNS-SD daemon was lost: %1")
                             .arg(QString::fromUtf8(avahi_strerror(avahi_client_errno(c)))));
            self->daemonMissingReported = true;
            self->scheduleRetry(0);
            break;
        }
    }

    static void onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<Poll*>(userdata);
        Marks marks(self);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->report({ServiceState::Kind::published, QString::fromStdString(self->name), {}});
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Someone else on the network uses the name: take the next one ("Quaverly #2").
            self->rename();
            avahi_entry_group_reset(g);
            self->publish(avahi_entry_group_get_client(g));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->failed(QStringLiteral("Could not publish the service: %1")
                             .arg(QString::fromUtf8(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    static void onStart(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<Poll*>(userdata);
        Marks marks(self);
        self->api()->timeout_free(timeout);
        self->connect();
    }
};

std::shared_ptr<AvahiAdvertiser> AvahiAdvertiser::make(QObject* context, const QString& name, const QString& type,
                                                       quint16 port, Handler handler) {
    auto advertiser = std::make_shared<AvahiAdvertiser>(Tag{}, context, name, type, port, std::move(handler));
    auto& poll = *advertiser->poll_;
    advertiser->inbox_ = new Inbox(advertiser);
    poll.inbox = advertiser->inbox_;
    poll.threaded = avahi_threaded_poll_new();
    if (!poll.threaded) {
        poll.failed(QStringLiteral("DNS-SD is unavailable: no event loop"));
        return advertiser;
    }
    // The client is made on the poll thread, like everything else avahi does here.
    timeval now{};
    avahi_elapse_time(&now, 0, 0);
    poll.api()->timeout_new(poll.api(), &now, &Poll::onStart, &poll);
    handOff(&poll);
    if (avahi_threaded_poll_start(poll.threaded) < 0) {
        avahi_threaded_poll_free(poll.threaded);
        poll.threaded = nullptr;
        poll.failed(QStringLiteral("DNS-SD is unavailable: no event thread"));
    }
    return advertiser;
}

AvahiAdvertiser::AvahiAdvertiser(Tag, QObject* context, const QString& name, const QString& type, quint16 port,
                                 Handler handler)
    : context_(context), handler_(std::move(handler)), poll_(std::make_unique<Poll>()) {
    QUAVERLY_REQUIRE(context != nullptr && context->thread() == QThread::currentThread(),
                     "made on the owner's thread");
    poll_->name = name.toStdString();
    poll_->type = type.toStdString();
    poll_->port = port;
}

AvahiAdvertiser::~AvahiAdvertiser() {
    stop();
}

void AvahiAdvertiser::stop() {
    handler_ = nullptr;
    if (!poll_ || !poll_->threaded) {
        dispose(inbox_);
        inbox_ = nullptr;
        return;
    }
    // Stop the poll thread first; then nothing else touches the client and it can be freed here,
    // which withdraws the service.
    avahi_threaded_poll_stop(poll_->threaded);
    takeOver(poll_.get());
    if (poll_->group)
        avahi_entry_group_reset(poll_->group);
    poll_->dropClient();
    avahi_threaded_poll_free(poll_->threaded);  // frees pending timeouts too
    poll_->threaded = nullptr;
    // Drains still queued for it are dropped with it.
    dispose(inbox_);
    inbox_ = nullptr;
}

void AvahiAdvertiser::deliver(const ServiceState& state) {
    // On the owner's thread.
    if (auto handler = handler_)
        handler(state);
}

}  // namespace quaverly
