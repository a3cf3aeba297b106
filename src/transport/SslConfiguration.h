#pragma once
// Turns NetworkParameters into the Qt configuration used by both ends of a channel: protocol
// pinned (TLS 1.2 or DTLS 1.2 only), the single PSK suite, no certificates, no peer verification.
// The key itself is not part of the configuration: it is handed over in the pre-shared-key
// authentication signal (see ChannelConnection).
#include <QSslConfiguration>

#include "transport/NetworkParameters.h"

namespace quaverly {

QSslConfiguration sslConfiguration(const NetworkParameters& parameters);

}  // namespace quaverly
