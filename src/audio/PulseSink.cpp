/*
 * Decides from a sink's properties whether it is offered as a speaker, and marks it as built-in or
 * Bluetooth.
 */
#include "audio/PulseSink.h"

namespace quaverly {

std::string PulseSink::property(const std::string& key) const {
    auto found = properties.find(key);
    // A missing key reads as an empty string, so the comparisons in speaker() simply fail for it.
    return found == properties.end() ? std::string() : found->second;
}

std::optional<OutputSpeaker> PulseSink::speaker() const {
    if (channels < 1) return std::nullopt;
    const std::string deviceClass = property("device.class");
    if (deviceClass == "abstract" || deviceClass == "filter") return std::nullopt;
    const std::string api = property("device.api");
    if (api.empty() && !hardware) return std::nullopt;
    if (name.empty() || !description || description->empty()) return std::nullopt;

    const std::string bus = property("device.bus");
    const bool bluetooth = bus == "bluetooth" || api == "bluez" || api == "bluez5";
    // Bluetooth rules out built-in whatever the form factor says. An ALSA sink on a "usb" bus
    // without the internal form factor is neither.
    const bool builtIn = !bluetooth && (property("device.form_factor") == "internal" ||
                                        (api == "alsa" && (bus == "pci" || bus == "platform")));
    return OutputSpeaker{index, name, *description, builtIn, bluetooth};
}

}  // namespace quaverly
