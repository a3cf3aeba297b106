/*
 * Reports a broken contract on stderr and ends the process without returning to the caller.
 */
#include "Contract.h"

#include <cstdio>
#include <cstdlib>

namespace quaverly::detail {

void contractFailure(const char* condition, const char* message, const char* file, int line) noexcept {
    std::fprintf(stderr, "quaverly: broken contract: %s (%s) at %s:%d\n", message, condition, file, line);
    // abort need not flush streams, so this comes first.
    std::fflush(stderr);
    std::abort();
}

}  // namespace quaverly::detail
