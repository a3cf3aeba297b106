/*
 * Takes one snapshot of the sound server's sources and its default source over a connection that
 * lives only for the call. listInputSources makes two requests in turn under the connection's
 * lock; their callbacks write into a Listing on its stack and signal to end each wait. If either
 * request fails the result is nothing, not a partial listing.
 */
#include "audio/InputSources.h"

#include <chrono>

#include <pulse/introspect.h>

#include "audio/PulseConnection.h"

namespace quaverly {

namespace {

constexpr std::chrono::milliseconds serverTimeout{1000};

struct Listing {
    PulseConnection* connection;
    InputSourceListing result;
};

void sourceListed(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* listing = static_cast<Listing*>(userdata);
    // Runs once per source with eol at zero, then a last time with eol set and no source; only
    // that closing call, or an error, ends the wait.
    if (eol != 0 || info == nullptr) {
        listing->connection->signal();
        return;
    }
    InputSource source;
    if (info->name != nullptr) source.name = info->name;
    source.description = info->description != nullptr ? info->description : source.name;
    source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    if (!source.name.empty()) listing->result.sources.push_back(std::move(source));
}

void serverInfoRead(pa_context*, const pa_server_info* info, void* userdata) {
    auto* listing = static_cast<Listing*>(userdata);
    // An empty default name counts as no default.
    if (info != nullptr && info->default_source_name != nullptr && info->default_source_name[0] != '\0')
        listing->result.defaultSource = std::string(info->default_source_name);
    listing->connection->signal();
}

}  // namespace

std::optional<InputSourceListing> listInputSources() {
    auto connection = PulseConnection::open("Quaverly inputs", serverTimeout);
    if (!connection) return std::nullopt;
    Listing listing{connection.get(), {}};
    PulseConnection::Lock lock(*connection);
    pa_context* context = connection->context();
    if (!connection->await(pa_context_get_source_info_list(context, &sourceListed, &listing), serverTimeout))
        return std::nullopt;
    if (!connection->await(pa_context_get_server_info(context, &serverInfoRead, &listing), serverTimeout))
        return std::nullopt;
    return std::move(listing.result);
}

}  // namespace quaverly
