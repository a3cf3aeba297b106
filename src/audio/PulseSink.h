#pragma once
// What the sound server tells about one sink, and which of them count as speakers the user can pick.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "audio/OutputSpeaker.h"

namespace quaverly {

struct PulseSink {
    std::uint32_t index = 0;
    std::string name;
    std::optional<std::string> description;
    std::map<std::string, std::string> properties;
    int channels = 0;
    bool hardware = false;  // the server's HARDWARE flag

    // The speaker this sink stands for, or nothing for sinks the user should not pick: virtual
    // sinks (abstract or filter class, or neither an API nor real hardware behind them), sinks
    // without channels, and sinks whose name or description cannot be read.
    std::optional<OutputSpeaker> speaker() const;

private:
    std::string property(const std::string& key) const;
};

}  // namespace quaverly
