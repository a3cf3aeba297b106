/*
 * Checks how SecureParameters derives keys, reads channel names and fills in the settings of each
 * channel, and what Qt configuration results from them. Expected keys come from referenceKey(),
 * which builds the derivation from hmacSha256(), so a mistake in the library's derivation does not
 * repeat itself in the expectation. Salt, identities and suite are written out as literals, so
 * changing one of them in the library fails a test here. No connection is made.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QSslCipher>
#include <string>

#include "transport/SecureParameters.h"
#include "transport/SslConfiguration.h"

using namespace quaverly;
using SecureParameters::Channel;

namespace {

// Repeatable filler: byte i is seed + 13 * i modulo 256, so the default seed gives 7, 20, 33 and
// so on, and byte 20 wraps from 267 to 11.
Bytes secretOf(std::size_t length, std::uint8_t seed = 7) {
    Bytes secret(length);
    for (std::size_t i = 0; i < length; ++i)
        secret[i] = std::uint8_t(seed + 13 * i);
    return secret;
}

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes hmacSha256(const Bytes& key, const Bytes& data) {
    Bytes out(32);
    // If the MAC call fails before it reports a length, this stays 0 and the result is empty,
    // which equals no 32-byte key.
    std::size_t length = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(), data.size(),
              out.data(), out.size(), &length);
    out.resize(length);
    return out;
}

// RFC 5869 spelled out with plain HMAC, independently of the library's HKDF: 32 bytes need one
// expand block, T(1) = HMAC(PRK, info || 0x01).
Bytes referenceKey(const Bytes& secret, std::string_view info) {
    // In the extract step the salt is the HMAC key and the secret is the message, not the other
    // way round.
    const Bytes prk = hmacSha256(bytesOf("quaverly-psk-v1"), secret);
    Bytes block = bytesOf(info);
    block.push_back(0x01);
    return hmacSha256(prk, block);
}

}  // namespace

TEST(SecureParametersTest, KeyIsHkdfSha256WithTheFixedSaltAndTheChannelAsInfo) {
    // 16 is the shortest length accepted; the test for weak secrets covers 15, just below it.
    for (std::size_t length : {16u, 17u, 32u, 64u}) {
        const Bytes secret = secretOf(length);
        EXPECT_EQ(SecureParameters::key(secret, Channel::control).value(), referenceKey(secret, "control")) << length;
        EXPECT_EQ(SecureParameters::key(secret, Channel::audio).value(), referenceKey(secret, "audio")) << length;
    }
    // HMAC pads a short key with zero bytes, so a terminating zero counted into the salt would
    // leave the keys above unchanged. The size check is what notices it.
    EXPECT_EQ(SecureParameters::derivationSalt.size(), 15u);
}

TEST(SecureParametersTest, KeyIsDeterministicAndSeparatesChannelsAndSecrets) {
    const Bytes secret = secretOf(16);
    const Bytes control = SecureParameters::key(secret, Channel::control).value();
    EXPECT_EQ(control.size(), 32u);
    EXPECT_EQ(SecureParameters::key(secret, Channel::control).value(), control);
    EXPECT_NE(SecureParameters::key(secret, Channel::audio).value(), control);
    Bytes other = secret;
    // Changes one bit of the last byte, so a derivation that ignored the end of the secret would
    // be caught.
    other[15] ^= 0x01;
    EXPECT_NE(SecureParameters::key(other, Channel::control).value(), control);
}

TEST(SecureParametersTest, SecretsShorterThanSixteenBytesAreWeak) {
    for (std::size_t length : {0u, 1u, 15u}) {
        const Bytes secret = secretOf(length);
        for (Channel channel : {Channel::control, Channel::audio}) {
            auto key = SecureParameters::key(secret, channel);
            // Stops the test before error() is read from a result that holds a value.
            ASSERT_FALSE(key.hasValue());
            EXPECT_EQ(key.error(), SecureParameters::Failure::weakSecret);
            auto parameters = SecureParameters::make(secret, channel);
            ASSERT_FALSE(parameters.hasValue());
            EXPECT_EQ(parameters.error(), SecureParameters::Failure::weakSecret);
        }
    }
}

TEST(SecureParametersTest, ChannelFromTextAcceptsExactlyTheRawValues) {
    EXPECT_EQ(SecureParameters::channelFromText("control"), Channel::control);
    EXPECT_EQ(SecureParameters::channelFromText("audio"), Channel::audio);
    // Matching is exact: no case folding, no trimming and no matching by prefix, as "controls"
    // shows.
    for (std::string_view text : {"Control", "CONTROL", "contRol", "Audio", "audiO", "", " audio", "audio ", "video",
                                  "control\n", "controls"})
        EXPECT_FALSE(SecureParameters::channelFromText(text).has_value()) << text;
    EXPECT_EQ(SecureParameters::rawValue(Channel::control), "control");
    EXPECT_EQ(SecureParameters::rawValue(Channel::audio), "audio");
}

TEST(SecureParametersTest, ParametersPinOneProtocolOneSuiteOneKey) {
    const Bytes secret = secretOf(16);
    const auto control = SecureParameters::make(secret, Channel::control).value();
    EXPECT_EQ(control.channel, Channel::control);
    EXPECT_EQ(control.transport, NetworkParameters::Transport::tcp);
    EXPECT_EQ(control.protocol, NetworkParameters::Protocol::tls12);
    EXPECT_TRUE(control.noDelay);
    EXPECT_EQ(control.identity, bytesOf("quaverly-v1-control"));
    // The identity is a 12-byte prefix followed by the channel's raw value: 12 + 7 = 19 here and
    // 12 + 5 = 17 for audio.
    EXPECT_EQ(control.identity.size(), 19u);
    EXPECT_EQ(control.presharedKey, SecureParameters::key(secret, Channel::control).value());

    const auto audio = SecureParameters::make(secret, Channel::audio).value();
    EXPECT_EQ(audio.channel, Channel::audio);
    EXPECT_EQ(audio.transport, NetworkParameters::Transport::udp);
    EXPECT_EQ(audio.protocol, NetworkParameters::Protocol::dtls12);
    // The option concerns TCP's delaying of small segments, so it has no meaning for the UDP
    // channel.
    EXPECT_FALSE(audio.noDelay);
    EXPECT_EQ(audio.identity, bytesOf("quaverly-v1-audio"));
    EXPECT_EQ(audio.identity.size(), 17u);
    EXPECT_EQ(audio.presharedKey, SecureParameters::key(secret, Channel::audio).value());

    for (const auto* parameters : {&control, &audio}) {
        EXPECT_EQ(parameters->cipherSuite, "PSK-AES128-GCM-SHA256");
        EXPECT_FALSE(parameters->includePeerToPeer);
    }
}

TEST(SecureParametersTest, QtConfigurationIsPinnedToTheSingleSuiteAndVersion) {
    const Bytes secret = secretOf(16);
    const auto control = sslConfiguration(SecureParameters::make(secret, Channel::control).value());
    EXPECT_EQ(control.protocol(), QSsl::TlsV1_2);
    // Has to hold before first() is called, which needs a non-empty list.
    ASSERT_EQ(control.ciphers().size(), 1);
    EXPECT_EQ(control.ciphers().first().name(), QStringLiteral("PSK-AES128-GCM-SHA256"));
    // A plain PSK suite involves no certificate; knowing the shared key is what authenticates the
    // peer.
    EXPECT_EQ(control.peerVerifyMode(), QSslSocket::VerifyNone);

    const auto audio = sslConfiguration(SecureParameters::make(secret, Channel::audio).value());
    EXPECT_EQ(audio.protocol(), QSsl::DtlsV1_2);
    ASSERT_EQ(audio.ciphers().size(), 1);
    EXPECT_EQ(audio.ciphers().first().name(), QStringLiteral("PSK-AES128-GCM-SHA256"));
    EXPECT_TRUE(audio.dtlsCookieVerificationEnabled());
}
