#include "transport/SecureParameters.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string>

namespace quaverly::SecureParameters {

namespace {

constexpr std::string_view identityPrefix = "quaverly-v1-";
constexpr std::size_t keyLength = 32;

struct KdfDeleter {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

Bytes hkdfSha256(std::span<const std::uint8_t> secret, std::string_view salt, std::string_view info) {
    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    QUAVERLY_REQUIRE(kdf != nullptr, "libcrypto offers HKDF");
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(EVP_KDF_CTX_new(kdf.get()));
    QUAVERLY_REQUIRE(context != nullptr, "HKDF context allocated");

    char digest[] = "SHA256";
    // OSSL_PARAM takes non-const pointers but does not write through them for input parameters.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(keyLength);
    const int status = EVP_KDF_derive(context.get(), out.data(), out.size(), params);
    QUAVERLY_REQUIRE(status == 1, "HKDF-SHA-256 derivation succeeds");
    return out;
}

}  // namespace

std::optional<Channel> channelFromText(std::string_view text) {
    if (text == "control")
        return Channel::control;
    if (text == "audio")
        return Channel::audio;
    return std::nullopt;
}

std::string_view rawValue(Channel channel) {
    switch (channel) {
    case Channel::control:
        return "control";
    case Channel::audio:
        return "audio";
    }
    QUAVERLY_REQUIRE(false, "a known channel");
    return {};
}

Bytes identity(Channel channel) {
    const std::string text = std::string(identityPrefix) + std::string(rawValue(channel));
    return Bytes(text.begin(), text.end());
}

Expected<Bytes, Failure> key(std::span<const std::uint8_t> secret, Channel channel) {
    if (secret.size() < minimumSecretLength)
        return Unexpected{Failure::weakSecret};
    return hkdfSha256(secret, derivationSalt, rawValue(channel));
}

Expected<NetworkParameters, Failure> make(std::span<const std::uint8_t> secret, Channel channel) {
    auto derived = key(secret, channel);
    if (!derived)
        return Unexpected{derived.error()};
    NetworkParameters parameters;
    parameters.channel = channel;
    parameters.presharedKey = std::move(derived).value();
    parameters.identity = identity(channel);
    if (channel == Channel::control) {
        parameters.transport = NetworkParameters::Transport::tcp;
        parameters.protocol = NetworkParameters::Protocol::tls12;
    } else {
        parameters.transport = NetworkParameters::Transport::udp;
        parameters.protocol = NetworkParameters::Protocol::dtls12;
    }
    parameters.noDelay = parameters.transport == NetworkParameters::Transport::tcp;
    parameters.includePeerToPeer = false;
    return parameters;
}

}  // namespace quaverly::SecureParameters
