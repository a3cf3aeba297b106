#pragma once
// Resolves one DNS-SD service instance (name, type, domain) to an address and port through
// avahi-client, on avahi's own poll thread. The result goes back to the owner's thread through the
// owner's `post` function and the handler is called there at most once: with the address (text; an IPv6 link-local address carries its
// interface scope) and port, or with a failure text (no daemon, no such service, time-out).
// stop() (or dropping the resolver) ends it without a call.
#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <optional>

#include "transport/DnsServiceFailure.h"

namespace quaverly {

struct ResolvedService {
    QString host;  // a literal address
    quint16 port = 0;
};

class AvahiResolver : public std::enable_shared_from_this<AvahiResolver> {
    struct Tag {};

public:
    // Either the service, or why not (with a text for people).
    using Handler = std::function<void(std::optional<ResolvedService> service, DnsServiceFailure failure, QString error)>;
    // Runs work on the owner's thread later; called from avahi's thread (and, for failures found
    // at once, from make()). It must stay usable until stop() has returned.
    using Post = std::function<void(std::function<void()> work)>;

    // Starts at once. Call on the owner's thread; the handler runs there.
    static std::shared_ptr<AvahiResolver> make(Post post, const QString& name, const QString& type,
                                               const QString& domain, Handler handler);
    AvahiResolver(Tag, Handler handler);
    ~AvahiResolver();
    AvahiResolver(const AvahiResolver&) = delete;
    AvahiResolver& operator=(const AvahiResolver&) = delete;

    // Stops the poll thread; no handler call after it returns. Idempotent. Call on the owner's thread.
    void stop();

private:
    struct Poll;
    void deliver(std::optional<ResolvedService> service, DnsServiceFailure failure, QString error);

    Handler handler_;
    std::unique_ptr<Poll> poll_;
};

}  // namespace quaverly
