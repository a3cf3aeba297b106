/*
 * Fills a buffer from OpenSSL's generator; an oversized request or generator failure trips a
 * contract check.
 */
#include "core/SecureRandom.h"

#include <openssl/rand.h>

#include <climits>

#include "core/Contract.h"

namespace quaverly {

void fillSecureRandom(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    // RAND_bytes takes an int length, which the cast must not narrow.
    QUAVERLY_REQUIRE(out.size() <= INT_MAX, "random request too large");
    const int ok = RAND_bytes(out.data(), static_cast<int>(out.size()));
    QUAVERLY_REQUIRE(ok == 1, "the secure random generator failed");
}

}  // namespace quaverly
