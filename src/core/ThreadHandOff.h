#pragma once
// Marks a hand-off between threads that goes through code ThreadSanitizer cannot see (Qt and the
// system libraries are not instrumented): the sender calls handOff(token) after it has written what
// it hands over, the receiver calls takeOver(token) before it reads it. Empty in other builds.

#if defined(__SANITIZE_THREAD__)
#define QUAVERLY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUAVERLY_TSAN 1
#endif
#endif

#ifdef QUAVERLY_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace quaverly {

inline void handOff([[maybe_unused]] const void* token) {
#ifdef QUAVERLY_TSAN
    __tsan_release(const_cast<void*>(token));
#endif
}

inline void takeOver([[maybe_unused]] const void* token) {
#ifdef QUAVERLY_TSAN
    __tsan_acquire(const_cast<void*>(token));
#endif
}

}  // namespace quaverly
