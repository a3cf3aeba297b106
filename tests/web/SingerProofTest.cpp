#include "web/SingerProof.h"

#include <numeric>
#include <string>

#include <gtest/gtest.h>

namespace quaverly {
namespace {

Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes countingNonce() {
    Bytes nonce(SingerProof::nonceLength);
    std::iota(nonce.begin(), nonce.end(), std::uint8_t{0});
    return nonce;
}

constexpr std::string_view code = "7k3m-qw2x-9pzr-4htn-8vcd-1jgb-6yef";

// The page computes the proof with WebCrypto; the host must get the very same bytes. Made with
// Node 20's WebCrypto (globalThis.crypto.subtle):
//   ikm  = importKey("raw", utf8("7K3MQW2X9PZR4HTN8VCD1JGB6YEF"), "HKDF")
//   key  = deriveBits({name: "HKDF", hash: "SHA-256", salt: utf8("quaverly-web-v1"), info: utf8("singer proof")}, ikm, 256)
//   mac  = sign("HMAC", importKey("raw", key, {name: "HMAC", hash: "SHA-256"}), nonce = bytes 0, 1, ..., 31)
// and the same two values from `openssl kdf ... HKDF` and `openssl mac -digest SHA256 ... HMAC`.
TEST(SingerProof, MatchesWebCryptoBytes) {
    EXPECT_EQ(SingerProof::key(code), fromHex("a685be2b1fb4c091e99efe5e568553bd090422c4652fa42ca93f5683babd5c3b"));
    const Bytes expected = fromHex("58ad0fde716c55a9792b9f54002a68a012eecd45ed3bb7456a4d3ea34f65d82f");
    EXPECT_EQ(SingerProof::mac(code, countingNonce()), expected);
    EXPECT_TRUE(SingerProof::verify(code, countingNonce(), expected));
    // The canonical form and every other spelling of the same code give the same key.
    EXPECT_EQ(SingerProof::key("7K3MQW2X9PZR4HTN8VCD1JGB6YEF"), SingerProof::key(code));
    EXPECT_EQ(SingerProof::key(" 7K3M QW2X-9PZR-4HTN-8VCD-LJGB-6YEF\n"), SingerProof::key(code));
}

TEST(SingerProof, RoundTripWithAFreshNonce) {
    const Bytes nonce = SingerProof::freshNonce();
    ASSERT_EQ(nonce.size(), SingerProof::nonceLength);
    EXPECT_NE(nonce, SingerProof::freshNonce());
    const Bytes mac = SingerProof::mac(code, nonce);
    ASSERT_EQ(mac.size(), SingerProof::macLength);
    EXPECT_TRUE(SingerProof::verify(code, nonce, mac));
}

TEST(SingerProof, RefusesWhatDoesNotProveTheCode) {
    const Bytes nonce = countingNonce();
    const Bytes mac = SingerProof::mac(code, nonce);

    Bytes otherNonce = nonce;
    otherNonce[31] ^= 1;
    EXPECT_FALSE(SingerProof::verify(code, otherNonce, mac)) << "a mac for another nonce (a replay)";
    EXPECT_FALSE(SingerProof::verify("7k3m-qw2x-9pzr-4htn-8vcd-1jgb-6yeg", nonce, mac)) << "another code";
    EXPECT_FALSE(SingerProof::verify("", nonce, mac)) << "no code";

    for (std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{31}}) {
        Bytes flipped = mac;
        flipped[at] ^= 0x80;
        EXPECT_FALSE(SingerProof::verify(code, nonce, flipped)) << "bit flipped in byte " << at;
    }
    EXPECT_FALSE(SingerProof::verify(code, nonce, std::span(mac).first(31))) << "short mac";
    EXPECT_FALSE(SingerProof::verify(code, nonce, std::span(mac).first(16))) << "half a mac";
    EXPECT_FALSE(SingerProof::verify(code, nonce, {})) << "empty mac";
    Bytes longer = mac;
    longer.push_back(0);
    EXPECT_FALSE(SingerProof::verify(code, nonce, longer)) << "mac with a byte more";
}

TEST(SingerProof, CanonicalCode) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"abcd-ef0l", "ABCDEF01"},
        {"ABCD-EF01", "ABCDEF01"},
        {"oOiIlL", "001111"},
        {"  a b\tc\n", "ABC"},
        {"xyz-uvw", "XYZUVW"},
        {"é!?_~-", ""},  // everything outside 0-9 and A-Z dropped, also bytes of UTF-8
        {"", ""},
        {"0123456789", "0123456789"},
    };
    for (const auto& c : cases) EXPECT_EQ(SingerProof::canonicalCode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quaverly
