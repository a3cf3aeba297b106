/*
 * Converts a 16-byte secret to a typed code and back. encode writes the bits, highest first, as
 * base32 symbols and appends a checksum; parse normalizes the text, reverses the packing and
 * compares the checksum last. generate passes random bytes through encode.
 */
#include "core/PairingCode.h"

#include <openssl/evp.h>

#include <array>

#include "core/Contract.h"
#include "core/SecureRandom.h"

namespace quaverly::PairingCode {

namespace {
// 128 bits at five per symbol take 26 symbols, or 130 bits, which leaves two padding bits. Two
// more symbols hold the checksum.
constexpr std::size_t dataSymbols = 26;
constexpr std::size_t codeSymbols = 28;

// Expects upper case, which parse provides; -1 means the character is no symbol.
int symbolValue(char c) {
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    const auto at = alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}
}  // namespace

int checksum(std::span<const std::uint8_t> secret) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    const int ok = EVP_Digest(secret.data(), secret.size(), digest.data(), &length, EVP_sha256(), nullptr);
    QUAVERLY_REQUIRE(ok == 1 && length == 32, "SHA-256 failed");
    // A digest ending in 07 2A gives (3 << 8) | 42 = 810, which encode splits into 25 and 10,
    // written "SA".
    return ((digest[30] & 0x03) << 8) | digest[31];
}

Expected<std::string, PairingCodeError> encode(std::span<const std::uint8_t> secret) {
    if (secret.size() != secretLength) return Unexpected{PairingCodeError::invalidSecret};
    std::string symbols;
    symbols.reserve(codeSymbols);
    for (std::size_t offset = 0; offset < 128; offset += 5) {
        int value = 0;
        for (std::size_t bit = 0; bit < 5; ++bit) {
            const std::size_t i = offset + bit;
            const int b = i < 128 ? (secret[i / 8] >> (7 - i % 8)) & 1 : 0;  // past the end: zero padding
            value = (value << 1) | b;
        }
        symbols.push_back(alphabet[static_cast<std::size_t>(value)]);
    }
    const int sum = checksum(secret);
    symbols.push_back(alphabet[static_cast<std::size_t>(sum >> 5)]);
    symbols.push_back(alphabet[static_cast<std::size_t>(sum & 0x1F)]);

    std::string code;
    // 28 symbols and six dashes.
    code.reserve(34);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i > 0 && i % 4 == 0) code.push_back('-');
        code.push_back(symbols[i]);
    }
    return code;
}

Expected<Bytes, PairingCodeError> parse(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char raw : text) {
        const auto c = static_cast<unsigned char>(raw);
        if (c >= 0x80) return Unexpected{PairingCodeError::malformed};
        // Dashes alone are dropped; a space stays and fails the length or the symbol check.
        if (c == '-') continue;
        cleaned.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : char(c));
    }
    if (cleaned.size() != codeSymbols) return Unexpected{PairingCodeError::malformed};

    std::array<int, codeSymbols> values{};
    for (std::size_t i = 0; i < codeSymbols; ++i) {
        values[i] = symbolValue(cleaned[i]);
        if (values[i] < 0) return Unexpected{PairingCodeError::malformed};
    }
    // The last data symbol carries three secret bits and two of padding. Without this check four
    // different symbols would decode to the same secret.
    if ((values[dataSymbols - 1] & 0x03) != 0) return Unexpected{PairingCodeError::malformed};

    Bytes secret(secretLength, 0);
    for (std::size_t i = 0; i < 128; ++i) {
        // Bit 5, for example, is the top bit of the second symbol and lands in bit 2 of the first
        // byte.
        const int bit = (values[i / 5] >> (4 - i % 5)) & 1;
        secret[i / 8] = std::uint8_t(secret[i / 8] | (bit << (7 - i % 8)));
    }
    if (checksum(secret) != values[26] * 32 + values[27]) return Unexpected{PairingCodeError::invalidChecksum};
    return secret;
}

std::string generate() {
    std::array<std::uint8_t, secretLength> secret{};
    fillSecureRandom(secret);
    // value() cannot fail here, because the array has exactly secretLength bytes.
    return encode(secret).value();
}

}  // namespace quaverly::PairingCode
