#pragma once
// Whether the voice output is interrupted more than once a minute, the sign that its buffer is too
// small for this machine. Fed once a second with what that second brought. It counts interruptions,
// not counters: one stall of the machine both starves the voices and underflows the server, and a
// stall across the turn of a second shows in both seconds, yet the listener heard one interruption.
// Trouble that goes on counts again every second second.
#include <array>
#include <cstddef>
#include <cstdint>

namespace quaverly {

class OutputTrouble {
public:
    // Records one second: whether a playing voice went short, and how many underflows the server
    // reported. Returns the interruptions over the last minute, this second included.
    std::uint32_t addSecond(bool starved, std::uint64_t underflows) noexcept;

private:
    std::array<std::uint8_t, 60> interruptions_{};
    std::size_t second_ = 0;
    bool counted_ = false;  // the previous second began an interruption
};

}  // namespace quaverly
