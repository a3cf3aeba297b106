#pragma once
// Method calls on the D-Bus session bus that never wait: the reply, or the error that stands for
// it (a time-out, an unknown name, no bus at all), comes back through the main thread's event loop,
// always after busCall has returned. Main thread only, with the application object alive.
#include <functional>

#include <QDBusMessage>
#include <QString>
#include <QVariantList>

namespace quaverly {

using BusReply = std::function<void(const QDBusMessage& reply)>;

void busCall(const QDBusMessage& call, int timeoutMs, BusReply done);

// A question to the bus daemon itself (org.freedesktop.DBus), e.g. ListNames or NameHasOwner.
QDBusMessage busDaemonCall(const QString& member, const QVariantList& arguments = {});

}  // namespace quaverly
