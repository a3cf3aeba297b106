#pragma once
// The head of an HTTP/1.1 request as the singer page's server reads it from a browser: request
// line and header fields up to the first empty line. Strict and bounded, since anyone on the LAN
// can send it anything: a head longer than `maximumSize` or with more than `maximumFields` fields
// is refused before it is complete; bare LF line ends, obsolete line folding, control characters,
// fields without a colon or with white space before it are malformed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quaverly {

struct HttpRequestHead {
    static constexpr std::size_t maximumSize = 8192;
    static constexpr std::size_t maximumFields = 64;

    std::string method;   // "GET"
    std::string target;   // "/", "/singer.js?x" (origin form only)
    std::string version;  // "HTTP/1.1"
    // Field names lower-cased, values with surrounding spaces and tabs removed, in order.
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of the only field of that (lower-case) name; absent when missing or repeated.
    std::optional<std::string> field(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    // The target without its query, e.g. "/singer.js".
    std::string path() const;
    // Whether a comma-separated field holds `token` (case-insensitive), e.g. Connection: keep-alive, Upgrade.
    bool fieldHasToken(std::string_view name, std::string_view token) const;

    enum class Status { incomplete, complete, malformed, tooLarge };
    struct Parsed;
    // Reads the bytes received so far on a connection.
    static Parsed parse(std::string_view bytes);
};

struct HttpRequestHead::Parsed {
    Status status = Status::incomplete;
    std::optional<HttpRequestHead> head;  // when complete
    std::size_t size = 0;                 // bytes of the head including the empty line, when complete
};

}  // namespace quaverly
