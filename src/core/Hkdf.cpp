/*
 * Derives bytes with libcrypto's HKDF: it fetches the algorithm, makes a context, describes the
 * inputs as parameters and derives straight into the result. A failing step stops the process, so
 * callers have no error to handle.
 */
#include "core/Hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "core/Contract.h"

namespace quaverly {

namespace {
// One overload per handle type lets both unique_ptrs share this deleter.
struct KdfDeleter {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
}  // namespace

Bytes hkdfSha256(std::span<const std::uint8_t> secret, std::string_view salt, std::string_view info,
                 std::size_t length) {
    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    QUAVERLY_REQUIRE(kdf != nullptr, "libcrypto offers HKDF");
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(EVP_KDF_CTX_new(kdf.get()));
    QUAVERLY_REQUIRE(context != nullptr, "HKDF context allocated");

    // The parameters point at this array and at the caller's data without copying, so these must
    // live until the derive call. The length 0 given with it makes OpenSSL measure the string
    // itself.
    char digest[] = "SHA256";
    // An empty secret is still a key input: HKDF takes it, and OpenSSL wants a pointer.
    static const std::uint8_t empty = 0;
    const std::uint8_t* secretData = secret.empty() ? &empty : secret.data();
    // OSSL_PARAM takes non-const pointers but does not write through them for input parameters.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secretData), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    // HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes; a larger length fails here and stops
    // the process.
    const int status = EVP_KDF_derive(context.get(), out.data(), out.size(), params);
    QUAVERLY_REQUIRE(status == 1, "HKDF-SHA-256 derivation succeeds");
    return out;
}

}  // namespace quaverly
