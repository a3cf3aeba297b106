#pragma once
// One admitted singer as the host publishes it; identified in lists by `id` (the slot).
#include <cstdint>
#include <string>

namespace quaverly {

struct SingerSnapshot {
    std::uint32_t id = 0;       // the singer's slot
    std::string name;           // display name
    bool muted = true;
    std::uint64_t packets = 0;  // audio packets accepted from this singer
    float vocalGainDB = 12.0f;

    bool operator==(const SingerSnapshot&) const = default;
};

}  // namespace quaverly
