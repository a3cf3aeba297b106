#pragma once
// The pending answer of one access check. It resolves at most once: the first resolve() hands its
// value to the waiting caller, later calls do nothing (the result and the time-out race for it).
// Main thread only.
#include <functional>

namespace quaverly {

class SpotifyPermissionReply {
public:
    // The caller waiting for the answer; empty once resolved.
    std::function<void(bool)> continuation;

    void resolve(bool granted);
    bool isResolved() const { return !continuation; }
};

}  // namespace quaverly
