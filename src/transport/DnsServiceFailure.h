#pragma once
// Why a DNS-SD lookup (browse, service or host-name resolution) gave no answer.
namespace quaverly {

enum class DnsServiceFailure {
    noDaemon,  // no DNS-SD daemon answers (or it went away)
    notFound,  // the daemon answered, but nothing of that name (or no usable address)
};

}  // namespace quaverly
