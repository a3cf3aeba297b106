#pragma once
// Tells ThreadSanitizer about hand-offs between threads that go through Qt's event queues. Qt is
// not built with the sanitizer, so the locks inside its queues are invisible to it, and data posted
// from one thread to another looks like a race. The sender releases an address once the data is
// built, the receiver acquires the same address before touching it. Without the sanitizer both are
// empty.

#if defined(__SANITIZE_THREAD__)
#define QUAVERLY_AUDIO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUAVERLY_AUDIO_TSAN 1
#endif
#endif

#ifdef QUAVERLY_AUDIO_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace quaverly::QueueHandoff {

inline void release([[maybe_unused]] const void* address) {
#ifdef QUAVERLY_AUDIO_TSAN
    __tsan_release(const_cast<void*>(address));
#endif
}

inline void acquire([[maybe_unused]] const void* address) {
#ifdef QUAVERLY_AUDIO_TSAN
    __tsan_acquire(const_cast<void*>(address));
#endif
}

}  // namespace quaverly::QueueHandoff
