#pragma once
// Publishes one DNS-SD service (no TXT record) through avahi-client on avahi's own poll thread.
// Results are posted to the context's thread. No daemon, or a daemon that goes away, is reported
// (ServiceState::failed) and the service is published again once a daemon is there.
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "transport/ChannelListener.h"

namespace quaverly {

class AvahiAdvertiser : public std::enable_shared_from_this<AvahiAdvertiser> {
    struct Tag {};

public:
    using Handler = std::function<void(const ServiceState&)>;

    static std::shared_ptr<AvahiAdvertiser> make(QObject* context, const QString& name, const QString& type,
                                                 quint16 port, Handler handler);
    AvahiAdvertiser(Tag, QObject* context, const QString& name, const QString& type, quint16 port, Handler handler);
    ~AvahiAdvertiser();

    // Withdraws the service and stops the poll thread; no handler call after it returns. Idempotent.
    void stop();

private:
    struct Poll;
    class Inbox;
    void deliver(const ServiceState& state);

    QPointer<QObject> context_;
    Handler handler_;
    std::unique_ptr<Poll> poll_;
    Inbox* inbox_ = nullptr;  // on the owner's thread
};

}  // namespace quaverly
