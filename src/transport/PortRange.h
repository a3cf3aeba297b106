#pragma once
// The ports a listener may take: any free one (the default), or one of a fixed range, so that a
// firewall can let the room's control and voice channels through.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaverly {

struct PortRange {
    std::uint16_t first = 0;  // 0: any free port
    std::uint16_t last = 0;

    bool any() const { return first == 0; }
    // "50000-50019", or one port "50000"; both ends from 1024 to 65535, first no larger than last.
    static std::optional<PortRange> parse(std::string_view text);
    std::string text() const;
    // Every port of the range once, each call starting one port further on (the first call from a
    // random port), so that successive listeners neither all try the first port nor take the one
    // the last listener just let go of.
    std::vector<std::uint16_t> order() const;

    bool operator==(const PortRange&) const = default;
};

}  // namespace quaverly
