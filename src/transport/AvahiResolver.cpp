/*
 * Looks up one DNS-SD service instance and hands back a single outcome, either an address with a
 * port or a failure. make() sets up an avahi client and a service resolver and starts avahi's
 * thread last. From then on the callbacks run on that thread and end in Poll::report(), which lets
 * the first outcome through and posts it to the owner, where deliver() calls the handler. Failures
 * found inside make() go through report() and post as well. stop() clears the handler, ends the
 * thread and only then frees the client.
 */
#include "transport/AvahiResolver.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <QHostAddress>
#include <net/if.h>
#include <string>

#include "core/Contract.h"

namespace quaverly {

namespace {

QString avahiError(int error) {
    return QString::fromUtf8(avahi_strerror(error));
}

// The address as text that Qt can connect to; IPv6 link-local addresses need their interface.
QString addressText(const AvahiAddress& address, AvahiIfIndex interface) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    // Empty text is the failure value of this function; onResolved turns it into a "no usable
    // address" report.
    if (!avahi_address_snprint(text, sizeof text, &address))
        return {};
    QHostAddress parsed(QString::fromLatin1(text));
    if (parsed.isNull())
        return {};
    // A link-local address such as fe80::1 is ambiguous without its interface: with index 2 named
    // eth0 it becomes fe80::1%eth0. With a negative index, or when the name lookup fails, the
    // address is returned without a scope.
    if (parsed.protocol() == QAbstractSocket::IPv6Protocol && parsed.isLinkLocal() && interface >= 0) {
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(unsigned(interface), name))
            parsed.setScopeId(QString::fromLatin1(name));
    }
    return parsed.toString();
}

}  // namespace

// Touched on avahi's poll thread while it runs, and on the owner's thread before it starts and
// after it has stopped.
struct AvahiResolver::Poll {
    AvahiThreadedPoll* threaded = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceResolver* resolver = nullptr;
    bool reported = false;
    AvahiResolver::Post post;
    std::weak_ptr<AvahiResolver> owner;

    // Avahi can call back more than once, for instance with a second address or with a lost daemon
    // after a hit, but the owner gets one answer: the first report sets the flag and later ones
    // are dropped. The default failure kind is for lookups that went wrong; callers pass noDaemon
    // when avahi itself cannot be used.
    void report(std::optional<ResolvedService> service, QString error,
                DnsServiceFailure failure = DnsServiceFailure::notFound) {
        if (reported)
            return;
        reported = true;
        // The posted work holds a weak reference, so a queued result does not keep a dropped
        // resolver alive and does nothing once it is gone.
        std::weak_ptr<AvahiResolver> weak = owner;
        post([weak, service = std::move(service), failure, error = std::move(error)] {
            if (auto self = weak.lock())
                self->deliver(service, failure, error);
        });
    }

    // Avahi can call this before avahi_client_new has returned, while the client field is still
    // null, so the error is read from the client passed in.
    static void onClientState(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<Poll*>(userdata);
        if (state == AVAHI_CLIENT_FAILURE)
            self->report(std::nullopt,
                         QStringLiteral("The DNS-SD daemon was lost: %1").arg(avahiError(avahi_client_errno(client))),
                         DnsServiceFailure::noDaemon);
    }

    static void onResolved(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                           const char* name, const char*, const char*, const char*, const AvahiAddress* address,
                           uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Poll*>(userdata);
        if (event != AVAHI_RESOLVER_FOUND || address == nullptr) {
            const int error = self->client ? avahi_client_errno(self->client) : AVAHI_ERR_FAILURE;
            self->report(std::nullopt, QStringLiteral("Could not resolve the service \"%1\": %2")
                                           .arg(QString::fromUtf8(name ? name : ""), avahiError(error)));
            return;
        }
        const QString host = addressText(*address, interface);
        if (host.isEmpty() || port == 0) {
            self->report(std::nullopt, QStringLiteral("The service \"%1\" has no usable address")
                                           .arg(QString::fromUtf8(name ? name : "")));
            return;
        }
        self->report(ResolvedService{host, port}, {});
    }
};

std::shared_ptr<AvahiResolver> AvahiResolver::make(Post post, const QString& name, const QString& type,
                                                   const QString& domain, Handler handler) {
    QUAVERLY_REQUIRE(bool(post), "a way back to the owner's thread");
    auto resolver = std::make_shared<AvahiResolver>(Tag{}, std::move(handler));
    Poll& poll = *resolver->poll_;
    poll.post = std::move(post);
    // Weak, because the resolver owns the poll and a strong reference back would keep both alive
    // forever. report() needs post and owner, so both are set before the first step that can fail.
    poll.owner = resolver;

    poll.threaded = avahi_threaded_poll_new();
    if (!poll.threaded) {
        poll.report(std::nullopt, QStringLiteral("DNS-SD is unavailable: no event loop"), DnsServiceFailure::noDaemon);
        return resolver;
    }
    // Made before the poll thread runs, so nothing else touches the client yet. Without a daemon
    // this fails at once (a singer is waiting; there is nothing to wait for).
    int error = 0;
    poll.client = avahi_client_new(avahi_threaded_poll_get(poll.threaded), AvahiClientFlags(0), &Poll::onClientState,
                                   &poll, &error);
    if (!poll.client) {
        poll.report(std::nullopt, QStringLiteral("DNS-SD is unavailable: %1").arg(avahiError(error)),
                    DnsServiceFailure::noDaemon);
        return resolver;
    }
    const std::string nameText = name.toStdString();
    const std::string typeText = type.toStdString();
    const std::string domainText = domain.toStdString();
    // An empty domain is passed as null, which leaves avahi to use its default domain. Interface
    // and protocols are left open, so the answer may be an IPv4 or an IPv6 address.
    poll.resolver = avahi_service_resolver_new(poll.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, nameText.c_str(),
                                               typeText.c_str(), domainText.empty() ? nullptr : domainText.c_str(),
                                               AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &Poll::onResolved, &poll);
    if (!poll.resolver) {
        poll.report(std::nullopt, QStringLiteral("Could not resolve the service \"%1\": %2")
                                      .arg(name, avahiError(avahi_client_errno(poll.client))));
        return resolver;
    }
    // On failure the poll stays set, as on the earlier failures after its creation, so stop()
    // still frees it and the client.
    if (avahi_threaded_poll_start(poll.threaded) < 0)
        poll.report(std::nullopt, QStringLiteral("DNS-SD is unavailable: no event thread"), DnsServiceFailure::noDaemon);
    return resolver;
}

AvahiResolver::AvahiResolver(Tag, Handler handler) : handler_(std::move(handler)), poll_(std::make_unique<Poll>()) {}

AvahiResolver::~AvahiResolver() {
    stop();
}

void AvahiResolver::stop() {
    // Cleared first, so a result that is already queued finds no handler in deliver().
    handler_ = nullptr;
    if (!poll_ || !poll_->threaded)
        return;
    // Once the poll thread has stopped nothing else touches the client; freeing it frees the resolver.
    avahi_threaded_poll_stop(poll_->threaded);
    poll_->resolver = nullptr;
    // The client is registered with the poll, so it has to be freed before the poll is.
    if (poll_->client)
        avahi_client_free(poll_->client);
    poll_->client = nullptr;
    avahi_threaded_poll_free(poll_->threaded);
    poll_->threaded = nullptr;
}

// The handler is moved to a local, so it may call stop(), which clears handler_, without
// destroying the function that is running.
void AvahiResolver::deliver(std::optional<ResolvedService> service, DnsServiceFailure failure, QString error) {
    // On the owner's thread; once only (the poll reports once).
    auto handler = std::move(handler_);
    handler_ = nullptr;
    if (handler)
        handler(std::move(service), failure, std::move(error));
}

}  // namespace quaverly
