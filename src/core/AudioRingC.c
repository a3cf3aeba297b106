#include "core/AudioRingC.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

struct AudioRingC {
    uint64_t capacity;
    float* buffer;
    /* The two counters are the only shared variables; each side owns one and sits on its own
     * cache line so that the writer and the reader do not slow each other down. */
    _Alignas(64) _Atomic uint64_t writeCount;
    _Alignas(64) _Atomic uint64_t readCount;
    _Alignas(64) uint64_t writeIndex; /* writer only */
    _Alignas(64) uint64_t readIndex;  /* reader only */
};

#define ARC_MAX_CAPACITY ((uint64_t)1 << 62)

AudioRingC* arc_create(uint64_t capacity) {
    if (capacity == 0 || capacity > ARC_MAX_CAPACITY) return NULL;
    if (capacity > SIZE_MAX / sizeof(float)) return NULL;
    AudioRingC* ring = aligned_alloc(64, sizeof(AudioRingC));
    if (!ring) return NULL;
    memset(ring, 0, sizeof *ring);
    ring->buffer = calloc((size_t)capacity, sizeof(float));
    if (!ring->buffer) {
        free(ring);
        return NULL;
    }
    ring->capacity = capacity;
    atomic_init(&ring->writeCount, 0);
    atomic_init(&ring->readCount, 0);
    return ring;
}

void arc_destroy(AudioRingC* ring) {
    if (!ring) return;
    free(ring->buffer);
    free(ring);
}

uint64_t arc_write(AudioRingC* ring, const float* source, uint64_t n) {
    if (!ring || n == 0 || !source || n > ring->capacity) return 0;
    const uint64_t written = atomic_load_explicit(&ring->writeCount, memory_order_relaxed);
    /* Acquire: the reader's copies out of the places it freed are complete before we reuse them. */
    const uint64_t read = atomic_load_explicit(&ring->readCount, memory_order_acquire);
    const uint64_t freeSpace = ring->capacity - (written - read);
    if (n > freeSpace) return 0;

    const uint64_t first = ring->capacity - ring->writeIndex < n ? ring->capacity - ring->writeIndex : n;
    memcpy(ring->buffer + ring->writeIndex, source, (size_t)first * sizeof(float));
    if (n > first) memcpy(ring->buffer, source + first, (size_t)(n - first) * sizeof(float));
    ring->writeIndex = (ring->writeIndex + n) % ring->capacity;
    /* Release: the samples are in place before the reader can see them counted. */
    atomic_store_explicit(&ring->writeCount, written + n, memory_order_release);
    return n;
}

uint64_t arc_read(AudioRingC* ring, float* destination, uint64_t n) {
    if (!ring || n == 0 || !destination) return 0;
    const uint64_t read = atomic_load_explicit(&ring->readCount, memory_order_relaxed);
    /* Acquire: the writer's samples are visible once their count is. */
    const uint64_t written = atomic_load_explicit(&ring->writeCount, memory_order_acquire);
    const uint64_t held = written - read;
    const uint64_t m = held < n ? held : n;

    const uint64_t first = ring->capacity - ring->readIndex < m ? ring->capacity - ring->readIndex : m;
    memcpy(destination, ring->buffer + ring->readIndex, (size_t)first * sizeof(float));
    if (m > first) memcpy(destination + first, ring->buffer, (size_t)(m - first) * sizeof(float));
    for (uint64_t i = m; i < n; ++i) destination[i] = 0.0f;
    ring->readIndex = (ring->readIndex + m) % ring->capacity;
    /* Release: our copies are done before the writer may overwrite these places. */
    atomic_store_explicit(&ring->readCount, read + m, memory_order_release);
    return m;
}

uint64_t arc_available(const AudioRingC* ring) {
    if (!ring) return 0;
    const uint64_t read = atomic_load_explicit(&((AudioRingC*)ring)->readCount, memory_order_acquire);
    const uint64_t written = atomic_load_explicit(&((AudioRingC*)ring)->writeCount, memory_order_acquire);
    const uint64_t held = written - read;
    return held < ring->capacity ? held : ring->capacity;
}

uint64_t arc_capacity(const AudioRingC* ring) { return ring ? ring->capacity : 0; }
