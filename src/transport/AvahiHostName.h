#pragma once
// Follows the host name that the Avahi daemon publishes for this machine (its fully qualified
// ".local" name, which the daemon changes after a clash on the network), on avahi's own poll
// thread. Each change goes back to the owner's thread through the owner's `post` function: the
// name, or nothing while no daemon answers. A daemon that appears or comes back is picked up.
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace quaverly {

class AvahiHostName : public std::enable_shared_from_this<AvahiHostName> {
    struct Tag {};

public:
    using Handler = std::function<void(std::optional<QString> fqdn)>;
    // Runs work on the owner's thread later; called from avahi's thread. It must stay usable until
    // stop() has returned.
    using Post = std::function<void(std::function<void()> work)>;

    // Starts at once. Call on the owner's thread; the handler runs there.
    static std::shared_ptr<AvahiHostName> make(Post post, Handler handler);
    AvahiHostName(Tag, Handler handler);
    ~AvahiHostName();
    AvahiHostName(const AvahiHostName&) = delete;
    AvahiHostName& operator=(const AvahiHostName&) = delete;

    // Stops the poll thread; no handler call after it returns. Idempotent. Owner's thread.
    void stop();

private:
    struct Poll;
    void deliver(std::optional<QString> fqdn);

    Handler handler_;
    std::unique_ptr<Poll> poll_;
};

}  // namespace quaverly
