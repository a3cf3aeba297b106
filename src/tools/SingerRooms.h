#pragma once
// Finding the room to join: rooms advertised on the local network (DNS-SD through Avahi), and a
// join link's ".local" host name resolved through Avahi where the system resolver has no mDNS.
#include <optional>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "session/ClientFailure.h"
#include "session/SessionClientEndpoint.h"
#include "transport/DnsServiceLookup.h"

namespace quaverly::SingerRooms {

// The rooms on the local network, or why they cannot be listed.
Expected<std::vector<BrowsedService>, ClientFailure> list();

// One line per room for people: "Quaverly  192.168.1.20 port 50123".
std::string describe(const BrowsedService& room);

// The room to join among `rooms`: the one called `name` when given, else the only one, else the
// one the user picks at the terminal (`ask` is false when there is no terminal to ask at).
// Nothing when there is none to join; `problem` then says why in a sentence.
std::optional<BrowsedService> choose(const std::vector<BrowsedService>& rooms, const std::optional<std::string>& name,
                                     bool ask, std::string& problem);

// For a host name ending in ".local": the address Avahi finds for it, else the name unchanged (the
// system resolver then tries). Other hosts are returned unchanged.
SessionClientEndpoint resolved(SessionClientEndpoint endpoint);

}  // namespace quaverly::SingerRooms
