#pragma once
// Peer addresses as the channel layer reports them: IPv4 peers reached through a dual-stack socket
// (IPv4-mapped IPv6 addresses) are given in their IPv4 form, so they can be connected to again.
#include <QHostAddress>
#include <QString>

namespace quaverly {

QHostAddress plainHostAddress(const QHostAddress& address);
QString hostAddressText(const QHostAddress& address);

}  // namespace quaverly
