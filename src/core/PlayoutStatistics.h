#pragma once
#include <cstdint>

namespace quaverly {

// Every offered packet adds one to exactly one of accepted, duplicate, late, wrongEpoch, rejected;
// outOfOrder also counts accepted packets that came after a later one; trimmed counts accepted
// packets whose first frames were already past and were cut off; concealedFrames counts silence.
struct PlayoutStatistics {
    std::int64_t accepted = 0;
    std::int64_t duplicate = 0;
    std::int64_t late = 0;
    std::int64_t wrongEpoch = 0;
    std::int64_t outOfOrder = 0;
    std::int64_t rejected = 0;
    std::int64_t concealedFrames = 0;
    std::int64_t trimmed = 0;

    bool operator==(const PlayoutStatistics&) const = default;
};

}  // namespace quaverly
