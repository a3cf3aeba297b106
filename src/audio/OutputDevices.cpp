#include "audio/OutputDevices.h"

#include "core/ThreadHandOff.h"

#include <chrono>
#include <memory>

#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include "audio/PulseConnection.h"

namespace quaverly::OutputDevices {

namespace {

constexpr std::chrono::milliseconds serverTimeout{1000};

struct SinkListing {
    PulseConnection* connection;
    std::vector<PulseSink> sinks;
};

void sinkListed(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* listing = static_cast<SinkListing*>(userdata);
    takeOver(listing);
    if (eol != 0 || info == nullptr) {
        handOff(listing);
        listing->connection->signal();
        return;
    }
    PulseSink sink;
    sink.index = info->index;
    if (info->name != nullptr) sink.name = info->name;
    if (info->description != nullptr) sink.description = std::string(info->description);
    sink.channels = info->channel_map.channels;
    sink.hardware = (info->flags & PA_SINK_HARDWARE) != 0;
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(info->proplist, &state)) {
        if (const char* value = pa_proplist_gets(info->proplist, key)) sink.properties.emplace(key, value);
    }
    listing->sinks.push_back(std::move(sink));
    handOff(listing);
}

}  // namespace

std::vector<PulseSink> sinks() {
    auto connection = PulseConnection::open("Quaverly devices", serverTimeout);
    if (!connection) return {};
    // Filled on the server's thread under the main loop's lock, a hand-over ThreadSanitizer does
    // not see through libpulse: marked both ways.
    PulseConnection::Lock lock(*connection);
    SinkListing listing{connection.get(), {}};
    handOff(&listing);
    if (!connection->await(pa_context_get_sink_info_list(connection->context(), &sinkListed, &listing), serverTimeout))
        return {};
    takeOver(&listing);
    return std::move(listing.sinks);
}

std::vector<OutputSpeaker> speakers() {
    std::vector<OutputSpeaker> result;
    for (const auto& sink : sinks()) {
        if (auto speaker = sink.speaker()) result.push_back(std::move(*speaker));
    }
    return result;
}

std::optional<std::string> defaultOutputUID() {
    auto connection = PulseConnection::open("Quaverly devices", serverTimeout);
    if (!connection) return std::nullopt;
    PulseConnection::Lock lock(*connection);
    auto info = connection->serverInfo(serverTimeout);
    return info ? info->defaultSink : std::nullopt;
}

}  // namespace quaverly::OutputDevices
