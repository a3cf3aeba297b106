#include "transport/AvahiHostName.h"

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <string>

#include "core/Contract.h"
#include "core/ThreadHandOff.h"

namespace quaverly {

namespace {
// After the client could not be made at all (no system bus, say), try again this often.
constexpr unsigned retryMs = 3000;
}  // namespace

// Touched on avahi's poll thread while it runs, and on the owner's thread before it starts and
// after it has stopped.
struct AvahiHostName::Poll {
    AvahiThreadedPoll* threaded = nullptr;
    AvahiClient* client = nullptr;
    AvahiTimeout* retry = nullptr;
    std::optional<std::string> reported;
    bool reportedOnce = false;
    AvahiHostName::Post post;
    std::weak_ptr<AvahiHostName> owner;

    struct Marks {
        explicit Marks(Poll* poll) : poll(poll) { takeOver(poll); }
        ~Marks() { handOff(poll); }
        Poll* poll;
    };

    const AvahiPoll* api() const { return avahi_threaded_poll_get(threaded); }

    void report(std::optional<std::string> fqdn) {
        if (reportedOnce && fqdn == reported) return;
        reportedOnce = true;
        reported = fqdn;
        std::weak_ptr<AvahiHostName> weak = owner;
        std::optional<QString> name;
        if (fqdn) name = QString::fromStdString(*fqdn);
        post([weak, name] {
            if (auto self = weak.lock()) self->deliver(name);
        });
    }

    void connect() {
        int error = 0;
        // NO_FAIL: without a daemon the client waits and runs once one appears.
        client = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &Poll::onClientState, this, &error);
        if (!client) {
            report(std::nullopt);
            scheduleRetry(retryMs);
        }
    }

    void scheduleRetry(unsigned delayMs) {
        if (retry) return;
        timeval when{};
        avahi_elapse_time(&when, delayMs, 0);
        retry = api()->timeout_new(api(), &when, &Poll::onRetry, this);
    }

    void dropClient() {
        if (client) avahi_client_free(client);
        client = nullptr;
    }

    static void onRetry(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<Poll*>(userdata);
        Marks marks(self);
        self->api()->timeout_free(timeout);
        self->retry = nullptr;
        self->dropClient();
        self->connect();
    }

    static void onStart(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<Poll*>(userdata);
        Marks marks(self);
        self->api()->timeout_free(timeout);
        self->connect();
    }

    static void onClientState(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<Poll*>(userdata);
        Marks marks(self);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            if (const char* fqdn = avahi_client_get_host_name_fqdn(c)) self->report(std::string(fqdn));
            else self->report(std::nullopt);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // A new name is on its way; it is reported once the daemon runs with it.
            break;
        case AVAHI_CLIENT_CONNECTING:
            self->report(std::nullopt);
            break;
        case AVAHI_CLIENT_FAILURE:
            // A client still being made is cleaned up by connect(); an established one is replaced
            // outside this callback by a new one that waits for the daemon.
            self->report(std::nullopt);
            if (c == self->client) self->scheduleRetry(0);
            break;
        }
    }
};

std::shared_ptr<AvahiHostName> AvahiHostName::make(Post post, Handler handler) {
    QUAVERLY_REQUIRE(bool(post), "a way back to the owner's thread");
    auto watcher = std::make_shared<AvahiHostName>(Tag{}, std::move(handler));
    Poll& poll = *watcher->poll_;
    poll.post = std::move(post);
    poll.owner = watcher;
    poll.threaded = avahi_threaded_poll_new();
    if (!poll.threaded) {
        poll.report(std::nullopt);
        return watcher;
    }
    timeval now{};
    avahi_elapse_time(&now, 0, 0);
    poll.api()->timeout_new(poll.api(), &now, &Poll::onStart, &poll);
    handOff(&poll);
    if (avahi_threaded_poll_start(poll.threaded) < 0) {
        avahi_threaded_poll_free(poll.threaded);
        poll.threaded = nullptr;
        poll.report(std::nullopt);
    }
    return watcher;
}

AvahiHostName::AvahiHostName(Tag, Handler handler) : handler_(std::move(handler)), poll_(std::make_unique<Poll>()) {}

AvahiHostName::~AvahiHostName() { stop(); }

void AvahiHostName::stop() {
    handler_ = nullptr;
    if (!poll_ || !poll_->threaded) return;
    avahi_threaded_poll_stop(poll_->threaded);
    takeOver(poll_.get());
    poll_->dropClient();
    avahi_threaded_poll_free(poll_->threaded);  // frees a pending retry too
    poll_->threaded = nullptr;
}

void AvahiHostName::deliver(std::optional<QString> fqdn) {
    if (auto handler = handler_) handler(std::move(fqdn));
}

}  // namespace quaverly
