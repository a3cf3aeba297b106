/*
 * Makes random identifiers and converts them to and from dashed hexadecimal text, so that what
 * text() writes, fromText() reads back to the same bytes.
 */
#include "core/Uuid.h"

#include "core/SecureRandom.h"

namespace quaverly {

Uuid Uuid::random() {
    Uuid u;
    fillSecureRandom(u.bytes);
    // Only the high four bits are replaced, so a random 0xAB becomes 0x4B.
    u.bytes[6] = std::uint8_t((u.bytes[6] & 0x0F) | 0x40);  // version 4
    u.bytes[8] = std::uint8_t((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return u;
}

std::string Uuid::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 0x0F]);
    }
    return s;
}

std::optional<Uuid> Uuid::fromText(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid u;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        // These are the dash positions of the 8-4-4-4-12 layout.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        // Digit runs between dashes have even length, so i + 1 stays inside the text, and the 32
        // digits fill exactly 16 bytes.
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[byte++] = std::uint8_t(hi << 4 | lo);
        i += 2;
    }
    return u;
}

}  // namespace quaverly
