#pragma once
// Hands float samples from the renderer's queue (the only writer) to the audio render callback
// (the only reader) without locks or allocation. A read always fills the whole destination.
#include <cstdint>

#include "core/AudioRingC.h"

namespace quaverly {

class AudioRing {
public:
    // Contract: capacity > 0 and the storage could be made.
    explicit AudioRing(std::int64_t capacity);
    ~AudioRing();
    AudioRing(const AudioRing&) = delete;
    AudioRing& operator=(const AudioRing&) = delete;

    // All or nothing; a count <= 0 returns 0 without touching the ring.
    std::int64_t write(const float* source, std::int64_t count);
    // Delivered count; the rest of `count` is zero-filled. A count <= 0 touches nothing.
    std::int64_t read(float* into, std::int64_t count);
    std::int64_t available() const;
    std::int64_t capacity() const { return capacity_; }

private:
    AudioRingC* storage_;
    std::int64_t capacity_;
};

}  // namespace quaverly
