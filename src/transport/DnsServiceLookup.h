#pragma once
// One-shot DNS-SD lookups through the Avahi daemon, for command-line programs that have nothing
// else to do meanwhile: each call blocks the calling thread (no other thread is involved) until
// it has the answer or its time is up.
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <vector>

#include "core/Expected.h"
#include "transport/DnsServiceFailure.h"

namespace quaverly {

struct BrowsedService {
    QString name;  // the instance name, e.g. "Quaverly" or "Quaverly #2"
    QString host;  // a literal address
    quint16 port = 0;
};

// The instances of `type` in `domain` that the daemon knows, each resolved to an address and
// port, sorted by name; an instance that cannot be resolved in time is left out. An empty list
// is an answer, not a failure.
Expected<std::vector<BrowsedService>, DnsServiceFailure> browseServices(const QString& type, const QString& domain,
                                                                        std::chrono::milliseconds timeout);

// A host name (e.g. "studio.local") resolved through the daemon's multicast DNS, to a literal address.
Expected<QString, DnsServiceFailure> resolveHostName(const QString& name, std::chrono::milliseconds timeout);

}  // namespace quaverly
