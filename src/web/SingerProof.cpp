/*
 * Turns the pairing code into a key and computes the HMAC expected for a nonce. Checking a proof
 * recomputes that HMAC from the code and compares it with the bytes given. Nothing is kept between
 * calls, so the caller must hold on to the nonce it issued and pass the same bytes when verifying.
 */
#include "web/SingerProof.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "core/Contract.h"
#include "core/Hkdf.h"
#include "core/SecureRandom.h"

namespace quaverly::SingerProof {

namespace {

// Both labels enter the derivation: changing either one here alone makes the page's macs stop
// matching.
constexpr std::string_view salt = "quaverly-web-v1";
constexpr std::string_view info = "singer proof";
constexpr std::size_t keyLength = 32;

struct OpenSslDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

}  // namespace

std::string canonicalCode(std::string_view code) {
    std::string out;
    out.reserve(code.size());
    for (char c : code) {
        // Upper-casing comes first so that small look-alikes are caught below too: "il-o" becomes
        // "IL-O" and ends as "110".
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == 'O') c = '0';
        if (c == 'I' || c == 'L') c = '1';
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) out += c;
    }
    return out;
}

Bytes key(std::string_view code) {
    const std::string ikm = canonicalCode(code);
    return hkdfSha256(std::span(reinterpret_cast<const std::uint8_t*>(ikm.data()), ikm.size()), salt, info, keyLength);
}

Bytes mac(std::string_view code, std::span<const std::uint8_t> nonce) {
    const Bytes k = key(code);
    std::unique_ptr<EVP_MAC, OpenSslDeleter> hmac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    QUAVERLY_REQUIRE(hmac != nullptr, "libcrypto offers HMAC");
    std::unique_ptr<EVP_MAC_CTX, OpenSslDeleter> context(EVP_MAC_CTX_new(hmac.get()));
    QUAVERLY_REQUIRE(context != nullptr, "HMAC context allocated");

    // The parameter keeps a pointer to this array rather than a copy, so it must outlive
    // EVP_MAC_init; the size 0 below lets OpenSSL measure the string.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    QUAVERLY_REQUIRE(EVP_MAC_init(context.get(), k.data(), k.size(), params) == 1, "HMAC-SHA-256 starts");
    QUAVERLY_REQUIRE(EVP_MAC_update(context.get(), nonce.data(), nonce.size()) == 1, "HMAC-SHA-256 takes the nonce");
    Bytes out(macLength);
    std::size_t written = 0;
    QUAVERLY_REQUIRE(EVP_MAC_final(context.get(), out.data(), &written, out.size()) == 1 && written == macLength,
                     "HMAC-SHA-256 gives 32 bytes");
    return out;
}

bool verify(std::string_view code, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> given) {
    // The length is no secret (every honest mac has 32 bytes); only the contents are compared in
    // constant time, so that a guesser learns nothing from how long the refusal took.
    if (given.size() != macLength) return false;
    // mac() insists on exactly macLength bytes, and `given` was measured above, so the comparison
    // stays within both buffers.
    const Bytes expected = mac(code, nonce);
    return CRYPTO_memcmp(expected.data(), given.data(), macLength) == 0;
}

Bytes freshNonce() {
    Bytes nonce(nonceLength);
    fillSecureRandom(nonce);
    return nonce;
}

}  // namespace quaverly::SingerProof
