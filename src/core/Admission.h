#pragma once
// The invite and lease book of a room: invites carry a random credential and an expiry; a device that
// presents a live invite's identifier and credential is admitted into one of the two singer slots.
//
// The book is serialized: operations never interleave, whichever threads call them. Time is passed in.
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/AdmissionInvite.h"
#include "core/Expected.h"
#include "core/PairingCode.h"

namespace quaverly {

enum class AdmissionError { expired, unknownInvite, invalidCredential, full };

class Admission {
public:
    static constexpr std::uint32_t slotCount = 2;

    Admission() = default;
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    Expected<AdmissionInvite, AdmissionError> issueInvite(AdmissionClock::time_point expiresAt,
                                                          AdmissionClock::time_point now);
    Expected<AdmissionLease, AdmissionError> join(const Uuid& inviteID, std::span<const std::uint8_t> credential,
                                                  AdmissionClock::time_point now);
    void revokeInvite(const Uuid& inviteID);
    void leave(const Uuid& leaseID);
    std::vector<AdmissionLease> activeLeases() const;

private:
    // Guards only the serialization of whole operations; callers never see it.
    mutable std::mutex serial_;
    std::unordered_map<Uuid, AdmissionInvite> invites_;
    std::unordered_map<Uuid, AdmissionLease> leases_;
};

}  // namespace quaverly
