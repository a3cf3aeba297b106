/*
 * Blocking lookups built on Avahi's callback interface. Each public function sets up a Session on
 * its own stack, registers a browser or resolver whose callbacks write into a local Browse or
 * HostLookup, and runs the poll until that state is complete or the deadline passes. Callbacks run
 * on the calling thread, so the shared state needs no lock. The client holds pointers to these
 * locals, so both functions free it before they read the results and leave.
 */
#include "transport/DnsServiceLookup.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/simple-watch.h>

#include <QHostAddress>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quaverly {

namespace {

using Clock = std::chrono::steady_clock;

struct FreePoll {
    void operator()(AvahiSimplePoll* poll) const { avahi_simple_poll_free(poll); }
};
struct FreeClient {
    void operator()(AvahiClient* client) const { avahi_client_free(client); }
};

// A client on a poll of the calling thread; both freed together (the client first).
struct Session {
    std::unique_ptr<AvahiSimplePoll, FreePoll> poll;
    std::unique_ptr<AvahiClient, FreeClient> client;
    bool lost = false;

    // Avahi can call this while avahi_client_new is still running, so it relies on nothing but the
    // flag.
    static void onState(AvahiClient*, AvahiClientState state, void* userdata) {
        if (state == AVAHI_CLIENT_FAILURE) static_cast<Session*>(userdata)->lost = true;
    }

    // Destroys the client before the poll it lives on.
    ~Session() { client.reset(); }

    // Gives Avahi the address of this object as callback data, so a session must not be moved once
    // it is open.
    bool open() {
        poll.reset(avahi_simple_poll_new());
        if (!poll) return false;
        int error = 0;
        // Without the no-fail flag, creation fails straight away when no daemon is running;
        // callers report that as noDaemon.
        client.reset(avahi_client_new(avahi_simple_poll_get(poll.get()), AvahiClientFlags(0), &Session::onState, this,
                                      &error));
        return client != nullptr;
    }

    // Runs the poll until `done()` holds, the daemon is lost or the deadline passes.
    template <typename Done>
    void runUntil(Done done, Clock::time_point deadline) {
        // The condition is tested before the clock, so an answer that arrives in the last
        // iteration still counts.
        while (!done() && !lost) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return;
            // Waits at most 100 ms per round: with 250 ms left and no events, the rounds wait
            // about 100, 100 and 50 ms. A nonzero result (an error or a quit request) ends the
            // wait without setting lost.
            if (avahi_simple_poll_iterate(poll.get(), int(std::min<long long>(left.count(), 100))) != 0) return;
        }
    }
};

// Turns an Avahi address into Qt's spelling of it. Empty text means there is no usable address,
// and both resolver callbacks treat it so.
QString addressText(const AvahiAddress& address) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    if (!avahi_address_snprint(text, sizeof text, &address)) return {};
    const QHostAddress parsed(QString::fromLatin1(text));
    return parsed.isNull() ? QString() : parsed.toString();
}

struct Browse {
    std::map<std::string, std::optional<BrowsedService>> found;  // by name; empty until resolved
    // Resolvers started that have not reported yet. The browse is complete when this is 0 and
    // allForNow is set; either one alone could hold too early.
    int resolving = 0;
    bool allForNow = false;
    bool failed = false;
    AvahiClient* client = nullptr;

    static void onResolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                           const char* name, const char*, const char*, const char*, const AvahiAddress* address,
                           uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Browse*>(userdata);
        --self->resolving;
        const std::string key = name ? name : "";
        if (event == AVAHI_RESOLVER_FOUND && address != nullptr && port != 0) {
            const QString host = addressText(*address);
            // Erasing the name, here and below, drops the placeholder, so a later announcement of
            // the same instance starts a new resolver.
            if (!host.isEmpty()) self->found[key] = BrowsedService{QString::fromUtf8(key.c_str()), host, port};
            else self->found.erase(key);
        } else {
            self->found.erase(key);
        }
        // A resolver would otherwise stay active and could report again. Freeing it at its first
        // event keeps the count at one decrement for each resolver.
        avahi_service_resolver_free(resolver);
    }

    static void onBrowsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Browse*>(userdata);
        switch (event) {
        case AVAHI_BROWSER_NEW:
            if (name == nullptr || self->found.contains(name)) return;  // seen on another interface
            // The empty entry claims the name before resolution starts. An instance announced on
            // two interfaces therefore starts one resolver, and resolving goes to 1, not 2.
            self->found.emplace(name, std::nullopt);
            if (avahi_service_resolver_new(self->client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                           AvahiLookupFlags(0), &Browse::onResolved, self))
                ++self->resolving;
            else
                self->found.erase(name);
            return;
        case AVAHI_BROWSER_REMOVE:
            return;  // a room that closes now is simply not joined later
        case AVAHI_BROWSER_ALL_FOR_NOW: self->allForNow = true; return;
        // Ends the wait early; browseServices still returns whatever was resolved by then.
        case AVAHI_BROWSER_FAILURE: self->failed = true; return;
        case AVAHI_BROWSER_CACHE_EXHAUSTED: return;
        }
    }
};

struct HostLookup {
    std::optional<QString> address;
    bool answered = false;

    static void onResolved(AvahiHostNameResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                           const AvahiAddress* address, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<HostLookup*>(userdata);
        // Set for failures too, so the wait ends at the first event; address stays empty unless
        // that event brought a usable one.
        self->answered = true;
        if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
            const QString text = addressText(*address);
            if (!text.isEmpty()) self->address = text;
        }
    }
};

}  // namespace

Expected<std::vector<BrowsedService>, DnsServiceFailure> browseServices(const QString& type, const QString& domain,
                                                                        std::chrono::milliseconds timeout) {
    // Taken before the session opens, so the time spent connecting to the daemon counts against
    // the timeout.
    const auto deadline = Clock::now() + timeout;
    Session session;
    if (!session.open()) return Unexpected{DnsServiceFailure::noDaemon};
    Browse browse;
    browse.client = session.client.get();
    const std::string typeText = type.toStdString();
    const std::string domainText = domain.toStdString();
    // An empty domain is passed as null, which Avahi takes as its default domain.
    AvahiServiceBrowser* browser =
        avahi_service_browser_new(session.client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, typeText.c_str(),
                                  domainText.empty() ? nullptr : domainText.c_str(), AvahiLookupFlags(0),
                                  &Browse::onBrowsed, &browse);
    if (!browser) return Unexpected{DnsServiceFailure::notFound};
    session.runUntil([&] { return browse.failed || (browse.allForNow && browse.resolving == 0); }, deadline);
    const bool lost = session.lost;
    // Freeing the client frees the browser and any resolver still running.
    session.client.reset();
    if (lost) return Unexpected{DnsServiceFailure::noDaemon};

    std::vector<BrowsedService> services;
    // The map orders names byte by byte, so "Quaverly #10" comes before "Quaverly #2". Entries
    // still without a value were being resolved when time ran out.
    for (const auto& [name, service] : browse.found)
        if (service) services.push_back(*service);
    return services;
}

Expected<QString, DnsServiceFailure> resolveHostName(const QString& name, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Session session;
    if (!session.open()) return Unexpected{DnsServiceFailure::noDaemon};
    HostLookup lookup;
    const std::string nameText = name.toStdString();
    // The returned handle is not kept: the client owns the resolver and frees it when it is itself
    // freed.
    if (!avahi_host_name_resolver_new(session.client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, nameText.c_str(),
                                      AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &HostLookup::onResolved, &lookup))
        return Unexpected{DnsServiceFailure::notFound};
    session.runUntil([&] { return lookup.answered; }, deadline);
    const bool lost = session.lost;
    session.client.reset();
    if (lost) return Unexpected{DnsServiceFailure::noDaemon};
    // A timeout ends here as well, because address is then still empty.
    if (!lookup.address) return Unexpected{DnsServiceFailure::notFound};
    return *lookup.address;
}

}  // namespace quaverly
