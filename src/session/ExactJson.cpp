/*
 * Turns JSON bytes into a document whose numbers keep their exact whole value where 64 bits can
 * hold it. parseExactJson drives the library's SAX parser with ExactDomParser, which builds the
 * document as the library's own builder does except in its floating-point callback. That callback
 * passes the token's text to wholeNumber and stores an unsigned, signed or floating-point value
 * depending on the answer.
 */
#include "session/ExactJson.h"

#include <limits>
#include <string>

namespace quaverly {

namespace {

using Json = nlohmann::ordered_json;

struct WholeNumber {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

// `text` is a number token that the lexer accepted:
//   -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// Gives its exact value when it is whole and its magnitude fits in 64 bits.
std::optional<WholeNumber> wholeNumber(const std::string& text) {
    std::size_t i = 0;
    WholeNumber result;
    if (i < text.size() && text[i] == '-') {
        result.negative = true;
        ++i;
    }
    // Digits from both sides of the point are joined, and exponent counts the shift: "1.50e1"
    // gives "150" with -2 + 1 = -1.
    std::string digits;
    long long exponent = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            digits += text[i];
            --exponent;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
        long long e = 0;
        // Saturate: anything beyond a few thousand is far outside every range that matters.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) e = std::min(e * 10 + (text[i] - '0'), 1'000'000LL);
        exponent += negativeExponent ? -e : e;
    }
    if (i != text.size()) return std::nullopt;

    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return result;  // zero, whatever its sign or exponent
    std::size_t last = digits.find_last_not_of('0');
    // Trailing zeros move into the exponent, so "150" with -1 becomes "15" with 0 and is seen to
    // be whole, not a fraction.
    exponent += static_cast<long long>(digits.size() - 1 - last);
    const std::string significant = digits.substr(first, last - first + 1);
    if (exponent < 0) return std::nullopt;  // a fraction
    // The largest 64-bit value has 20 digits. This also bounds the zero-appending loop below to 19
    // rounds, however large the exponent.
    if (static_cast<long long>(significant.size()) + exponent > 20) return std::nullopt;

    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    auto push = [&](unsigned digit) {
        // Tested before multiplying, since unsigned overflow would wrap silently: after
        // 1844674407370955161 the digit 5 still fits and 6 does not.
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
        return true;
    };
    for (char c : significant)
        if (!push(unsigned(c - '0'))) return std::nullopt;
    for (long long k = 0; k < exponent; ++k)
        if (!push(0)) return std::nullopt;
    result.magnitude = value;
    return result;
}

// The DOM builder of the library, with floating-point tokens turned into integers when exact.
class ExactDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;
    using Base::Base;

    // The lexer also sends integer tokens too large for 64 bits here; wholeNumber refuses those,
    // so they keep the rounded double.
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        if (const auto whole = wholeNumber(text)) {
            constexpr std::uint64_t minMagnitude = std::uint64_t(1) << 63;  // |INT64_MIN|
            if (!whole->negative || whole->magnitude == 0)
                return Base::number_unsigned(whole->magnitude);
            if (whole->magnitude < minMagnitude)
                return Base::number_integer(-static_cast<std::int64_t>(whole->magnitude));
            // 2^63 has no positive int64_t form to negate, so the minimum is given directly.
            if (whole->magnitude == minMagnitude)
                return Base::number_integer(std::numeric_limits<std::int64_t>::min());
        }
        return Base::number_float(value, text);
    }
};

}  // namespace

std::optional<Json> parseExactJson(std::span<const std::uint8_t> text) {
    Json result;
    // With exceptions off, malformed input is reported through the result and the parser's error
    // flag instead of being thrown.
    ExactDomParser parser(result, /*allow_exceptions=*/false);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &parser, nlohmann::detail::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || parser.is_errored()) return std::nullopt;
    return result;
}

}  // namespace quaverly
