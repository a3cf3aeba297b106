#pragma once
// The output devices of this machine, read afresh from the sound server on every call. Every failure
// is silent: an unreachable server gives an empty list and no default.
#include <optional>
#include <string>
#include <vector>

#include "audio/OutputSpeaker.h"
#include "audio/PulseSink.h"

namespace quaverly::OutputDevices {

// The speakers the user can pick, in the server's order.
std::vector<OutputSpeaker> speakers();
// The uid (sink name) of the server's default output, if there is one.
std::optional<std::string> defaultOutputUID();
// Every sink the server lists, speakers or not.
std::vector<PulseSink> sinks();

class Watcher;  // OutputDevicesWatcher.h

}  // namespace quaverly::OutputDevices
