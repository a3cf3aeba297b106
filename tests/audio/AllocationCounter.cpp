/*
 * Counts the allocations a thread makes between the construction and destruction of an
 * AllocationScope. In the plain build the malloc family below counts and forwards to glibc's
 * internal entry points, and operator new gets there through std::malloc; in a sanitizer build
 * operator new counts by itself. The flag and the counter belong to the thread, not to the scope
 * object, so a thread can use one scope at a time and allocations on other threads are not seen.
 */
#include "audio/AllocationCounter.h"

#include <cstdlib>
#include <new>

// Without sanitizers the C allocator itself is replaced, so allocations inside C libraries (the
// resampler) count too; the sanitizers own malloc, and there only operator new is counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUAVERLY_COUNT_NEW 1
#else
#define QUAVERLY_COUNT_NEW 0
#endif

namespace {
// Both start from constants, so reading them inside malloc needs no initialisation code, which
// might allocate in turn.
thread_local bool counting = false;
thread_local std::uint64_t allocations = 0;

void* allocate(std::size_t size) {
    // Where malloc is replaced this stays out of the way, or a single new would count twice.
    if (QUAVERLY_COUNT_NEW && counting) ++allocations;
    // malloc(0) may return null, which would look like running out of memory, while new must
    // return a real pointer for size 0.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (QUAVERLY_COUNT_NEW && counting) ++allocations;
    const auto align = static_cast<std::size_t>(alignment);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc asks: 100 bytes at
    // 64 become 163 / 64 * 64 = 128.
    if (void* p = std::aligned_alloc(align, (size + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
}  // namespace

#if !QUAVERLY_COUNT_NEW
extern "C" {
// glibc's own entry points: calling std::malloc from the replacement would recurse.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) {
    if (counting) ++allocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    if (counting) ++allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
    // Counts as one allocation whether the block grows in place or moves.
    if (counting) ++allocations;
    return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    if (counting) ++allocations;
    return __libc_memalign(alignment, size);
}
}
#endif

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
// Every form, so that each allocation and its release go through the same allocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The function is noexcept, so a bad_alloc that escaped would end the program; null is the
    // promised answer.
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return operator new(size, alignment, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace quaverly::test {

AllocationScope::AllocationScope() {
    // Cleared before counting starts, so nothing from an earlier scope on this thread carries
    // over.
    allocations = 0;
    counting = true;
}

AllocationScope::~AllocationScope() { counting = false; }

// Reads the calling thread's counter, so call it on the thread that created the scope.
std::uint64_t AllocationScope::count() const { return allocations; }

}  // namespace quaverly::test
