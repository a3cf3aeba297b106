#pragma once
// Tells ThreadSanitizer about a hand-off between threads that goes through Qt's queues.
// Qt is not built with the sanitizer, so the locks inside its event and thread-pool queues are
// invisible to it: an object built on one thread and handed to another through them looks like a
// race. The sender releases the object once it is fully built, the receiver acquires it before
// touching it. Without ThreadSanitizer both are empty.

#if defined(__SANITIZE_THREAD__)
#define QUAVERLY_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUAVERLY_THREAD_SANITIZER 1
#endif
#endif

#ifdef QUAVERLY_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace quaverly::ThreadHandoff {

inline void release([[maybe_unused]] const void* object) {
#ifdef QUAVERLY_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(object));
#endif
}

inline void acquire([[maybe_unused]] const void* object) {
#ifdef QUAVERLY_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(object));
#endif
}

}  // namespace quaverly::ThreadHandoff
