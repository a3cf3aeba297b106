#pragma once
// Snapshot pieces the window tests feed to the views.
#include <string>

#include "session/HostSnapshot.h"
#include "session/SingerSnapshot.h"

namespace quaverly::test {

inline SingerSnapshot singer(std::uint32_t slot, std::string name, bool muted, float gain = 12.0f) {
    SingerSnapshot s;
    s.id = slot;
    s.name = std::move(name);
    s.muted = muted;
    s.vocalGainDB = gain;
    return s;
}

// A running room offering its first code on port 7000.
inline HostSnapshot openRoom() {
    HostSnapshot room;
    room.running = true;
    room.code = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345";
    room.port = 7000;
    return room;
}

}  // namespace quaverly::test
