#pragma once
#include <chrono>

#include "core/Bytes.h"
#include "core/Uuid.h"

namespace quaverly {

using AdmissionClock = std::chrono::system_clock;

// An invite is live while `expiresAt` is strictly later than the caller's `now`.
struct AdmissionInvite {
    Uuid id;
    Bytes credential;
    AdmissionClock::time_point expiresAt;

    bool operator==(const AdmissionInvite&) const = default;
};

struct AdmissionLease {
    Uuid id;
    Uuid inviteID;
    std::uint32_t slot = 0;

    bool operator==(const AdmissionLease&) const = default;
};

}  // namespace quaverly
