/*
 * Finds the room to join and turns names into addresses. When browsing, list() collects the
 * advertised rooms and choose() picks one of them; an endpoint given by the user goes through
 * resolved() instead.
 */
#include "tools/SingerRooms.h"

#include <QHostAddress>
#include <cstdio>
#include <iostream>

namespace quaverly::SingerRooms {

namespace {
using namespace std::chrono_literals;
constexpr auto browseTimeout = 3s;
constexpr auto hostTimeout = 3s;
}  // namespace

Expected<std::vector<BrowsedService>, ClientFailure> list() {
    auto rooms = browseServices(QStringLiteral("_quaverly._tcp"), QStringLiteral("local"), browseTimeout);
    // Only a missing daemon keeps its own cause; other browse failures are reported as no room
    // found.
    if (!rooms) return Unexpected{rooms.error() == DnsServiceFailure::noDaemon ? ClientFailure::noDnsDaemon
                                                                               : ClientFailure::noSuchRoom};
    return std::move(*rooms);
}

std::string describe(const BrowsedService& room) {
    return room.name.toStdString() + "  " + room.host.toStdString() + " port " + std::to_string(room.port);
}

std::optional<BrowsedService> choose(const std::vector<BrowsedService>& rooms, const std::optional<std::string>& name,
                                     bool ask, std::string& problem) {
    if (name) {
        // The match is exact, including upper and lower case. If two rooms share the name, the
        // first in the list wins.
        for (const auto& room : rooms)
            if (room.name.toStdString() == *name) return room;
        problem = "No room called \"" + *name + "\" on the local network.";
        return std::nullopt;
    }
    if (rooms.empty()) {
        problem = "No room on the local network.";
        return std::nullopt;
    }
    if (rooms.size() == 1) return rooms.front();
    if (!ask) {
        problem = "Several rooms on the local network: pick one with --service NAME.";
        return std::nullopt;
    }
    std::printf("Rooms on the local network:\n");
    for (std::size_t i = 0; i < rooms.size(); ++i) std::printf("  %zu. %s\n", i + 1, describe(rooms[i]).c_str());
    for (;;) {
        std::printf("Which room (1 to %zu)? ", rooms.size());
        std::fflush(stdout);
        std::string answer;
        // End of input, such as Ctrl-D, has to end the loop here, as no further answer can come.
        if (!std::getline(std::cin, answer)) {
            problem = "No room was picked.";
            return std::nullopt;
        }
        try {
            // The list is shown from 1, so answer 2 means rooms[1]. Words and numbers too large
            // for the type throw, 0 fails the range check, and both lead to the question being
            // asked again.
            const std::size_t pick = std::stoul(answer);
            if (pick >= 1 && pick <= rooms.size()) return rooms[pick - 1];
        } catch (const std::exception&) {
        }
    }
}

SessionClientEndpoint resolved(SessionClientEndpoint endpoint) {
    if (endpoint.kind != SessionClientEndpoint::Kind::hostAndPort) return endpoint;
    QString name = QString::fromStdString(endpoint.host);
    // A literal IPv4 or IPv6 address needs no lookup.
    if (!QHostAddress(name).isNull()) return endpoint;
    // Only the local copy loses its dot; endpoint.host keeps the user's spelling unless the lookup
    // succeeds.
    if (name.endsWith(u'.')) name.chop(1);  // "studio.local." is the same name
    if (!name.endsWith(QStringLiteral(".local"), Qt::CaseInsensitive)) return endpoint;
    if (auto address = resolveHostName(name, hostTimeout)) endpoint.host = address->toStdString();
    return endpoint;
}

}  // namespace quaverly::SingerRooms
