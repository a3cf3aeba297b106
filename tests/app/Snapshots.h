#pragma once
// Snapshot pieces the window tests feed to the views.
#include <string>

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

}  // namespace quaverly::test
