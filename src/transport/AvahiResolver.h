#pragma once
// Resolves one DNS-SD service instance (name, type, domain) to an address and port through
// avahi-client, on avahi's own poll thread. The result is posted to the context's thread and the
// handler is called at most once: with the address (text; an IPv6 link-local address carries its
// interface scope) and port, or with a failure text (no daemon, no such service, time-out).
// stop() (or dropping the resolver) ends it without a call.
#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace quaverly {

struct ResolvedService {
    QString host;  // a literal address
    quint16 port = 0;
};

class AvahiResolver : public std::enable_shared_from_this<AvahiResolver> {
    struct Tag {};

public:
    // Exactly one of the two is given.
    using Handler = std::function<void(std::optional<ResolvedService> service, QString error)>;

    // Starts at once. Call on context's thread; the handler runs there.
    static std::shared_ptr<AvahiResolver> make(QObject* context, const QString& name, const QString& type,
                                               const QString& domain, Handler handler);
    AvahiResolver(Tag, Handler handler);
    ~AvahiResolver();
    AvahiResolver(const AvahiResolver&) = delete;
    AvahiResolver& operator=(const AvahiResolver&) = delete;

    // Stops the poll thread; no handler call after it returns. Idempotent. Call on context's thread.
    void stop();

private:
    struct Poll;
    void deliver(std::optional<ResolvedService> service, QString error);

    Handler handler_;
    std::unique_ptr<Poll> poll_;
};

}  // namespace quaverly
