/*
 * Converts addresses to IPv4 where Qt allows it, before any formatting.
 */
#include "transport/HostAddressText.h"

namespace quaverly {

QHostAddress plainHostAddress(const QHostAddress& address) {
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    // The flag decides, because 0 is also a valid IPv4 value.
    if (isIpv4)
        return QHostAddress(ipv4);
    return address;
}

QString hostAddressText(const QHostAddress& address) {
    return plainHostAddress(address).toString();
}

}  // namespace quaverly
