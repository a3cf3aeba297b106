#pragma once
// The sound server's sources (microphones, line inputs and the monitors of outputs), read afresh
// on every call. An unreachable server gives nothing.
#include <optional>
#include <string>
#include <vector>

namespace quaverly {

struct InputSource {
    std::string name;          // what a capture stream is opened with
    std::string description;   // what people read
    bool isMonitor = false;    // records what an output plays, not a microphone
};

struct InputSourceListing {
    std::vector<InputSource> sources;  // in the server's order
    std::optional<std::string> defaultSource;
};

// Nothing when no server answers.
std::optional<InputSourceListing> listInputSources();

}  // namespace quaverly
