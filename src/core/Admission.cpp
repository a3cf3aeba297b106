/*
 * Keeps a room's invites and leases in two maps and turns a valid invite into a lease on a singer
 * slot. Every public operation holds the one mutex from start to end, so a join sees the slot
 * table and the invites in the same state. Occupied slots are not stored anywhere; they are worked
 * out from the leases, so erasing a lease is all it takes to free its slot.
 */
#include "core/Admission.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace quaverly {

namespace {
// Compares the whole length whatever the contents, so timing says nothing about where bytes differ.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference = std::uint8_t(difference | (a[i] ^ b[i]));
    return difference == 0;
}
}  // namespace

Expected<AdmissionInvite, AdmissionError> Admission::issueInvite(AdmissionClock::time_point expiresAt,
                                                                 AdmissionClock::time_point now) {
    std::lock_guard lock(serial_);
    if (!(expiresAt > now)) return Unexpected{AdmissionError::expired};
    // Expired invites are swept only here. Until then join answers expired for them, afterwards
    // unknownInvite. Their leases stay.
    std::erase_if(invites_, [&](const auto& entry) { return !(entry.second.expiresAt > now); });

    AdmissionInvite invite;
    invite.id = Uuid::random();
    invite.credential = PairingCode::parse(PairingCode::generate()).value();
    invite.expiresAt = expiresAt;
    invites_.emplace(invite.id, invite);
    return invite;
}

Expected<AdmissionLease, AdmissionError> Admission::join(const Uuid& inviteID, std::span<const std::uint8_t> credential,
                                                         AdmissionClock::time_point now) {
    std::lock_guard lock(serial_);
    const auto found = invites_.find(inviteID);
    if (found == invites_.end()) return Unexpected{AdmissionError::unknownInvite};
    const AdmissionInvite& invite = found->second;
    // An expiry equal to now already counts as expired, the same test issueInvite uses.
    if (!(invite.expiresAt > now)) return Unexpected{AdmissionError::expired};
    if (!constantTimeEqual(credential, invite.credential)) return Unexpected{AdmissionError::invalidCredential};

    // Takes the lowest slot no lease holds: with a lease on slot 0, used is {true, false} and the
    // new lease gets slot 1. The invite is not consumed, so it can admit again while live.
    std::array<bool, slotCount> used{};
    for (const auto& [id, lease] : leases_) used[lease.slot] = true;
    const auto freeSlot = std::find(used.begin(), used.end(), false);
    if (freeSlot == used.end()) return Unexpected{AdmissionError::full};

    AdmissionLease lease;
    lease.id = Uuid::random();
    lease.inviteID = inviteID;
    lease.slot = static_cast<std::uint32_t>(std::distance(used.begin(), freeSlot));
    leases_.emplace(lease.id, lease);
    return lease;
}

void Admission::revokeInvite(const Uuid& inviteID) {
    std::lock_guard lock(serial_);
    invites_.erase(inviteID);
    // Matches on the invite's identifier in the lease, so this also ends leases whose invite was
    // swept earlier.
    std::erase_if(leases_, [&](const auto& entry) { return entry.second.inviteID == inviteID; });
}

void Admission::leave(const Uuid& leaseID) {
    std::lock_guard lock(serial_);
    leases_.erase(leaseID);
}

std::vector<AdmissionLease> Admission::activeLeases() const {
    std::lock_guard lock(serial_);
    std::vector<AdmissionLease> result;
    result.reserve(leases_.size());
    for (const auto& [id, lease] : leases_) result.push_back(lease);
    // The map's iteration order is unspecified; sorting gives callers slot order.
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.slot < b.slot; });
    return result;
}

}  // namespace quaverly
