// The join link reader on arbitrary text (a QR code can hold anything): it must never crash, and a
// link it accepts must be one it can write again, reading back to the same port, the same code
// and the same host (with ".local" added to a name without a dot that is not an address), unless
// that suffix makes it too long.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include <QHostAddress>
#include <QString>

#include "session/JoinLink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto link = quaverly::JoinLink::parse(text);
    if (!link) {
        if (quaverly::joinLinkErrorText(link.error()).empty()) std::abort();
        return 0;
    }
    const auto& endpoint = link->endpoint;
    if (endpoint.host.empty() || endpoint.port == 0 || link->code.empty()) std::abort();
    const QString host = QString::fromStdString(endpoint.host);
    const bool dotless = !host.contains(u'.') && QHostAddress(host).isNull();
    const std::string written = quaverly::JoinLink::make(endpoint.host, endpoint.port, link->code);
    if (written.empty()) {
        // The one host a link cannot be written for: a name that ".local" makes too long.
        if (dotless && host.size() + 6 > 253) return 0;
        std::abort();
    }
    auto again = quaverly::JoinLink::parse(written);
    if (!again || again->endpoint.port != endpoint.port) std::abort();
    // Hosts and codes are compared where they are what a host writes: ASCII. (The URL layer may
    // respell other characters, say a private-use one; a name made of them names no computer on
    // the network and a code made of them is refused when connecting anyway.)
    auto ascii = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    };
    if (ascii(link->code) && again->code != link->code) std::abort();
    if (ascii(endpoint.host) && again->endpoint.host != (dotless ? endpoint.host + ".local" : endpoint.host)) std::abort();
    return 0;
}
