#pragma once
// Where a session client finds the host: a host name or address with the control port (as a join
// link carries them), or a DNS-SD service instance that is resolved when connecting.
#include <cstdint>
#include <string>

namespace quaverly {

struct SessionClientEndpoint {
    enum class Kind { hostAndPort, service };

    Kind kind = Kind::hostAndPort;
    std::string host;          // hostAndPort: a name or a literal IPv4/IPv6 address
    std::uint16_t port = 0;    // hostAndPort: the control listener's port
    std::string serviceName;   // service: the instance name, e.g. "Quaverly"
    std::string serviceType = "_quaverly._tcp";
    std::string domain = "local";

    static SessionClientEndpoint hostAndPort(std::string host, std::uint16_t port) {
        SessionClientEndpoint endpoint;
        endpoint.kind = Kind::hostAndPort;
        endpoint.host = std::move(host);
        endpoint.port = port;
        return endpoint;
    }

    static SessionClientEndpoint service(std::string name, std::string type = "_quaverly._tcp",
                                         std::string domain = "local") {
        SessionClientEndpoint endpoint;
        endpoint.kind = Kind::service;
        endpoint.serviceName = std::move(name);
        endpoint.serviceType = std::move(type);
        endpoint.domain = std::move(domain);
        return endpoint;
    }

    bool operator==(const SessionClientEndpoint&) const = default;
};

}  // namespace quaverly
