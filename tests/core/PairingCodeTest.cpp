#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "core/PairingCode.h"

using namespace quaverly;

namespace {
const Bytes kSecret = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

std::string replaceAll(std::string s, char from, char to) {
    std::replace(s.begin(), s.end(), from, to);
    return s;
}
}  // namespace

TEST(PairingCode, SixteenZeroBytesHaveTheKnownCode) {
    EXPECT_EQ(PairingCode::encode(Bytes(16, 0)).value(), "0000-0000-0000-0000-0000-0000-00XV");
}

TEST(PairingCode, EncodesSevenGroupsOfFourAndParsesBack) {
    for (int i = 0; i < 200; ++i) {
        const std::string code = PairingCode::generate();
        ASSERT_EQ(code.size(), 34u);
        for (std::size_t at : {4u, 9u, 14u, 19u, 24u, 29u}) EXPECT_EQ(code[at], '-') << code;
        EXPECT_EQ(std::count(code.begin(), code.end(), '-'), 6);
        auto secret = PairingCode::parse(code);
        ASSERT_TRUE(secret) << code;
        EXPECT_EQ(PairingCode::encode(*secret).value(), code);
    }
}

TEST(PairingCode, ParseAcceptsTheUsualWaysOfTypingACode) {
    const std::string code = PairingCode::encode(kSecret).value();
    std::string lower = code;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string noDashes = code;
    std::erase(noDashes, '-');
    std::string extraDashes = "--" + code.substr(0, 3) + "---" + code.substr(3) + "-";

    // Zeros typed as O/o and ones as I/i/L/l. Use a secret whose code holds both digits.
    const Bytes mixed(16, 0x08);  // symbols 00001 00000 10000 ...: ones and zeros
    const std::string mixedCode = PairingCode::encode(mixed).value();
    ASSERT_NE(mixedCode.find('0'), std::string::npos);
    ASSERT_NE(mixedCode.find('1'), std::string::npos);

    struct Case { std::string text; Bytes secret; };
    const Case cases[] = {
        {code, kSecret},
        {lower, kSecret},
        {noDashes, kSecret},
        {extraDashes, kSecret},
        {replaceAll(replaceAll(mixedCode, '0', 'O'), '1', 'I'), mixed},
        {replaceAll(replaceAll(mixedCode, '0', 'o'), '1', 'i'), mixed},
        {replaceAll(mixedCode, '1', 'L'), mixed},
        {replaceAll(mixedCode, '1', 'l'), mixed},
    };
    for (const auto& c : cases) {
        auto parsed = PairingCode::parse(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.secret) << c.text;
    }
}

TEST(PairingCode, MalformedTexts) {
    const std::string code = PairingCode::encode(kSecret).value();
    std::string noDashes = code;
    std::erase(noDashes, '-');
    std::string withU = code;
    withU[0] = 'U';
    const std::string cases[] = {
        code.substr(0, 4) + " " + code.substr(4),  // a space inside
        " " + code,
        code + " ",
        noDashes.substr(0, 27),  // 27 symbols
        noDashes + "0",          // 29 symbols
        withU,
        code.substr(0, 4) + "\u2010" + code.substr(5),  // a typographic hyphen
        code.substr(0, 4) + "." + code.substr(5),
        "",
    };
    for (const auto& text : cases) {
        auto parsed = PairingCode::parse(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), PairingCodeError::malformed) << text;
    }
}

TEST(PairingCode, ChangedSymbolsFailTheChecksumOrThePadding) {
    std::string code = PairingCode::encode(kSecret).value();
    std::erase(code, '-');
    // Each changed data symbol either breaks the checksum or (1 in 1024) happens to keep it.
    int checksumFailures = 0;
    for (std::size_t i = 0; i < 25; ++i) {
        std::string changed = code;
        changed[i] = changed[i] == '7' ? '8' : '7';
        auto parsed = PairingCode::parse(changed);
        ASSERT_FALSE(parsed && *parsed == kSecret);
        if (!parsed) {
            EXPECT_EQ(parsed.error(), PairingCodeError::invalidChecksum);
            ++checksumFailures;
        }
    }
    EXPECT_GE(checksumFailures, 23);

    // The 26th symbol carries 3 bits; its two low bits must be zero.
    std::string padded = code;
    padded[25] = PairingCode::alphabet[(PairingCode::alphabet.find(code[25]) | 1)];
    auto parsed = PairingCode::parse(padded);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), PairingCodeError::malformed);
}

TEST(PairingCode, EncodeNeedsExactlySixteenBytes) {
    for (std::size_t n : {0u, 15u, 17u}) {
        auto code = PairingCode::encode(Bytes(n, 1));
        ASSERT_FALSE(code);
        EXPECT_EQ(code.error(), PairingCodeError::invalidSecret);
    }
}

TEST(PairingCode, ChecksumIsTheLowTenBitsOfTheDigestTail) {
    // SHA-256 of sixteen zero bytes ends in ...37 bb; (0x37 & 3) << 8 | 0xbb = 0x3bb.
    EXPECT_EQ(PairingCode::checksum(Bytes(16, 0)), 0x3BB);
}
