#ifndef QUAVERLY_AUDIO_RING_C_H
#define QUAVERLY_AUDIO_RING_C_H
/* A fixed-size single-producer, single-consumer ring of 32-bit float samples.
 * No locks, no allocation after creation, no system calls: the reader may run on a real-time
 * audio thread. Exactly one writer thread and one reader thread at a time. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AudioRingC AudioRingC;

/* NULL when capacity is 0, above 2^62, or memory is short. */
AudioRingC* arc_create(uint64_t capacity);
/* Accepts NULL. */
void arc_destroy(AudioRingC* ring);
/* All or nothing: returns count, or 0 when it does not fit (unread samples are never overwritten). */
uint64_t arc_write(AudioRingC* ring, const float* source, uint64_t count);
/* Returns the real samples delivered; the destination always receives count values, zero-filled. */
uint64_t arc_read(AudioRingC* ring, float* destination, uint64_t count);
/* Samples held, at most the capacity; callable from either side. */
uint64_t arc_available(const AudioRingC* ring);
uint64_t arc_capacity(const AudioRingC* ring);

#ifdef __cplusplus
}
#endif

#endif
