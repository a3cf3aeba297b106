#pragma once
// The value that SecureParameters::make builds and the channel layer (ChannelListener,
// ChannelConnection) consumes. Plain data without Qt; sslConfiguration() (SslConfiguration.h)
// turns it into a Qt TLS/DTLS configuration.
//
// The pre-shared key is a secret: never log or show it.
#include <chrono>
#include <string>

#include "core/Bytes.h"
#include "transport/PortRange.h"
#include "transport/SecureParameters.h"

namespace quaverly {

struct NetworkParameters {
    enum class Transport { tcp, udp };
    enum class Protocol { tls12, dtls12 };

    SecureParameters::Channel channel = SecureParameters::Channel::control;
    Transport transport = Transport::tcp;
    // Both the minimum and the maximum version: nothing else is negotiable.
    Protocol protocol = Protocol::tls12;
    // The only suite offered or accepted (OpenSSL name of TLS_PSK_WITH_AES_128_GCM_SHA256, 0x00A8).
    std::string cipherSuite = "PSK-AES128-GCM-SHA256";
    Bytes presharedKey;  // 32 bytes
    Bytes identity;      // "quaverly-v1-control" / "quaverly-v1-audio"
    bool noDelay = false;            // TCP only: Nagle's algorithm off
    bool includePeerToPeer = false;  // ordinary local network only
    // A handshake that has not completed within this time fails (on both ends). DTLS never reports
    // a wrong key, so this is what turns one into a failure.
    std::chrono::milliseconds handshakeTimeout{3000};
    // Listeners only: where they may listen.
    PortRange ports;

    bool operator==(const NetworkParameters&) const = default;
};

}  // namespace quaverly
