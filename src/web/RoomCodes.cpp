#include "web/RoomCodes.h"

#include <algorithm>

#include "web/SingerProof.h"

namespace quaverly {

void RoomCodes::update(std::optional<Invite> invite, bool full) {
    full_ = full;
    if (current_ && (!invite || invite->code != current_->code)) {
        stale_.erase(std::remove(stale_.begin(), stale_.end(), current_->code), stale_.end());
        stale_.push_front(current_->code);
        if (stale_.size() > staleKept) stale_.pop_back();
    }
    current_ = std::move(invite);
}

RoomCodes::Result RoomCodes::check(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> mac) const {
    if (current_ && SingerProof::verify(current_->code, nonce, mac)) return {Match::current, current_};
    // A room with both slots taken has no invite open: whatever code the page holds, the answer
    // that helps is that the room is full.
    if (full_) return {Match::full, std::nullopt};
    for (const auto& code : stale_)
        if (SingerProof::verify(code, nonce, mac)) return {Match::stale, std::nullopt};
    return {};
}

}  // namespace quaverly
