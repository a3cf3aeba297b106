#pragma once
// The join link that a host shows as a QR code, quaverly://join?host=…&port=…&code=…, read into
// the endpoint a session client connects to and the room's pairing code. Anything else is refused
// with a reason; the code itself is checked when connecting.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/Expected.h"
#include "session/SessionClientEndpoint.h"

namespace quaverly {

enum class JoinLinkError {
    notAJoinLink,   // not a URL of scheme "quaverly" and host "join", or with parts a join link has not
    invalidHost,    // "host" missing, empty or not a host name or address
    invalidPort,    // "port" missing or not a decimal number from 1 to 65535
    missingCode,    // "code" missing or empty
    repeatedField,  // "host", "port" or "code" given more than once
};

struct JoinLink {
    SessionClientEndpoint endpoint;  // host and port
    std::string code;

    // Scheme and host are case-insensitive; query values are percent-decoded; unknown query
    // fields are ignored.
    static Expected<JoinLink, JoinLinkError> parse(std::string_view text);

    // quaverly://join?host=…&port=…&code=… with the values percent-encoded; ".local" is added to a
    // host name without a dot (not to an address). Empty when no link can be formed, e.g. for a host
    // the reader would refuse.
    static std::string make(const std::string& hostName, std::uint16_t port, const std::string& code);
};

// A plain English sentence for the user.
std::string_view joinLinkErrorText(JoinLinkError error);

}  // namespace quaverly
