/*
 * Owns the C ring for its whole life and converts between signed counts and the unsigned ones the
 * ring takes. A capacity the ring refuses stops the process in the constructor, so the other
 * methods can rely on storage_ being there.
 */
#include "core/AudioRing.h"

#include "core/Contract.h"

namespace quaverly {

AudioRing::AudioRing(std::int64_t capacity) : storage_(nullptr), capacity_(capacity) {
    QUAVERLY_REQUIRE(capacity > 0, "an audio ring needs a positive capacity");
    storage_ = arc_create(static_cast<std::uint64_t>(capacity));
    QUAVERLY_REQUIRE(storage_ != nullptr, "the audio ring's storage could not be made");
}

AudioRing::~AudioRing() { arc_destroy(storage_); }

std::int64_t AudioRing::write(const float* source, std::int64_t count) {
    if (count <= 0) return 0;
    return static_cast<std::int64_t>(arc_write(storage_, source, static_cast<std::uint64_t>(count)));
}

std::int64_t AudioRing::read(float* into, std::int64_t count) {
    // A negative count would become a huge unsigned one in the cast, and arc_read would zero-fill
    // far past the destination.
    if (count <= 0) return 0;
    return static_cast<std::int64_t>(arc_read(storage_, into, static_cast<std::uint64_t>(count)));
}

std::int64_t AudioRing::available() const { return static_cast<std::int64_t>(arc_available(storage_)); }

}  // namespace quaverly
