#pragma once
// The codes a browser may prove: the room's open invite (its pairing code and the port of its
// control listener) and the codes the room showed before, so that a page opened from an old QR
// code hears that its code has expired rather than that it is wrong. Plain data, used on the
// singer page server's thread.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

namespace quaverly {

class RoomCodes {
public:
    static constexpr std::size_t staleKept = 32;

    struct Invite {
        std::string code;
        std::uint16_t port = 0;
        bool operator==(const Invite&) const = default;
    };
    // What the room offers now: its open invite (absent while none is open, e.g. while two
    // singers are in) and whether both slots are taken. A replaced code becomes stale.
    void update(std::optional<Invite> invite, bool full);

    enum class Match { current, full, stale, none };
    struct Result {
        Match match = Match::none;
        std::optional<Invite> invite;  // for current
    };
    Result check(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> mac) const;

private:
    std::optional<Invite> current_;
    bool full_ = false;
    std::deque<std::string> stale_;  // newest first
};

}  // namespace quaverly
