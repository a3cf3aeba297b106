#pragma once
// One output device as the user sees it. On this platform a device is a sound-server sink:
// `deviceID` is the sink index (valid only while the sink exists), `uid` the sink name (stable
// across reconnections, and what the saved choice holds), `name` the sink description.
#include <cstdint>
#include <string>

namespace quaverly {

struct OutputSpeaker {
    std::uint32_t deviceID = 0;
    std::string uid;
    std::string name;
    bool isBuiltIn = false;
    bool isBluetooth = false;

    // Lists and the picker identify a speaker by its uid.
    const std::string& id() const { return uid; }

    bool operator==(const OutputSpeaker&) const = default;
};

}  // namespace quaverly
