#pragma once
// Flush-to-zero and denormals-are-zero for the calling thread: a decaying filter or gain tail that
// reaches denormal range would otherwise cost a hundred times more per sample, exactly when the
// voice fades to silence.
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace quaverly {

inline void flushDenormalsToZero() noexcept {
#if defined(__SSE__) || defined(__x86_64__)
    _mm_setcsr(_mm_getcsr() | 0x8040);  // FTZ (bit 15) and DAZ (bit 6)
#endif
}

}  // namespace quaverly
